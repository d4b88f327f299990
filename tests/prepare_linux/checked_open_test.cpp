// Opening a disk or partition by the kernel's name for it: a node under the
// /dev folder that is missing, stale (another disk's numbers) or not a
// block node is never opened; the device itself is reached all the same.
// Two small loop devices of the test's own; the /dev folder is a private
// one of the test, so no node another test uses is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include "loop_stick.h"
#include "prep_fixture.h"
#include "stick/linux/checked_open.h"
#include "stick/linux/refusals.h"

namespace {

using namespace linuxprep_test;
namespace lp = stick::linuxprep;

class CheckedOpen : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching loop devices and making nodes needs root";
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "this kernel offers no loop devices (/dev/loop-control)";
    for (auto* s : {&stick_, &victim_}) {
      const std::string img = tmp_.file(s == &stick_ ? "stick.img" : "victim.img");
      ASSERT_EQ(sh(fmt::format("truncate -s 64M '{0}' && printf 'label: dos\\n1M,16M,c\\n' | sfdisk -q '{0}'", img)), 0);
      s->emplace(img);
      if ((*s)->path().empty()) GTEST_SKIP() << "no free loop device could be attached";
      ASSERT_TRUE((*s)->scan());
    }
    fs::create_directories(dev());
  }

  fs::path dev() const { return fs::path(tmp_.path()) / "dev"; }
  stick::LinuxRoots roots() const { return {"/sys", dev().string(), "/proc"}; }

  static dev_t numbers(const std::string& text) {
    unsigned maj = 0, min = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "%u:%u", &maj, &min), 2) << text;
    return makedev(maj, min);
  }
  dev_t diskNo(const LoopStick& s) const {
    return numbers(testing_support::readFile("/sys/block/" + s.name() + "/dev"));
  }
  void node(const std::string& name, dev_t devno) const {
    const fs::path p = dev() / name;
    ::unlink(p.c_str());
    ASSERT_EQ(::mknod(p.c_str(), S_IFBLK | 0600, devno), 0);
  }
  static dev_t opened(const lp::BlockFd& d) {
    struct stat st{};
    EXPECT_EQ(::fstat(d.fd.get(), &st), 0);
    return st.st_rdev;
  }

  TempDir tmp_;
  std::optional<LoopStick> stick_, victim_;
};

TEST_F(CheckedOpen, ReachesTheNamedDeviceWhateverTheNodeSays) {
  const std::string disk = stick_->name();
  const std::string part = disk + "p1";
  const dev_t diskDev = diskNo(*stick_), partDev = numbers(stick_->devno(1));
  const dev_t victimDisk = diskNo(*victim_), victimPart = numbers(victim_->devno(1));

  struct Case {
    const char* what;
    std::string name;
    std::function<void()> arrange;
    dev_t want;
    bool privateNode;
  };
  const std::vector<Case> cases = {
      {"a sound node", disk, [&] { node(disk, diskDev); }, diskDev, false},
      {"a disk node with another disk's numbers", disk, [&] { node(disk, victimDisk); }, diskDev, true},
      {"a partition node with another disk's partition", part, [&] { node(part, victimPart); }, partDev, true},
      {"a partition node with its own disk's numbers", part, [&] { node(part, diskDev); }, partDev, true},
      {"no node at all", part, [&] { ::unlink((dev() / part).c_str()); }, partDev, true},
      {"a regular file", disk,
       [&] {
         ::unlink((dev() / disk).c_str());
         testing_support::writeFile((dev() / disk).string(), "not a disk");
       },
       diskDev, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto d = lp::openBlock(roots(), c.name, O_RDONLY);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(opened(*d), c.want);
    EXPECT_EQ(d->devno, c.want);
    EXPECT_EQ(d->viaPrivateNode, c.privateNode);
    EXPECT_EQ(d->shown(), "/dev/" + c.name);
    // The disk sequence number comes from the descriptor: the stick's own.
    if (c.name == disk) {
      auto seq = lp::diskSeqOf(*d);
      ASSERT_TRUE(seq) << seq.error().text();
      EXPECT_EQ(*seq, std::stoull(testing_support::readFile("/sys/block/" + disk + "/diskseq")));
    }
  }
  // The private node went with the open.
  std::error_code ec;
  for (fs::directory_iterator it("/run/wren-usb", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("node-")) continue;
    EXPECT_FALSE(fs::exists(it->path() / disk)) << it->path();
    EXPECT_FALSE(fs::exists(it->path() / part)) << it->path();
  }
}

TEST_F(CheckedOpen, RefusesWhatIsNotThereAndDescriptorsOfAnotherDevice) {
  const std::string disk = stick_->name();
  const dev_t diskDev = diskNo(*stick_);

  // A name the kernel does not have, or one whose numbers are no longer
  // those the caller held: gone, whatever a node says.
  node("sdzz9", diskDev);
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::optional<dev_t>>>{
           {"sdzz9", std::nullopt}, {disk, diskNo(*victim_)}, {"../" + disk, std::nullopt}, {"", std::nullopt}}) {
    auto d = lp::openBlock(roots(), name, O_RDONLY, want);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error().text(), fmt::format(lp::kNoDevice, "/dev/" + name));
  }

  // A descriptor from elsewhere is checked against the name.
  const int victimFd = ::open(victim_->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(victimFd, 0);
  auto wrong = lp::checkOpened(roots(), victimFd, disk);
  ::close(victimFd);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            fmt::format(lp::kStaleNode, "/dev/" + disk, lp::devnoText(diskNo(*victim_)), victim_->name()));
  auto own = lp::openBlock(roots(), disk, O_RDONLY);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_TRUE(lp::checkOpened(roots(), own->fd.get(), disk, diskDev));
}

}  // namespace
