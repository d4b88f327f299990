/*
 * Exercises the boot code writer against a disk held in memory, and once through a real file. The
 * tests build a disk image and a blob, run the writer, then compare the resulting bytes with
 * copies of both inputs. The in-memory disk counts writes and can fail or damage a chosen
 * transfer, so the tests can also pin how many writes happen, in which order, and which error text
 * each failure gives.
 */
#include <gtest/gtest.h>

#include <optional>

#include "mbr_image.h"
#include "stick/bootcode.h"
#include "support/temp_dir.h"

namespace {

using namespace bootcode_test;
using stick::WriteBootCode;

// An in-memory disk that records every write and can fail on request.
class MemDisk : public stick::Disk {
 public:
  explicit MemDisk(Bytes d) : data(std::move(d)) {}
  base::Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t off) override {
    // Calls are numbered from 1, and the count advances only while a failure is requested, because
    // the optional is tested first. Otherwise `reads` stays 0.
    if (failRead && ++reads == *failRead) return base::fail("I/O error");
    if (off + buf.size() > data.size()) return base::fail("short read");
    std::memcpy(buf.data(), &data[off], buf.size());
    return buf.size();
  }
  base::Result<std::size_t> WriteAt(std::span<const std::uint8_t> buf, std::int64_t off) override {
    // Counted before the failure check, so a refused write counts too; a count of 0 therefore
    // proves that no write was even attempted.
    ++writes;
    if (failWrite && writes == *failWrite) return base::fail("write protected");
    std::memcpy(&data[off], buf.data(), buf.size());
    // Damages the first byte of each write yet still reports success, so only reading the data
    // back can reveal it.
    if (corrupt) data[off] ^= 0xFF;
    return buf.size();
  }
  Bytes data;
  int reads = 0, writes = 0;
  std::optional<int> failRead, failWrite;
  bool corrupt = false;
};

// Copies the half-open sector range [from, to): sectors(d, 1, 44) gives sectors 1 to 43, bytes 512
// to 22527.
Bytes sectors(const Bytes& d, std::size_t from, std::size_t to) {
  return Bytes(d.begin() + from * 512, d.begin() + to * 512);
}

TEST(WriteBootCode, WritesAreaKeepsTableAndActivatesPartitionOne) {
  // Entry 2 starts out active and entry 1 inactive, so the test sees the flag move from one to the
  // other.
  const Bytes before = makeDisk(4096, {{0x00, 0x0C, 2048, 1024}, {0x80, 0x07, 3072, 1024}});
  MemDisk disk(before);
  const Bytes blob = makeBlob(64, 44);  // last 20 sectors zero: area of 44
  ASSERT_EQ(stick::bootCodeSectors(blob), 44u);
  ASSERT_TRUE(WriteBootCode(disk, blob));

  EXPECT_EQ(sectors(disk.data, 1, 44), sectors(blob, 1, 44));
  // Only the first 440 bytes of sector 0 come from the blob; the disk signature and partition
  // table follow them.
  EXPECT_TRUE(std::equal(blob.begin(), blob.begin() + 440, disk.data.begin()));
  // Signature, reserved bytes and the entries' other fields as read.
  EXPECT_TRUE(std::equal(before.begin() + 440, before.begin() + 446, disk.data.begin() + 440));
  EXPECT_EQ(disk.data[446], 0x80);
  EXPECT_EQ(disk.data[446 + 4], 0x0C);
  EXPECT_EQ(disk.data[462], 0x00);  // entry 2 no longer active
  EXPECT_EQ(disk.data[462 + 4], 0x07);
  // Offsets 0 and 4 are left out because the boot flag and the type are the two bytes of entry 1
  // that may change.
  for (int i : {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(disk.data[446 + i], before[446 + i]) << i;
  EXPECT_EQ(disk.data[510], 0x55);
  EXPECT_EQ(disk.data[511], 0xAA);
  // Nothing from sector 44 on changed.
  EXPECT_EQ(sectors(disk.data, 44, 4096), sectors(before, 44, 4096));
  EXPECT_EQ(disk.writes, 2);  // the gap sectors, then sector 0
}

TEST(WriteBootCode, SingleSectorAreaWritesOnlySectorZero) {
  const Bytes before = makeDisk(4096, {{0, 0x0B, 2048, 100}});
  MemDisk disk(before);
  // With data in its first sector only, the blob leaves no gap sectors to write.
  ASSERT_TRUE(WriteBootCode(disk, makeBlob(2, 1)));
  EXPECT_EQ(disk.writes, 1);
  EXPECT_EQ(disk.data[446 + 4], 0x0C);  // 0x0B accepted and becomes 0x0C
  EXPECT_EQ(sectors(disk.data, 1, 4096), sectors(before, 1, 4096));
}

TEST(WriteBootCode, RefusalsWriteNothing) {
  // Each disk or blob has one defect and must give its exact message. The bounds are tight: an
  // area of 2049 sectors covers 0 to 2048 and so just touches a partition starting at 2048. The
  // 0xEE type sits in entry 3 behind a valid first entry, which shows that later entries are
  // checked too.
  struct Case {
    const char* name;
    Bytes disk;
    Bytes blob;
    std::string want;
  } cases[] = {
      {"blob too small", makeDisk(4096, {{0, 0x0C, 2048, 1}}), Bytes(1000), "BIOS boot code has an invalid size"},
      {"blob not whole sectors", makeDisk(4096, {{0, 0x0C, 2048, 1}}), Bytes(1025), "BIOS boot code has an invalid size"},
      {"blob unsigned", makeDisk(4096, {{0, 0x0C, 2048, 1}}), makeBlob(2, 2, false),
       "BIOS boot code has no boot signature"},
      {"disk unsigned", makeDisk(4096, {{0, 0x0C, 2048, 1}}, false), makeBlob(4, 2),
       "the stick has no MBR partition table"},
      {"gpt in entry 3", makeDisk(4096, {{0, 0x0C, 2048, 1}, {0, 0x07, 3000, 1}, {0, 0xEE, 1, 100}}),
       makeBlob(4, 2), "the stick uses GPT, not MBR"},
      {"area overlaps partition 1", makeDisk(4096, {{0, 0x0C, 2048, 1}}), makeBlob(2049, 2049),
       "partition 1 starts at sector 2048, inside the boot code area (2049 sectors)"},
      {"area overlaps partition 2", makeDisk(4096, {{0, 0x0C, 2048, 1}, {0, 0x07, 30, 1}}), makeBlob(64, 40),
       "partition 2 starts at sector 30, inside the boot code area (40 sectors)"},
      {"partition 1 not FAT32", makeDisk(4096, {{0, 0x07, 2048, 1}}), makeBlob(4, 2),
       "partition 1 has type 0x07, expected FAT32"},
      {"partition 1 empty", makeDisk(4096, {{0, 0x00, 0, 0}, {0, 0x0C, 2048, 1}}), makeBlob(4, 2),
       "partition 1 has type 0x00, expected FAT32"},
  };
  for (auto& c : cases) {
    MemDisk disk(c.disk);
    auto r = WriteBootCode(disk, c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(disk.writes, 0) << c.name;
    EXPECT_EQ(disk.data, c.disk) << c.name;
  }
}

TEST(WriteBootCode, IoFailuresAreWrapped) {
  const Bytes image = makeDisk(4096, {{0, 0x0C, 2048, 1}});
  const Bytes blob = makeBlob(8, 8);
  // The numbers follow the order of a run: read 1 fetches the table, write 1 fills the gap, write
  // 2 replaces sector 0 and read 2 is the read-back. The blob's area of 8 sectors ensures that the
  // gap write takes place.
  struct Case {
    std::optional<int> failRead, failWrite;
    bool corrupt;
    std::string want;
  } cases[] = {
      {1, std::nullopt, false, "reading the partition table: I/O error"},
      {std::nullopt, 1, false, "writing the BIOS boot code: write protected"},
      {std::nullopt, 2, false, "writing the boot sector: write protected"},
      {2, std::nullopt, false, "reading back the boot code: I/O error"},
      {std::nullopt, std::nullopt, true, "the boot code did not read back correctly; the stick may be faulty"},
  };
  for (const auto& c : cases) {
    // A fresh disk per case resets the counters and the contents.
    MemDisk disk(image);
    disk.failRead = c.failRead;
    disk.failWrite = c.failWrite;
    disk.corrupt = c.corrupt;
    auto r = WriteBootCode(disk, blob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace

namespace {

TEST(WriteBootCodeOnDevice, OpensTheDrivesDeviceAndNamesItOnFailure) {
  testing_support::TempDir dir;
  const Bytes before = makeDisk(4096, {{0, 0x0C, 2048, 1024}});
  stick::Drive drive;
  // A plain image file stands in for the device, since the drive is opened by path.
  drive.Device = dir.write("disk.img", std::string(before.begin(), before.end()));
  const Bytes blob = makeBlob(8, 8);
  ASSERT_TRUE(stick::writeBootCode(base::Context::background(), nullptr, blob, drive));
  const auto after = testing_support::readFile(drive.Device);
  // Compares sectors 1 to 7 only, as sector 0 mixes blob bytes with the disk's own table.
  EXPECT_EQ(after.substr(512, 7 * 512), std::string(blob.begin() + 512, blob.end()));

  drive.Device = dir.file("gone");
  auto r = stick::writeBootCode(base::Context::background(), nullptr, blob, drive);
  ASSERT_FALSE(r);
  // The path appears twice: once from the added prefix and once from the open error itself.
  EXPECT_EQ(r.error().text(), "opening " + drive.Device + ": open " + drive.Device + ": " + testing_support::notFoundText());
}

}  // namespace
