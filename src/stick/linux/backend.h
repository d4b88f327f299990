// The Linux backend: disks from /sys/block, labels and file systems from
// libblkid, mount points from /proc/self/mountinfo. No udev is needed.
//
// The disk number is the kernel's diskseq: it is new on every attach, so a
// stick swapped for another never keeps its number. Bus names are the
// Windows names the judgement uses ("USB", "SATA", "NVMe", "SD", and
// "File Backed Virtual" for loop devices with a backing file). The disk that
// holds /, /boot, /boot/efi, /efi, /usr or a swap area, followed through
// partitions, device-mapper and md members (slaves/) and loop devices'
// backing files, is never listed.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "stick/backend.h"

namespace stick {

namespace linuxprep {
struct HeldDisk;
}

// Where the backend looks; tests point these at a fake tree.
struct LinuxRoots {
  std::string sys = "/sys";    // holds block/ and devices/
  std::string dev = "/dev";    // device nodes probed by libblkid
  std::string proc = "/proc";  // holds self/mountinfo and swaps
};

class LinuxBackend : public Backend {
 public:
  LinuxBackend();
  explicit LinuxBackend(LinuxRoots roots);

  Result<std::vector<ListedDisk>> listDisks() override;
  Result<std::string> deviceID(const std::string& device) override;

  // The preparation: the whole-disk node is opened, checked against the
  // drive's diskseq and locked before anything else, and held until finish
  // (or the next preparation). The partitions are mounted in a private
  // folder under /run/wren-usb (FUSE drivers where the kernel has no vfat
  // or exfat), or an existing read-write mount is used.
  Result<mounts> partition(const Ctx& ctx, const Logf& logf, const Drive& drive) override;
  Result<mounts> locate(const Ctx& ctx, const Logf& logf, const Drive& drive) override;
  Result<void> flush(const Ctx& ctx, const mounts& m) override;
  Result<void> finish(const Ctx& ctx, const Logf& logf, const Drive& drive, const mounts& m) override;
  // Where the kernel has no vfat, the FUSE driver that stands in writes no
  // file of 2 GiB or more: such an image is refused (kNoVfatForLargeFile).
  Result<void> checkLargestFile(const std::string& path, std::int64_t size) override;
  // The disk behind the drive's name has another sequence number than the
  // drive's ID, or there is none: the stick was pulled out (or swapped).
  bool removed(const Drive& drive) override;
  // Writes out and unmounts what this program mounted, writes back a FAT
  // label the FUSE driver dropped, and closes the disk (ending the lock).
  void letGo(const Ctx& ctx) override;

  ~LinuxBackend() override;

 private:
  // Takes the disk for a new preparation, letting go of an earlier one.
  Result<void> take(const Drive& drive);
  void letGoLocked(const Ctx& ctx);
  Result<mounts> partitionHeld(const Ctx& ctx, const Logf& logf);
  Result<mounts> locateHeld(const Ctx& ctx);

  LinuxRoots roots_;
  std::mutex mu_;  // one preparation at a time holds the disk
  std::unique_ptr<linuxprep::HeldDisk> held_;
};

}  // namespace stick
