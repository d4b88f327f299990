// Whether the chosen disk is in use by something other than its own
// mounts: a kernel device built on it (device-mapper for LUKS and LVM, md,
// a loop device over a partition), a loop device whose image file lies on
// it, a program that has it open, or an exclusive claim that sysfs does not
// show. Any of these refuses the preparation before its first write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "stick/linux/preparation.h"
#include "stick/linux/refusals.h"
#include "stick/linux/sysfs.h"

namespace stick {

namespace fs = std::filesystem;
using namespace linuxprep;

namespace {

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string linuxprep::describeHolder(const LinuxRoots& roots, const std::string& holder) {
  const fs::path dir = fs::path(roots.sys) / "block" / holder;
  if (holder.starts_with("dm-")) {
    std::string name = sysfs::attr(dir / "dm" / "name");
    const std::string uuid = sysfs::attr(dir / "dm" / "uuid");
    if (name.empty()) name = holder;
    if (uuid.starts_with("CRYPT-")) return fmt::format(kHolderCrypt, name, holder);
    if (uuid.starts_with("LVM-")) return fmt::format(kHolderLvm, name, holder);
    return fmt::format(kHolderDm, name, holder);
  }
  if (holder.starts_with("md")) return fmt::format(kHolderMd, holder);
  if (holder.starts_with("loop")) return fmt::format(kHolderLoop, holder);
  return fmt::format(kHolderOther, holder);
}

std::optional<std::string> linuxprep::heldBy(const LinuxRoots& roots, const std::string& disk) {
  const fs::path dir = fs::path(roots.sys) / "block" / disk;
  std::vector<std::string> names = {disk};
  for (const Part& p : partitionsOf(roots, disk)) names.push_back(p.name);
  for (const std::string& name : names) {
    const fs::path holders = (name == disk ? dir : dir / name) / "holders";
    for (const std::string& h : entries(holders)) {
      return fmt::format(kHeldBy, (fs::path("/dev") / name).string(), describeHolder(roots, h));
    }
  }
  return std::nullopt;
}

std::optional<std::string> linuxprep::backsLoop(const LinuxRoots& roots, const std::string& disk) {
  const auto inv = sysfs::takeInventory(fs::path(roots.sys) / "block");
  const auto mounts = sysfs::readMountInfo(fs::path(roots.proc) / "self" / "mountinfo");
  const auto onDisk = [&](const std::string& node) {
    const auto it = inv.byName.find(node);
    return it != inv.byName.end() && it->second.disk == disk;
  };
  for (const std::string& loop : inv.disks) {
    if (!loop.starts_with("loop") || loop == disk) continue;
    std::string backing = sysfs::attr(inv.byName.at(loop).dir / "loop" / "backing_file");
    if (backing.ends_with(" (deleted)")) backing.resize(backing.size() - 10);
    if (backing.empty()) continue;
    // The image is one of the disk's own devices, or a file on one of its
    // file systems (the innermost mount that holds the path).
    auto nodes = sysfs::nodesOfPath(inv, roots, backing);
    if (nodes.empty()) {
      if (const auto* m = sysfs::mountHolding(mounts, backing)) nodes = sysfs::nodesOfMount(inv, roots, *m);
    }
    for (const std::string& node : nodes) {
      if (onDisk(node)) return fmt::format(kBacksLoop, (fs::path("/dev") / node).string(), loop, backing);
    }
  }
  return std::nullopt;
}

Result<void> linuxprep::checkNoHolders(const LinuxRoots& roots, const std::string& disk) {
  if (auto why = heldBy(roots, disk)) return base::fail(*why);
  if (auto why = backsLoop(roots, disk)) return base::fail(*why);
  return base::ok();
}

Result<void> linuxprep::checkNotOpened(const LinuxRoots& roots, const HeldDisk& held, const std::set<dev_t>& skip) {
  // A program with a device of the disk open (a FUSE driver serving one of
  // its partitions, a disk tool), given a moment to let go: a desktop's
  // probe of a new stick takes a few milliseconds.
  std::set<dev_t> devices{held.devno};
  for (const Part& p : partitionsOf(roots, held.name)) {
    if (!skip.contains(p.devno)) devices.insert(p.devno);
  }
  std::vector<Holder> who;
  for (int i = 0; i < 20; ++i) {
    who = holders(roots, devices, {});
    if (who.empty()) return base::ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::fail(fmt::format(kOpenedBy, held.device, holderText(who.front())));
}

Result<Fd> linuxprep::claimExclusive(const LinuxRoots& roots, HeldDisk& held, const std::string& name) {
  const auto devno = name == held.name ? std::optional<dev_t>(held.devno) : sysDevno(roots, held.name, name);
  if (!devno) return base::fail(fmt::format(kNoDevice, (fs::path("/dev") / name).string()));
  int err = 0;
  auto dev = openBlock(roots, name, O_RDWR | O_EXCL, *devno, &err);
  if (!dev) {
    if (err != EBUSY) return base::fail(dev.error());
    if (auto why = heldBy(roots, held.name)) return base::fail(*why);
    return base::fail(fmt::format(kClaimed, (fs::path("/dev") / name).string()));
  }
  // The whole disk must still be the one held: a disk attached in its
  // place gets the same name and numbers, but a new sequence number.
  if (name == held.name) {
    auto seq = diskSeqOf(*dev);
    if (!seq) return base::fail(seq.error());
    if (std::to_string(*seq) != held.id) return base::fail("the selected drive is no longer connected");
  }
  return std::move(dev->fd);
}

}  // namespace stick
