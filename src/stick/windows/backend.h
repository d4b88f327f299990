// The Windows backend: what Windows knows of its disks comes from PowerShell's
// Storage cmdlets through the one runner (stick/powershell.h). The script
// texts and the reading of their output are plain text work, so this file
// builds and is tested on every system; the Win32 leaves live in
// *_win32.cpp files.
#pragma once

#include <string>
#include <string_view>

#include "stick/backend.h"
#include "stick/eject.h"

namespace stick {

// The drive-listing script: every disk that is neither the boot nor the
// system disk, with its partitions and volumes, as one line of JSON.
extern const std::string_view kListDrivesScript;

// The raw device path of a Windows disk number.
std::string physicalDrivePath(std::int64_t number);

// The disks of the listing script's output, each with its raw device path.
// The error is the reader's alone.
Result<std::vector<ListedDisk>> listedDisks(std::string_view output);

// The diskpart script that erases disk `n` and lays out the stick, with
// CR LF line ends, as it goes into the script file.
std::string diskpartScript(std::int64_t n);

// The PowerShell script that waits for the stick's two partitions to have
// drive letters and prints them with the boot partition's place.
std::string wrenLettersScript(std::int64_t n);

// What the drive-letter script prints.
struct lettersReply {
  std::string Boot;
  std::string Data;
  std::int64_t Offset = 0;
  std::int64_t Number = 0;
};

// Reads the script's output (trimmed, one JSON object; member names in any
// case and order, unknown members ignored). The error is the reader's alone.
Result<lettersReply> readLettersReply(std::string_view output);

// The partitions' roots once the boot partition is partition 1 at 1 MiB,
// else "unexpected layout: WRENBOOT is partition %d at offset %d".
Result<mounts> checkLayout(const lettersReply& reply);

// Runs the drive-letter script for disk `n` and checks the layout.
Result<mounts> wrenLetters(const Ctx& ctx, std::int64_t n);

// The write-out script of the two partitions:
// "Write-VolumeCache -DriveLetter 'E','F'".
std::string flushScript(const mounts& m);

// The final write-out script of disk `n`, which prints the disk's device
// instance path last.
std::string finishScript(std::int64_t n);

class WindowsBackend : public Backend {
 public:
  WindowsBackend() : ops_(&systemDeviceOps()) {}
  // Tests: other device operations and pauses for the eject.
  explicit WindowsBackend(DeviceOps& ops, WaitFn wait = {}) : ops_(&ops), wait_(std::move(wait)) {}

  Result<std::vector<ListedDisk>> listDisks() override;
  Result<std::string> deviceID(const std::string& device) override;
  Result<mounts> partition(const Ctx& ctx, const Logf& logf, const Drive& drive) override;
  Result<mounts> locate(const Ctx& ctx, const Logf& logf, const Drive& drive) override;
  Result<void> flush(const Ctx& ctx, const mounts& m) override;
  Result<void> finish(const Ctx& ctx, const Logf& logf, const Drive& drive, const mounts& m) override;

 private:
  DeviceOps* ops_;
  WaitFn wait_;
};

}  // namespace stick
