// Reaching the held disk's devices. A name under /dev is only a hint: where
// no udev runs, or where a node was made by hand, /dev/loop0p1 may name
// another disk's partition. So the device numbers always come from sysfs
// (the partition of the held disk), partitions are reached through nodes
// this program makes from those numbers in its own root-only folder, and
// every descriptor is checked with fstat before anything is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "stick/linux/preparation.h"
#include "stick/linux/refusals.h"
#include "stick/linux/sysfs.h"

namespace stick {

namespace fs = std::filesystem;
using namespace linuxprep;

std::optional<dev_t> linuxprep::parseDevno(const std::string& text) {
  unsigned maj = 0, min = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%u:%u%c", &maj, &min, &end) != 2) return std::nullopt;
  return makedev(maj, min);
}

std::optional<dev_t> linuxprep::sysDevno(const LinuxRoots& roots, const std::string& disk, const std::string& name) {
  fs::path dir = fs::path(roots.sys) / "block" / disk;
  if (name != disk) dir /= name;
  return parseDevno(sysfs::attr(dir / "dev"));
}

Result<void> linuxprep::makeFolder(HeldDisk& held) {
  if (!held.folder.empty()) return base::ok();
  if (auto r = ensureRunDir(); !r) return r;
  std::string tmpl = fmt::format("{}/{}-XXXXXX", kRunDir, held.name);
  if (!::mkdtemp(tmpl.data())) return base::fail(base::pathError("mkdtemp", tmpl, errno));
  held.folder = tmpl;
  return base::ok();
}

Result<std::string> linuxprep::privateNode(const LinuxRoots& roots, HeldDisk& held, const std::string& name) {
  const auto devno = sysDevno(roots, held.name, name);
  if (!devno) return base::fail(fmt::format("{} has no device {} now", held.device, name));
  if (auto r = makeFolder(held); !r) return base::fail(r.error());
  const std::string node = held.folder + "/" + name;
  struct stat st{};
  if (::lstat(node.c_str(), &st) == 0) {
    if (S_ISBLK(st.st_mode) && st.st_rdev == *devno) return node;
    // The partition table changed since the node was made.
    if (::unlink(node.c_str()) != 0) return base::fail(base::pathError("remove", node, errno));
  }
  if (::mknod(node.c_str(), S_IFBLK | 0600, *devno) != 0) return base::fail(base::pathError("mknod", node, errno));
  held.nodes.push_back(node);
  return node;
}

Result<std::string> linuxprep::checkedNode(const LinuxRoots& roots, HeldDisk& held, const std::string& name) {
  auto node = privateNode(roots, held, name);
  if (!node) return node;
  const auto devno = sysDevno(roots, held.name, name);
  Fd fd(::open(node->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::fail(base::pathError("open", *node, errno));
  // The partition must still have those numbers now that it is open:
  // numbers of a partition that went away may have been handed on.
  if (auto r = checkOpened(roots, fd.get(), name, devno.value_or(0)); !r) {
    return base::fail(fmt::format("{} has no device {} now", held.device, name));
  }
  return node;
}

void linuxprep::removeNodes(HeldDisk& held) {
  for (const std::string& node : held.nodes) ::unlink(node.c_str());
  held.nodes.clear();
}

namespace {
std::mutex heldMu;
std::map<std::string, HeldIdentity> heldNow;
}  // namespace

void HeldDisk::note() {
  std::lock_guard lock(heldMu);
  heldNow[name] = HeldIdentity{devno, id};
  noted = true;
}

std::optional<HeldIdentity> linuxprep::heldIdentity(const std::string& name) {
  std::lock_guard lock(heldMu);
  const auto it = heldNow.find(name);
  if (it == heldNow.end()) return std::nullopt;
  return it->second;
}

HeldDisk::~HeldDisk() {
  if (noted) {
    std::lock_guard lock(heldMu);
    heldNow.erase(name);
  }
  removeNodes(*this);
  for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) ::rmdir(it->c_str());
  if (!folder.empty()) ::rmdir(folder.c_str());
}

}  // namespace stick
