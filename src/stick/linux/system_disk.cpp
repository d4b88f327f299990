#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>

#include "stick/linux/checked_open.h"
#include "stick/linux/sysfs.h"

namespace stick::sysfs {

// The mount whose point holds a file (the longest matching point).
const MountEntry* mountHolding(const std::vector<MountEntry>& mounts, std::string_view file) {
  const MountEntry* best = nullptr;
  for (const auto& m : mounts) {
    const std::string_view point = m.point;
    const bool holds = point == "/" || file == point ||
                       (file.starts_with(point) && file.size() > point.size() && file[point.size()] == '/');
    if (holds && (!best || m.point.size() >= best->point.size())) best = &m;
  }
  return best;
}

namespace {

// The disks the running system lives on.
class SystemDisks {
 public:
  SystemDisks(const Inventory& inv, const LinuxRoots& roots, const std::vector<MountEntry>& mounts)
      : inv_(inv), roots_(roots), mounts_(mounts) {}

  void addMount(const MountEntry& m) {
    for (const std::string& node : nodesOfMount(inv_, roots_, m)) {
      follow(node);
      // A file system spanning several devices lives on each of them; its
      // mount names only one (btrfs) or none (a ZFS dataset).
      if (m.type == "btrfs") addBtrfsMembers(node);
    }
    if (m.type == "zfs") addZfsPool(m.source.substr(0, m.source.find('/')));
  }
  void addPath(std::string_view devicePath) {
    for (const std::string& node : nodesOfPath(inv_, roots_, devicePath)) follow(node);
  }
  void addFile(std::string_view file) {
    if (const auto* m = mountHolding(mounts_, file)) addMount(*m);
  }
  const std::set<std::string>& disks() const { return disks_; }

 private:
  // A partition belongs to its disk; a device-mapper or md device to every
  // member in slaves/; a loop device to the disk that holds its image.
  void follow(const std::string& name) {
    if (name.empty() || !seen_.insert(name).second) return;
    const auto it = inv_.byName.find(name);
    if (it == inv_.byName.end()) return;
    const BlockNode& node = it->second;
    if (node.disk != name) {
      follow(node.disk);
      return;
    }
    disks_.insert(name);
    std::error_code ec;
    for (fs::directory_iterator s(node.dir / "slaves", ec), end; !ec && s != end; s.increment(ec)) {
      follow(s->path().filename().string());
    }
    if (name.starts_with("loop")) {
      std::string backing = attr(node.dir / "loop" / "backing_file");
      if (backing.ends_with(" (deleted)")) backing.resize(backing.size() - 10);
      if (!backing.empty()) addFile(backing);
    }
  }

  // Every device of the btrfs file systems that `node` belongs to, as
  // /sys/fs/btrfs/<uuid>/devices/ lists them.
  void addBtrfsMembers(const std::string& node) {
    if (node.empty()) return;
    std::error_code ec;
    for (fs::directory_iterator f(fs::path(roots_.sys) / "fs" / "btrfs", ec), end; !ec && f != end; f.increment(ec)) {
      std::vector<std::string> members;
      std::error_code ec2;
      for (fs::directory_iterator d(f->path() / "devices", ec2), dend; !ec2 && d != dend; d.increment(ec2)) {
        members.push_back(d->path().filename().string());
      }
      if (std::find(members.begin(), members.end(), node) == members.end()) continue;
      for (const auto& m : members) follow(m);
    }
  }

  // Every device that carries a member of the ZFS pool (libblkid reads the
  // pool's name from the member's label).
  void addZfsPool(const std::string& pool) {
    if (pool.empty()) return;
    for (const auto& [name, node] : inv_.byName) {
      if (node.partition == 0 && hasPartitions(name)) continue;
      auto dev = linuxprep::openBlock(roots_, name, O_RDONLY | O_NONBLOCK);
      if (!dev) continue;
      const BlkidProbe p = probeDevice(dev->fd.get(), false, false);
      if (p.type == "zfs_member" && p.label == pool) follow(name);
    }
  }

  bool hasPartitions(const std::string& disk) const {
    return std::any_of(inv_.byName.begin(), inv_.byName.end(),
                       [&](const auto& e) { return e.second.disk == disk && e.second.partition > 0; });
  }

  const Inventory& inv_;
  const LinuxRoots& roots_;
  const std::vector<MountEntry>& mounts_;
  std::set<std::string> seen_;
  std::set<std::string> disks_;
};

}  // namespace

std::set<std::string> systemDisks(const Inventory& inv, const LinuxRoots& roots, const std::vector<MountEntry>& mounts,
                                  const std::vector<SwapEntry>& swaps) {
  SystemDisks sys(inv, roots, mounts);
  for (const auto& m : mounts) {
    if (m.point == "/" || m.point == "/boot" || m.point == "/boot/efi" || m.point == "/efi" || m.point == "/usr") {
      sys.addMount(m);
    }
  }
  for (const auto& s : swaps) {
    if (s.partition) {
      sys.addPath(s.path);
    } else {
      sys.addFile(s.path);
    }
  }
  return sys.disks();
}

}  // namespace stick::sysfs
