// The Linux backend's preparation on real loop devices of the test's own:
// partition, copy, write out, verify, boot code and eject, checked from
// outside the program with the standard tools; then the refusals (a swapped
// disk, a busy stick, data the stick does not keep, a foreign layout).
#include "prep_fixture.h"

namespace {

using namespace linuxprep_test;

// The whole fresh preparation, then an update over the same stick, each
// checked from outside.
TEST_F(LinuxPrep, FreshThenUpdateOnALoopStick) {
  const std::string img = image("wren-test-stick.img");
  auto stickDev = std::make_unique<LoopStick>(img);
  if (stickDev->path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  auto drive = listed(*stickDev);
  ASSERT_TRUE(drive) << stickDev->path() << " is not offered";
  ASSERT_TRUE(drive->Eligible) << drive->Reason;

  auto iso = stick::OpenISO(iso_);
  ASSERT_TRUE(iso) << iso.error().text();
  auto blob = iso->ReadFile(stick::kBIOSBootPath, stick::kMaxBootCodeBytes);
  ASSERT_TRUE(blob) << blob.error().text();

  auto m = backend_.partition(ctx_, logger(), *drive);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->Boot.starts_with("/run/wren-usb/")) << m->Boot;
  EXPECT_TRUE(m->Data.starts_with("/run/wren-usb/")) << m->Data;
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], fmt::format("mkfs: WRENBOOT (FAT32, 4.3 GB) on {}, WREN (exFAT, {}) on {}", stickDev->part(1),
                                 stick::HumanSize(kStickSize - 8390656LL * 512), stickDev->part(2)));
  const auto signature = readAt(stickDev->path(), 440, 6);

  auto sums = iso->CopyTo(ctx_, m->Boot, {});
  ASSERT_TRUE(sums) << sums.error().text();
  fs::create_directories(m->Data + "/wren-logs");
  testing_support::writeFile(m->Data + "/wren-logs/kept.txt", "an oven's log\n");
  ASSERT_TRUE(backend_.flush(ctx_, *m));
  auto verified = stick::VerifyCopy(ctx_, m->Boot, iso->Files, *sums, iso->Total, {});
  ASSERT_TRUE(verified) << verified.error().text();
  auto boot = stick::writeBootCode(ctx_, {}, *blob, *drive);
  ASSERT_TRUE(boot) << boot.error().text();
  log_.clear();
  auto done = backend_.finish(ctx_, logger(), *drive, *m);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(log_, std::vector<std::string>{"Ejecting " + stickDev->path()});
  EXPECT_FALSE(stickDev->ours()) << "the loop device is still attached";
  EXPECT_FALSE(fs::exists(m->Boot));
  stickDev->release();

  // From outside: the table, the file systems, every file, the boot code.
  {
    LoopStick ro(img, true);
    ASSERT_FALSE(ro.path().empty());
    ASSERT_TRUE(ro.scan());
    const auto dump = capture(fmt::format("sfdisk -d '{}'", ro.path()));
    ASSERT_TRUE(dump);
    const std::string end = std::to_string(kStickSize / 512 - 8390656);
    EXPECT_NE(dump->find("label: dos"), std::string::npos) << *dump;
    EXPECT_NE(dump->find(fmt::format("{} : start=        2048, size=     8388608, type=c, bootable", ro.part(1))),
              std::string::npos)
        << *dump;
    EXPECT_NE(dump->find(fmt::format("{} : start=     8390656, size=    {}, type=7", ro.part(2), end)), std::string::npos)
        << *dump;
    EXPECT_EQ(capture(fmt::format("blkid -p -o value -s LABEL -s TYPE -s VERSION '{}'", ro.part(1))),
              "WRENBOOT\nFAT32\nvfat");
    EXPECT_EQ(capture(fmt::format("blkid -p -o value -s LABEL -s TYPE '{}'", ro.part(2))), "WREN\nexfat");
    EXPECT_EQ(fsckFindings("fsck.fat", ro.part(1)), std::nullopt);
    EXPECT_EQ(fsckFindings("fsck.exfat", ro.part(2)), std::nullopt);

    const auto mbr = readAt(ro.path(), 0, 512);
    ASSERT_EQ(mbr.size(), 512u);
    EXPECT_TRUE(std::equal(mbr.begin(), mbr.begin() + 440, blob->begin())) << "the boot code is not in the MBR";
    EXPECT_EQ(std::vector<std::uint8_t>(mbr.begin() + 440, mbr.begin() + 446), signature)
        << "the disk signature was not kept";
    const std::size_t sectors = stick::bootCodeSectors(*blob);
    EXPECT_EQ(readAt(ro.path(), 512, (sectors - 1) * 512),
              std::vector<std::uint8_t>(blob->begin() + 512, blob->begin() + static_cast<std::ptrdiff_t>(sectors * 512)));

    // Every file through a mount the program did not make.
    TempDir mnt;
    ASSERT_EQ(sh(fmt::format("fusefat -o ro '{}' '{}' >/dev/null", ro.part(1), mnt.str())), 0);
    for (const auto& f : iso->Files) {
      auto want = iso->ReadFile(f.Path, f.Size);
      ASSERT_TRUE(want);
      EXPECT_EQ(fileSha(mnt.file(f.Path)), sha256Of(*want)) << f.Path;
    }
    sh(fmt::format("umount '{}'", mnt.str()));
  }

  // Update: the same stick, found by its labels; WREN keeps its content.
  stickDev = std::make_unique<LoopStick>(img);
  ASSERT_FALSE(stickDev->path().empty());
  drive = listed(*stickDev);
  ASSERT_TRUE(drive);
  EXPECT_TRUE(drive->WrenStick);
  log_.clear();
  m = backend_.locate(ctx_, logger(), *drive);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(testing_support::readFile(m->Data + "/wren-logs/kept.txt"), "an oven's log\n");
  ASSERT_TRUE(stick::ClearDir(m->Boot));
  sums = iso->CopyTo(ctx_, m->Boot, {});
  ASSERT_TRUE(sums) << sums.error().text();
  ASSERT_TRUE(backend_.flush(ctx_, *m));
  verified = stick::VerifyCopy(ctx_, m->Boot, iso->Files, *sums, iso->Total, {});
  ASSERT_TRUE(verified) << verified.error().text();
  done = backend_.finish(ctx_, logger(), *drive, *m);
  ASSERT_TRUE(done) << done.error().text();
  stickDev->release();
  {
    LoopStick ro(img, true);
    ASSERT_TRUE(ro.scan());
    EXPECT_EQ(fsckFindings("fsck.fat", ro.part(1)), std::nullopt);
    EXPECT_EQ(fsckFindings("fsck.exfat", ro.part(2)), std::nullopt);
    TempDir mnt;
    ASSERT_EQ(sh(fmt::format("mount.exfat-fuse -o ro '{}' '{}' >/dev/null 2>&1", ro.part(2), mnt.str())), 0);
    EXPECT_EQ(testing_support::readFile(mnt.file("wren-logs/kept.txt")), "an oven's log\n");
    sh(fmt::format("umount '{}'", mnt.str()));
  }
}

// Another image attached under the same loop name has a new diskseq: the
// backend refuses it before writing anything.
TEST_F(LinuxPrep, SwappedDiskIsRefusedBeforeAnyWrite) {
  const std::string first = image("a/stick.img", "label: dos\\n1M,64M,c\\n");
  const std::string second = image("b/stick.img", "label: dos\\n1M,64M,c\\n");
  auto a = std::make_unique<LoopStick>(first);
  if (a->path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  const auto drive = listed(*a);
  ASSERT_TRUE(drive);
  const std::string device = a->path();
  a->release();
  const std::string before = imageSha(second);

  LoopStick b(second, device);
  if (b.path().empty()) GTEST_SKIP() << device << " was taken by someone else meanwhile";
  const std::string refusal = fmt::format("the selected drive changed (was {} 17.2 GB, now {} 17.2 GB); please choose it again",
                                          drive->Name, drive->Name);
  auto m = backend_.partition(ctx_, logger(), *drive);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), refusal);
  m = backend_.locate(ctx_, logger(), *drive);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), refusal);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(imageSha(second), before);

  b.release();
  m = backend_.partition(ctx_, logger(), *drive);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "the selected drive is no longer connected");
}

// Bytes the stick does not keep are caught by the verification, which
// names the file: the loop's image is changed behind the mounted file
// system with a direct write, past every cache on the way.
TEST_F(LinuxPrep, VerificationCatchesDataTheStickDidNotKeep) {
  const std::string img = image("stick.img");
  LoopStick s(img);
  if (s.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  const auto drive = listed(s);
  ASSERT_TRUE(drive);
  auto iso = stick::OpenISO(iso_);
  ASSERT_TRUE(iso) << iso.error().text();
  auto m = backend_.partition(ctx_, logger(), *drive);
  ASSERT_TRUE(m) << m.error().text();
  auto sums = iso->CopyTo(ctx_, m->Boot, {});
  ASSERT_TRUE(sums) << sums.error().text();
  ASSERT_TRUE(backend_.flush(ctx_, *m));

  // Find the placeholder root file system's bytes in the boot partition
  // and change one of them.
  const std::string needle = "placeholder root file system of the Wren Local test installer";
  const int fd = ::open(img.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr std::size_t kBlock = 1 << 20;
  auto* buf = static_cast<char*>(std::aligned_alloc(4096, kBlock));
  std::int64_t found = -1;
  for (std::int64_t off = 1 << 20; found < 0 && off < (std::int64_t{4097} << 20);) {
    const off_t data = ::lseek(fd, off, SEEK_DATA);
    if (data < 0) break;
    off = data / kBlock * kBlock;
    const auto n = ::pread(fd, buf, kBlock, off);
    ASSERT_GT(n, 0);
    const std::string_view block(buf, static_cast<std::size_t>(n));
    if (const auto at = block.find(needle); at != std::string_view::npos) {
      found = off;
      buf[at] ^= 0x20;
      ASSERT_EQ(::pwrite(fd, buf, kBlock, off), static_cast<ssize_t>(kBlock));
    }
    off += kBlock;
  }
  std::free(buf);
  ::close(fd);
  ASSERT_GE(found, 0) << "the file's bytes were not found on the stick";

  auto verified = stick::VerifyCopy(ctx_, m->Boot, iso->Files, *sums, iso->Total, {});
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().text().find("live/filesystem.squashfs"), std::string::npos) << verified.error().text();
  EXPECT_TRUE(backend_.finish(ctx_, logger(), *drive, *m));
}

// A program in a folder of the stick, or with the disk itself open, keeps
// it from being ejected; the reason names the program.
TEST_F(LinuxPrep, EjectRefusedWhileAProgramHoldsTheStick) {
  const std::string img = image("stick.img");
  LoopStick s(img);
  if (s.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  const auto drive = listed(s);
  ASSERT_TRUE(drive);

  struct Case {
    const char* what;
    bool inFolder;  // else: holds the disk node open
  };
  for (const Case c : {Case{"working folder on WREN", true}, Case{"disk node open", false}}) {
    SCOPED_TRACE(c.what);
    auto m = backend_.partition(ctx_, logger(), *drive);
    ASSERT_TRUE(m) << m.error().text();
    Sitter sitter(c.inFolder ? m->Data : "", c.inFolder ? "" : s.path());
    ASSERT_GT(sitter.pid(), 0);
    auto done = backend_.finish(ctx_, logger(), *drive, *m);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(),
              fmt::format("Linux could not eject it because a program is using it (sleep, pid {})", sitter.pid()));
    EXPECT_TRUE(s.ours()) << "detached although a program holds it";
    sitter.stop();
  }
  // Once the program has gone, the same stick is prepared and ejected.
  auto m = backend_.partition(ctx_, logger(), *drive);
  ASSERT_TRUE(m) << m.error().text();
  auto done = backend_.finish(ctx_, logger(), *drive, *m);
  EXPECT_TRUE(done) << done.error().text();
  EXPECT_FALSE(s.ours());
}

// A mount that a program keeps busy is not taken away from it: the
// partitioning refuses, naming the mount point, and writes nothing.
TEST_F(LinuxPrep, PartitionRefusesABusyMount) {
  const std::string img = image("stick.img", "label: dos\\n1M,64M,83\\n");
  LoopStick s(img);
  if (s.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  ASSERT_TRUE(s.scan());
  if (sh("grep -qw ext4 /proc/filesystems") != 0) GTEST_SKIP() << "this kernel cannot mount ext4";
  ASSERT_EQ(sh(fmt::format("mkfs.ext4 -q -L DESKTOP '{}'", s.node(1))), 0);
  const auto drive = listed(s);
  ASSERT_TRUE(drive);
  TempDir mnt;
  ASSERT_EQ(sh(fmt::format("mount -t ext4 '{}' '{}'", s.part(1), mnt.str())), 0);
  const auto table = readAt(s.path(), 0, 512);
  {
    Sitter sitter(mnt.str(), "");
    auto m = backend_.partition(ctx_, logger(), *drive);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), fmt::format("could not unmount {} because a program is using it (sleep, pid {})",
                                            mnt.str(), sitter.pid()));
  }
  EXPECT_EQ(readAt(s.path(), 0, 512), table);
  sh(fmt::format("umount '{}' 2>/dev/null", mnt.str()));
}

// locate finds the partitions by label (the last match wins, case does
// not matter, WRENBOOT must be FAT32) and insists on the boot partition
// being partition 1 at 1 MiB; it changes nothing.
TEST_F(LinuxPrep, LocateChecksLabelsAndLayout) {
  struct Case {
    const char* what;
    const char* table;
    std::vector<std::string> mkfs;  // one command per partition, %s the node
    std::string error;              // empty: found
  };
  const std::vector<Case> cases = {
      {"boot at 2 MiB", "label: dos\\n2M,64M,c\\n,64M,7\\n",
       {"mkfs.fat -F 32 -n WRENBOOT %s", "mkfs.exfat -L WREN %s"},
       "unexpected layout: WRENBOOT is partition 1 at offset 2097152"},
      {"boot is partition 2", "label: dos\\n1M,64M,7\\n,64M,c\\n",
       {"mkfs.exfat -L WREN %s", "mkfs.fat -F 32 -n WRENBOOT %s"},
       "unexpected layout: WRENBOOT is partition 2 at offset 68157440"},
      {"lower-case wren, last match wins", "label: dos\\n1M,64M,c\\n,64M,7\\n,64M,7\\n",
       {"mkfs.fat -F 32 -n WRENBOOT %s", "mkfs.exfat -L WREN %s", "mkfs.exfat -L wren %s"}, ""},
      {"WRENBOOT on exFAT is not the boot partition", "label: dos\\n1M,64M,7\\n,64M,7\\n",
       {"mkfs.exfat -L WRENBOOT %s", "mkfs.exfat -L WREN %s"},
       "the WRENBOOT and WREN partitions were not found on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = image(fmt::format("{}.img", &c - cases.data()), c.table);
    LoopStick s(img);
    if (s.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
    ASSERT_TRUE(s.scan());
    for (std::size_t i = 0; i < c.mkfs.size(); ++i) {
      std::string cmd = c.mkfs[i];
      cmd.replace(cmd.find("%s"), 2, s.node(static_cast<int>(i) + 1));
      ASSERT_EQ(sh(cmd + " >/dev/null"), 0) << cmd;
    }
    const auto drive = listed(s);
    ASSERT_TRUE(drive);
    const std::string before = imageSha(img);
    auto m = backend_.locate(ctx_, logger(), *drive);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().text();
      // The data partition is the last one labelled WREN in any case.
      struct stat st{};
      ASSERT_EQ(::stat(m->Data.c_str(), &st), 0);
      EXPECT_EQ(capture(fmt::format("findmnt -n -o MAJ:MIN --target '{}'", m->Data)), s.devno(3));
      EXPECT_TRUE(backend_.finish(ctx_, logger(), *drive, *m));
    } else {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().text().starts_with(c.error)) << m.error().text();
      EXPECT_EQ(imageSha(img), before) << "locate changed the stick";
    }
  }
}

}  // namespace
