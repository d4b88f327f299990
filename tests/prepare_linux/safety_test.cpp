// The Linux backend never writes to a disk it was not given or that is in
// use, uses only its own mounts, gives the stick back on every way out, and
// reads the boot code back from the stick itself. Real loop devices of the
// test's own; the holders that need device-mapper or md are tested against
// a fake sysfs (tests/drives) and in the virtual machine.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <sstream>

#include "prep_fixture.h"
#include "stick/linux/checked_open.h"
#include "stick/linux/preparation.h"
#include "stick/linux/refusals.h"
#include "stick/prepare.h"

namespace {

using namespace linuxprep_test;
namespace lp = stick::linuxprep;

class LinuxSafety : public LinuxPrep {
 protected:
  // A stick laid out and formatted like a prepared one, small.
  std::string wrenImage(const std::string& name) {
    const std::string img = image(name, "label: dos\\n1M,64M,c\\n,64M,7\\n");
    return img;
  }
  static bool formatWren(const LoopStick& s) {
    return s.scan() && sh(fmt::format("mkfs.fat -F 32 -n WRENBOOT '{}' >/dev/null && mkfs.exfat -L WREN '{}' >/dev/null",
                                      s.node(1), s.node(2))) == 0;
  }

  // Mount points that belong to the stick: ours under /run/wren-usb, or a
  // mount of one of its partitions' numbers.
  static std::vector<std::string> mountsOf(const LoopStick& s) {
    std::vector<std::string> out;
    const std::string parts[] = {s.devno(1), s.devno(2)};
    std::istringstream in(testing_support::readFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string id, parent, devno, root, point;
      f >> id >> parent >> devno >> root >> point;
      if (point.starts_with("/run/wren-usb/" + s.name() + "-") || devno == parts[0] || devno == parts[1]) {
        out.push_back(point);
      }
    }
    return out;
  }
  static std::vector<std::string> leftFolders(const LoopStick& s) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it("/run/wren-usb", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(s.name() + "-")) out.push_back(it->path().string());
    }
    return out;
  }
  // An installer image of the four required files alone: quick to copy.
  std::string smallIso() {
    for (const char* f : stick::kRequiredFiles) tmp_.write(std::string("small/") + f, "x");
    const std::string iso = tmp_.file("small.iso");
    EXPECT_EQ(sh(fmt::format("xorriso -as mkisofs -quiet -R -J -o '{}' '{}' 2>/dev/null", iso, tmp_.file("small"))), 0);
    return iso;
  }
  static bool lockable(const LoopStick& s) {
    const int fd = ::open(s.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  }
};

// A node at the stick's partition name that names another disk's partition
// (left by hand, or by a system without udev) is never written through:
// the other disk stays as it was and the stick gets its file systems.
TEST_F(LinuxSafety, StaleNodeOfAnotherDiskIsNeverWritten) {
  const std::string victimImg = image("victim.img", "label: dos\\n1M,64M,c\\n");
  LoopStick victim(victimImg);
  if (victim.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  ASSERT_TRUE(victim.scan());
  ASSERT_EQ(sh(fmt::format("mkfs.fat -F 32 -n VICTIM '{}' >/dev/null", victim.node(1))), 0);
  const std::string victimBefore = imageSha(victimImg);

  const std::string img = image("stick.img");
  LoopStick s(img);
  if (s.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  const auto drive = listed(s);
  ASSERT_TRUE(drive);

  // /dev/loopNp1 belongs to our own loop device's name: replace it with a
  // node of the victim's partition.
  const auto victimDev = lp::parseDevno(victim.devno(1));
  ASSERT_TRUE(victimDev);
  const std::string stale = s.part(1);
  ::unlink(stale.c_str());
  ASSERT_EQ(::mknod(stale.c_str(), S_IFBLK | 0600, *victimDev), 0);
  struct Unlink {
    std::string path;
    dev_t dev;
    ~Unlink() {
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) ::unlink(path.c_str());
    }
  } unlinkStale{stale, *victimDev};

  auto m = backend_.partition(ctx_, logger(), *drive);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(capture(fmt::format("blkid -p -O 1048576 -s LABEL -o value '{}'", img)), "WRENBOOT");
  EXPECT_TRUE(backend_.finish(ctx_, logger(), *drive, *m));
  EXPECT_EQ(imageSha(victimImg), victimBefore) << "the other disk was written";
}

// Stale nodes at the stick's own names, the whole disk's among them, that
// carry another disk's numbers: the partitioning, the boot code and the
// eject (a loop device's detach) all reach the stick; the other disk keeps
// its content and stays attached.
TEST_F(LinuxSafety, StaleDiskNodeOfAnotherDiskIsNeverOpened) {
  const std::string victimImg = image("victim.img", "label: dos\\n1M,64M,c\\n");
  LoopStick victim(victimImg);
  if (victim.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  ASSERT_TRUE(victim.scan());
  ASSERT_EQ(sh(fmt::format("mkfs.fat -F 32 -n VICTIM '{}' >/dev/null", victim.node(1))), 0);
  const std::string victimBefore = imageSha(victimImg);

  const std::string img = image("stick.img");
  LoopStick s(img);
  if (s.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  const auto drive = listed(s);
  ASSERT_TRUE(drive);
  auto iso = stick::OpenISO(iso_);
  ASSERT_TRUE(iso) << iso.error().text();
  auto blob = iso->ReadFile(stick::kBIOSBootPath, stick::kMaxBootCodeBytes);
  ASSERT_TRUE(blob) << blob.error().text();

  // The stick's disk node and its first partition's (which the kernel
  // cannot make over ours) name the victim's disk and partition. Put back
  // as the kernel makes them afterwards: a loop device without its node
  // would trip the next test that finds it free.
  const auto victimDisk = lp::blockDevno({}, victim.name());
  const auto victimPart = lp::blockDevno({}, victim.name() + "p1");
  const auto ownDisk = lp::blockDevno({}, s.name());
  ASSERT_TRUE(victimDisk && victimPart && ownDisk);
  struct Stale {
    std::string path;
    dev_t stale;
    std::optional<dev_t> own;
    Stale(std::string p, dev_t st, std::optional<dev_t> o) : path(std::move(p)), stale(st), own(o) {
      ::unlink(path.c_str());
      EXPECT_EQ(::mknod(path.c_str(), S_IFBLK | 0600, stale), 0) << path;
    }
    ~Stale() {
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == stale) ::unlink(path.c_str());
      if (own && ::lstat(path.c_str(), &st) != 0) ::mknod(path.c_str(), S_IFBLK | 0660, *own);
    }
  };
  Stale staleDisk(s.path(), *victimDisk, ownDisk);
  Stale stalePart(s.part(1), *victimPart, std::nullopt);

  auto m = backend_.partition(ctx_, logger(), *drive);
  ASSERT_TRUE(m) << m.error().text();
  auto boot = stick::writeBootCode(ctx_, {}, *blob, *drive);
  EXPECT_TRUE(boot) << boot.error().text();
  auto done = backend_.finish(ctx_, logger(), *drive, *m);
  EXPECT_TRUE(done) << done.error().text();

  EXPECT_TRUE(victim.ours()) << "the other disk was detached";
  EXPECT_EQ(imageSha(victimImg), victimBefore) << "the other disk was written";
  EXPECT_FALSE(s.ours()) << "the stick's loop device is still attached";
  EXPECT_EQ(readAt(img, 0, 440), std::vector<std::uint8_t>(blob->begin(), blob->begin() + 440));
  EXPECT_EQ(capture(fmt::format("blkid -p -O 1048576 -s LABEL -o value '{}'", img)), "WRENBOOT");
}

// What is built on the stick refuses it before anything is written: a loop
// device whose image lies on one of its file systems, or one over a
// partition itself; and an exclusive claim no mount table of ours shows (a
// mount in another mount namespace).
TEST_F(LinuxSafety, StickInUseIsRefusedBeforeAnyWrite) {
  if (sh("grep -qw ext4 /proc/filesystems && command -v mkfs.ext4 unshare >/dev/null") != 0) {
    GTEST_SKIP() << "this kernel cannot mount ext4, or mkfs.ext4 or unshare is missing";
  }
  const std::string img = image("stick.img", "label: dos\\n1M,64M,83\\n,64M,7\\n");
  LoopStick s(img);
  if (s.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  ASSERT_TRUE(s.scan());
  ASSERT_EQ(sh(fmt::format("mkfs.ext4 -q '{}'", s.node(1))), 0);
  const auto drive = listed(s);
  ASSERT_TRUE(drive);
  const auto table = readAt(img, 0, 512);
  const auto refused = [&](const std::string& want) {
    for (bool fresh : {true, false}) {
      SCOPED_TRACE(fresh ? "partition" : "locate");
      auto m = fresh ? backend_.partition(ctx_, logger(), *drive) : backend_.locate(ctx_, logger(), *drive);
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), want);
    }
    EXPECT_EQ(readAt(img, 0, 512), table);
  };

  {
    SCOPED_TRACE("an image on the stick's mounted file system");
    TempDir mnt;
    ASSERT_EQ(sh(fmt::format("mount -t ext4 '{}' '{}'", s.part(1), mnt.str())), 0);
    const std::string inner = mnt.file("inner.img");
    ASSERT_EQ(sh(fmt::format("truncate -s 8M '{}'", inner)), 0);
    {
      LoopStick l(inner);
      ASSERT_FALSE(l.path().empty());
      refused(fmt::format(lp::kBacksLoop, s.part(1), l.name(), inner));
    }
    ASSERT_EQ(sh(fmt::format("umount '{}'", mnt.str())), 0);
  }
  {
    SCOPED_TRACE("a loop device over the partition");
    LoopStick l(s.part(2));
    ASSERT_FALSE(l.path().empty());
    refused(fmt::format(lp::kBacksLoop, s.part(2), l.name(), s.part(2)));
  }
  {
    SCOPED_TRACE("mounted in another mount namespace");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string script = fmt::format("mount -t ext4 '{}' /mnt && exec sleep 300", s.part(1));
      ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", script.c_str(), nullptr);
      ::_exit(1);
    }
    for (int i = 0; i < 300 && testing_support::readFile(fmt::format("/proc/{}/comm", pid)) != "sleep\n"; ++i) {
      ::usleep(10'000);
    }
    refused(fmt::format(lp::kClaimed, s.path()));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Once nothing uses it (the other namespace's mount goes with its last
  // process), the same stick is prepared.
  for (int i = 0; i < 100; ++i) {
    const int fd = ::open(s.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    ::usleep(20'000);
  }
  auto m = backend_.partition(ctx_, logger(), *drive);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(backend_.finish(ctx_, logger(), *drive, *m));
}

// A FUSE file system that calls itself the stick's partition (its fsname)
// but serves something else is neither the stick's root nor unmounted as
// if it were the stick's.
TEST_F(LinuxSafety, ForeignMountNamingThePartitionIsLeftAlone) {
  const std::string img = wrenImage("stick.img");
  LoopStick s(img);
  if (s.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  ASSERT_TRUE(formatWren(s));
  const std::string decoy = tmp_.file("decoy.img");
  ASSERT_EQ(sh(fmt::format("truncate -s 40M '{0}' && mkfs.fat -F 32 -n DECOY '{0}' >/dev/null", decoy)), 0);
  TempDir mnt;
  ASSERT_EQ(sh(fmt::format("fusefat -o rw+,fsname={} '{}' '{}' >/dev/null", s.part(1), decoy, mnt.str())), 0);
  struct Umount {
    std::string point;
    ~Umount() { sh(fmt::format("umount '{}' 2>/dev/null", point)); }
  } umountDecoy{mnt.str()};
  testing_support::writeFile(mnt.file("decoy.txt"), "not the stick\n");
  const auto drive = listed(s);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(drive->WrenStick);

  const auto stillThere = [&] {
    EXPECT_EQ(testing_support::readFile(mnt.file("decoy.txt")), "not the stick\n");
    EXPECT_EQ(sh(fmt::format("mountpoint -q '{}'", mnt.str())), 0);
  };
  auto m = backend_.locate(ctx_, logger(), *drive);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_NE(m->Boot, mnt.str());
  EXPECT_TRUE(m->Boot.starts_with("/run/wren-usb/" + s.name() + "-")) << m->Boot;
  EXPECT_FALSE(fs::exists(m->Boot + "/decoy.txt"));
  EXPECT_TRUE(backend_.finish(ctx_, logger(), *drive, *m));
  stillThere();

  LoopStick again(img);
  ASSERT_FALSE(again.path().empty());
  const auto drive2 = listed(again);
  ASSERT_TRUE(drive2);
  ASSERT_EQ(sh(fmt::format("umount '{0}' && fusefat -o rw+,fsname={1} '{2}' '{0}' >/dev/null", mnt.str(),
                           again.part(1), decoy)),
            0);
  m = backend_.partition(ctx_, logger(), *drive2);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_NE(m->Boot, mnt.str());
  EXPECT_TRUE(backend_.finish(ctx_, logger(), *drive2, *m));
  stillThere();
}

// A backend whose write-out fails: a failure after the copy.
struct FailingFlush : stick::Backend {
  stick::Backend& real = stick::platformBackend();
  stick::Result<std::vector<stick::ListedDisk>> listDisks() override { return real.listDisks(); }
  stick::Result<std::string> deviceID(const std::string& d) override { return real.deviceID(d); }
  stick::Result<stick::mounts> partition(const stick::Ctx& c, const stick::Logf& l, const stick::Drive& d) override {
    return real.partition(c, l, d);
  }
  stick::Result<stick::mounts> locate(const stick::Ctx& c, const stick::Logf& l, const stick::Drive& d) override {
    return real.locate(c, l, d);
  }
  stick::Result<void> flush(const stick::Ctx& c, const stick::mounts& m) override {
    if (auto r = real.flush(c, m); !r) return r;
    return base::fail("flushing the stick: injected");
  }
  stick::Result<void> finish(const stick::Ctx& c, const stick::Logf& l, const stick::Drive& d,
                             const stick::mounts& m) override {
    return real.finish(c, l, d, m);
  }
  void letGo(const stick::Ctx& c) override { real.letGo(c); }
};

// An update that fails after the copy (and a program that exits in the
// middle of one) leaves nothing mounted or locked, writes back the label
// the FUSE driver dropped with WRENBOOT's old files, and the stick is still
// a Wren stick.
TEST_F(LinuxSafety, FailedUpdateGivesTheStickBack) {
  const std::string img = wrenImage("stick.img");
  LoopStick s(img);
  if (s.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  ASSERT_TRUE(formatWren(s));
  const auto label = [&] { return capture(fmt::format("blkid -p -s LABEL -o value '{}'", s.part(1))); };
  const auto givenBack = [&] {
    EXPECT_EQ(mountsOf(s), std::vector<std::string>{});
    EXPECT_EQ(leftFolders(s), std::vector<std::string>{});
    EXPECT_TRUE(lockable(s));
    EXPECT_EQ(label(), "WRENBOOT");
    const auto d = listed(s);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->WrenStick);
  };
  auto drive = listed(s);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(drive->WrenStick);
  {
    FailingFlush failing;
    const stick::ScopedBackend scoped(failing);
    ScopedEnv vhd("WREN_USB_ALLOW_VHD", std::string("1"));
    stick::PrepareResult result;
    stick::Options o;
    o.Drive = *drive;
    o.ISOPath = smallIso();
    o.Mode = stick::kModeUpdate;

    auto r = stick::prepare(ctx_, result, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "flushing the stick: injected");
  }
  givenBack();

  // The program exits while the old installer is half removed.
  drive = listed(s);
  ASSERT_TRUE(drive);
  EXPECT_EXIT(
      {
        auto m = stick::platformBackend().locate(ctx_, logger(), *drive);
        if (!m || !stick::ClearDir(m->Boot)) std::exit(3);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  givenBack();
}

// Where the kernel has no vfat, the FUSE driver that stands in cannot write
// a file of 2 GiB or more: such an image is refused before anything is
// written to the stick.
TEST_F(LinuxSafety, LargeFileWithoutVfatIsRefusedBeforeAnyWrite) {
  if (lp::kernelHas({}, "vfat")) GTEST_SKIP() << "this kernel has vfat: the file goes through its driver";
  const std::string tree = tmp_.file("large");
  for (const char* f : stick::kRequiredFiles) tmp_.write(std::string("large/") + f, "x");
  ASSERT_EQ(sh(fmt::format("truncate -s 2560M '{}/live/filesystem.squashfs'", tree)), 0);
  const std::string iso = tmp_.file("large.iso");
  ASSERT_EQ(sh(fmt::format("xorriso -as mkisofs -quiet -R -J -o '{}' '{}' 2>/dev/null", iso, tree)), 0);

  const std::string img = wrenImage("stick.img");
  LoopStick s(img);
  if (s.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  ASSERT_TRUE(formatWren(s));
  const auto drive = listed(s);
  ASSERT_TRUE(drive);
  const std::string before = imageSha(img);
  ScopedEnv vhd("WREN_USB_ALLOW_VHD", std::string("1"));
  for (const char* mode : {stick::kModeFresh, stick::kModeUpdate}) {
    SCOPED_TRACE(mode);
    stick::PrepareResult result;
    stick::Options o;
    o.Drive = *drive;
    o.ISOPath = iso;
    o.Mode = mode;
    auto r = stick::prepare(ctx_, result, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format(lp::kNoVfatForLargeFile, "live/filesystem.squashfs", "2.7 GB"));
    EXPECT_EQ(imageSha(img), before);
    EXPECT_EQ(mountsOf(s), std::vector<std::string>{});
  }
}

// The boot code is read back from the stick, not from the cache its writes
// filled: a stick that drops writes to its first MiB is caught.
TEST_F(LinuxSafety, BootCodeReadBackCatchesAStickThatDropsWrites) {
#ifndef WREN_FAULTY_DISK
  GTEST_SKIP() << "the faulty disk needs libfuse3 (libfuse3-dev) at build time";
#else
  auto iso = stick::OpenISO(iso_);
  ASSERT_TRUE(iso) << iso.error().text();
  auto blob = iso->ReadFile(stick::kBIOSBootPath, stick::kMaxBootCodeBytes);
  ASSERT_TRUE(blob) << blob.error().text();
  struct Case {
    const char* what;
    std::int64_t drop;
    std::string error;  // empty: written and read back
  };
  const Case cases[] = {
      {"a sound stick behind the same FUSE file", 0, ""},
      {"writes to the first MiB are lost", 1 << 20, "the boot code did not read back correctly; the stick may be faulty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string backing = image(fmt::format("faulty-{}.img", c.drop), "label: dos\\n1M,64M,c\\n,64M,7\\n");
    const auto before = readAt(backing, 0, 1 << 20);
    TempDir mnt;
    ASSERT_EQ(sh(fmt::format("'{}' '{}' {} '{}'", WREN_FAULTY_DISK, backing, c.drop, mnt.str())), 0);
    struct Umount {
      std::string point;
      ~Umount() { sh(fmt::format("umount '{}' 2>/dev/null", point)); }
    } umountFuse{mnt.str()};
    LoopStick s(mnt.file("disk"));
    if (s.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
    const auto drive = listed(s);
    ASSERT_TRUE(drive);
    auto r = stick::writeBootCode(ctx_, {}, *blob, *drive);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_EQ(readAt(backing, 512, 512), std::vector<std::uint8_t>(blob->begin() + 512, blob->begin() + 1024));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(readAt(backing, 0, 1 << 20), before);
    }
    s.release();
  }
#endif
}

}  // namespace
