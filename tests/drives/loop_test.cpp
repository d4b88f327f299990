// A real loop device, attached by this test to a sparse 16 GiB image of its
// own, is offered as a USB stick when WREN_USB_ALLOW_VHD=1. It touches no
// loop device or mount but its own, and detaches it on every way out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "stick/backend.h"
#include "stick/drives.h"
#include "support/block_node.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::capture;
using testing_support::ScopedEnv;
using testing_support::shell;
using testing_support::TempDir;

// The loop device this test attached, detached when the test ends.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    if (auto dev = capture(fmt::format("losetup --find --show --partscan '{}' 2>/dev/null", image))) path_ = *dev;
  }
  ~LoopDevice() { detach(); }
  void detach() {
    if (!path_.empty()) shell(fmt::format("losetup -d '{}'", path_));
    path_.clear();
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }
  // The partition nodes appear without udev once the kernel has scanned
  // the table; devtmpfs makes them.
  std::string part(int n) const { return fmt::format("{}p{}", path_, n); }

 private:
  std::string path_;
};

TEST(LoopStick, OfferedAsUsbStickNamedAfterItsImage) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  if (shell("command -v losetup sfdisk mkfs.fat mkfs.exfat >/dev/null") != 0) {
    GTEST_SKIP() << "losetup, sfdisk, mkfs.fat or mkfs.exfat is missing";
  }
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "this kernel offers no loop devices (/dev/loop-control)";

  TempDir tmp;
  const std::string image = tmp.file("wren-test-stick.img");
  ASSERT_EQ(shell(fmt::format("truncate -s 16G '{}'", image)), 0);
  // Two partitions like a prepared stick, small: the image stays sparse.
  ASSERT_EQ(shell(fmt::format("printf 'label: dos\\n1M,64M,c\\n,64M,7\\n' | sfdisk -q '{}'", image)), 0);

  LoopDevice loop(image);
  if (loop.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
  for (int i = 0; i < 10 && !fs::exists(loop.part(2)); ++i) ::usleep(20'000);
  // Without udev the kernel may leave the table unread; ask it for the
  // partitions of our own device.
  if (!fs::exists(loop.part(2))) shell(fmt::format("partx -a '{}' 2>/dev/null", loop.path()));
  ASSERT_TRUE(fs::exists(loop.part(2))) << "the kernel made no partition nodes for " << loop.path();
  const std::string name = fs::path(loop.path()).filename().string();
  const auto node = [&](int n) {
    return testing_support::makeBlockNode(fmt::format("/sys/block/{0}/{0}p{1}/dev", name, n), tmp.file(fmt::format("p{}", n)));
  };
  ASSERT_EQ(shell(fmt::format("mkfs.fat -n WRENBOOT '{}' >/dev/null && mkfs.exfat -L WREN '{}' >/dev/null", node(1),
                              node(2))),
            0);

  const std::string seq = testing_support::readFile("/sys/block/" + name + "/diskseq");
  ASSERT_FALSE(seq.empty());
  const std::string id = std::to_string(std::stoll(seq));

  const auto ours = [&](bool showAll) -> std::optional<stick::Drive> {
    auto list = stick::ListDrives(showAll);
    EXPECT_TRUE(list) << list.error().text();
    if (list) {
      for (const auto& d : *list) {
        if (d.Device == loop.path()) return d;
      }
    }
    return std::nullopt;
  };

  {
    ScopedEnv off("WREN_USB_ALLOW_VHD", nullptr);
    EXPECT_FALSE(ours(true)) << "a loop device is offered without WREN_USB_ALLOW_VHD=1";
  }
  ScopedEnv on("WREN_USB_ALLOW_VHD", std::string("1"));
  const auto d = ours(false);
  ASSERT_TRUE(d) << loop.path() << " is not offered";
  EXPECT_EQ(d->ID, id);
  EXPECT_EQ(d->Name, "Loop (wren-test-stick.img)");
  EXPECT_EQ(d->Bus, "USB");
  EXPECT_EQ(d->Size, 17'179'869'184);
  EXPECT_EQ(d->SectorSize, 512);
  EXPECT_TRUE(d->Eligible) << d->Reason;
  EXPECT_TRUE(d->WrenStick);
  ASSERT_EQ(d->Volumes.size(), 2u);
  EXPECT_EQ(d->Volumes[0].Label, "WRENBOOT");
  EXPECT_EQ(d->Volumes[0].Size, 64 << 20);
  EXPECT_EQ(d->Volumes[1].Label, "WREN");
  EXPECT_EQ(d->Volumes[1].FS, "exFAT");

  // A stale node at the stick's first partition's name that carries the
  // numbers of another disk (with another file system) changes nothing:
  // the listing reads the partition the kernel calls by that name.
  {
    const std::string victimImg = tmp.file("victim.img");
    const bool ext2 = shell("command -v mkfs.ext2 >/dev/null") == 0;
    ASSERT_EQ(shell(fmt::format("truncate -s 64M '{0}' && {1} '{0}' >/dev/null 2>&1", victimImg,
                                ext2 ? "mkfs.ext2 -q -F -L VICTIM" : "mkfs.fat -n VICTIM")),
              0);
    LoopDevice victim(victimImg);
    if (victim.path().empty()) GTEST_SKIP() << "no free loop device could be attached";
    struct stat st{};
    ASSERT_EQ(::stat(victim.path().c_str(), &st), 0);
    const std::string part1 = loop.part(1);
    ::unlink(part1.c_str());
    ASSERT_EQ(::mknod(part1.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
    struct Unlink {
      std::string path;
      dev_t dev;
      ~Unlink() {
        struct stat now{};
        if (::lstat(path.c_str(), &now) == 0 && S_ISBLK(now.st_mode) && now.st_rdev == dev) ::unlink(path.c_str());
      }
    } unlinkStale{part1, st.st_rdev};
    const auto withStale = ours(false);
    ASSERT_TRUE(withStale);
    EXPECT_TRUE(withStale->WrenStick);
    ASSERT_EQ(withStale->Volumes.size(), 2u);
    EXPECT_EQ(withStale->Volumes[0].Label, "WRENBOOT");
    EXPECT_EQ(withStale->Volumes[0].FS, "FAT16");
  }

  auto again = stick::lookupDrive(id);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(stick::sameDrive(*d, *again));
  auto current = stick::platformBackend().deviceID(loop.path());
  ASSERT_TRUE(current) << current.error().text();
  EXPECT_EQ(*current, id);

  // Detached, the number is gone for good: a new attach gets a new one.
  const std::string device = loop.path();
  loop.detach();
  auto gone = stick::lookupDrive(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "the selected drive is no longer connected");
  auto stale = stick::platformBackend().deviceID(device);
  EXPECT_TRUE(!stale || *stale != id);
}

}  // namespace
