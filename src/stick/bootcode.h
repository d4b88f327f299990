// Legacy BIOS boot code: the master boot record program in sector 0 and the
// rest of the boot loader in the sectors before the first partition, written
// while keeping the disk's signature and partition table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "stick/common.h"
#include "stick/drive.h"

namespace stick {

// Anything that reads and writes bytes at an offset, all or error.
class Disk {
 public:
  virtual ~Disk() = default;
  virtual Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) = 0;
  virtual Result<std::size_t> WriteAt(std::span<const std::uint8_t> buf, std::int64_t offset) = 0;
};

inline constexpr std::size_t kSector = 512;

// Writes the blob's boot code area (the blob without its trailing all-zero
// sectors) into the first sectors of the disk and marks partition 1 the
// active FAT32 partition, then reads it all back.
Result<void> WriteBootCode(Disk& disk, std::span<const std::uint8_t> blob);

// The number of sectors of the blob's boot code area (at least 1).
std::size_t bootCodeSectors(std::span<const std::uint8_t> blob);

// Opens the drive's device and writes the boot code, then flushes it.
Result<void> writeBootCode(const Ctx& ctx, const LogFn& log, std::span<const std::uint8_t> blob, const Drive& drive);

// The command-line helper: arguments DEVICE BLOBFILE.
Result<void> RunBootCodeHelper(const std::vector<std::string>& args);

// The option that selects the helper mode, matched byte for byte as the
// first argument.
inline constexpr std::string_view kBootCodeOption = "--write-bootcode";

}  // namespace stick
