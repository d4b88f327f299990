#include <set>
#include <string>

#include "stick/linux/sysfs.h"

namespace stick::sysfs {

namespace {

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

// The disks the running system lives on.
class SystemDisks {
 public:
  SystemDisks(const Inventory& inv, const LinuxRoots& roots, const std::vector<MountEntry>& mounts)
      : inv_(inv), roots_(roots), mounts_(mounts) {}

  void addMount(const MountEntry& m) { follow(nodeOfMount(inv_, roots_, m)); }
  void addPath(std::string_view devicePath) { follow(nodeOfPath(inv_, roots_, devicePath)); }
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
