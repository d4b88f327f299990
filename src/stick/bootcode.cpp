/*
 * Merges a boot blob into the first sectors of a disk that already has an MBR partition table. The
 * checks on blob and table all come before the first write, so a refusal leaves the disk
 * unchanged. The sectors after the first are written next, then sector 0, and the whole area is
 * read back and compared. Two entry points open a device by path and share this path, ending with
 * a flush.
 */
#include "stick/bootcode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/fs.h"
#include "stick/device.h"

namespace stick {

namespace {

// Bytes 440 to 445, between the program and the table, hold the disk signature and are kept from
// the disk.
constexpr std::size_t kBootProgramEnd = 440;  // bytes 0..439 of sector 0
constexpr std::size_t kTable = 446;            // four 16-byte entries
constexpr std::size_t kEntry = 16;
constexpr std::uint8_t kTypeEmpty = 0x00;
constexpr std::uint8_t kTypeFat32 = 0x0B;
constexpr std::uint8_t kTypeFat32Lba = 0x0C;
constexpr std::uint8_t kTypeGptProtective = 0xEE;
constexpr std::uint8_t kActive = 0x80;

// The caller must pass at least 512 bytes; the size is not checked here.
bool hasBootSignature(std::span<const std::uint8_t> sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// Assembles the value byte by byte, so neither the host's byte order nor the pointer's alignment
// matters.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Opens the device, writes the boot code and flushes. The device is closed
// on every way out; a failed close is of no interest once the flush passed.
Result<void> writeToDevice(const std::string& path, std::span<const std::uint8_t> blob, bool prefixOpenError) {
  auto dev = Device::open(path);
  if (!dev) {
    if (prefixOpenError) return base::fail(Error(fmt::format("opening {}: {}", path, dev.error().text()), dev.error()));
    return base::fail(std::move(dev.error()));
  }
  // The flush is reached only when the read-back matched.
  if (auto r = WriteBootCode(**dev, blob); !r) return r;
  return (*dev)->flush();
}

}  // namespace

std::size_t bootCodeSectors(std::span<const std::uint8_t> blob) {
  std::size_t a = blob.size() / kSector;
  // Stops at one sector even if that is all zero. For 4 sectors with the last two zero the result
  // is 2; zero sectors before the last used one still count.
  while (a > 1) {
    const auto last = blob.subspan((a - 1) * kSector, kSector);
    if (std::any_of(last.begin(), last.end(), [](std::uint8_t b) { return b != 0; })) break;
    --a;
  }
  return a;
}

Result<void> WriteBootCode(Disk& disk, std::span<const std::uint8_t> blob) {
  // This must come first: the signature test and the sector arithmetic below rely on at least two
  // whole sectors.
  if (blob.size() < 2 * kSector || blob.size() % kSector != 0) return base::fail("BIOS boot code has an invalid size");
  if (!hasBootSignature(blob)) return base::fail("BIOS boot code has no boot signature");
  const std::size_t a = bootCodeSectors(blob);

  std::array<std::uint8_t, kSector> mbr{};
  if (auto r = disk.ReadAt(mbr, 0); !r) return base::fail(base::wrap("reading the partition table", std::move(r.error())));
  if (!hasBootSignature(mbr)) return base::fail("the stick has no MBR partition table");

  for (int k = 0; k < 4; ++k) {
    const std::uint8_t* entry = mbr.data() + kTable + kEntry * k;
    const std::uint8_t type = entry[4];
    if (type == kTypeEmpty) continue;
    if (type == kTypeGptProtective) return base::fail("the stick uses GPT, not MBR");
    const std::uint32_t first = le32(entry + 8);
    // The boot code fills sectors 0 to a - 1, so with a = 63 a partition at sector 62 is refused
    // and one at 63 is accepted.
    if (first < a) {
      return base::fail(
          fmt::format("partition {} starts at sector {}, inside the boot code area ({} sectors)", k + 1, first, a));
    }
    if (k == 0 && type != kTypeFat32 && type != kTypeFat32Lba) {
      return base::fail(fmt::format("partition 1 has type 0x{:02x}, expected FAT32", type));
    }
  }
  // Marking an empty first entry active as FAT32 would invent a partition
  // at sector 0 over the boot code; such a disk is refused like any other
  // first partition that is not FAT32.
  if (mbr[kTable + 4] == kTypeEmpty) return base::fail("partition 1 has type 0x00, expected FAT32");

  // Sector 0 goes last, so a failure here leaves the old boot program and partition table in
  // place.
  if (a > 1) {
    if (auto r = disk.WriteAt(blob.subspan(kSector, (a - 1) * kSector), kSector); !r) {
      return base::fail(base::wrap("writing the BIOS boot code", std::move(r.error())));
    }
  }

  // Starting from the disk's own sector keeps its signature, the partitions' positions and sizes,
  // and the closing 0x55 0xAA.
  std::array<std::uint8_t, kSector> sector0 = mbr;
  std::memcpy(sector0.data(), blob.data(), kBootProgramEnd);
  // Clears the active flag in all four entries first, so that only partition 1 ends up active.
  for (int k = 0; k < 4; ++k) sector0[kTable + kEntry * k] = 0x00;
  sector0[kTable] = kActive;
  sector0[kTable + 4] = kTypeFat32Lba;
  if (auto r = disk.WriteAt(sector0, 0); !r) {
    return base::fail(base::wrap("writing the boot sector", std::move(r.error())));
  }

  std::vector<std::uint8_t> back(a * kSector);
  if (auto r = disk.ReadAt(back, 0); !r) {
    return base::fail(base::wrap("reading back the boot code", std::move(r.error())));
  }
  // Sector 0 is compared with the merged copy, since the blob's own first sector differs from it
  // after byte 439.
  const bool same = std::equal(sector0.begin(), sector0.end(), back.begin()) &&
                    std::equal(blob.begin() + kSector, blob.begin() + a * kSector, back.begin() + kSector);
  if (!same) return base::fail("the boot code did not read back correctly; the stick may be faulty");
  return base::ok();
}

Result<void> writeBootCode(const Ctx&, const LogFn&, std::span<const std::uint8_t> blob, const Drive& drive) {
  return writeToDevice(drive.Device, blob, true);
}

Result<void> RunBootCodeHelper(const std::vector<std::string>& args) {
  if (args.size() != 2) return base::fail(fmt::format("usage: {} DEVICE BLOBFILE", kBootCodeOption));
  auto blob = base::readWholeFile(args[1]);
  if (!blob) return base::fail(std::move(blob.error()));
  // Leaves an open error without the "opening ..." prefix that writeBootCode adds.
  return writeToDevice(args[0], *blob, false);
}

}  // namespace stick
