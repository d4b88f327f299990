// Reaching the stick's partitions: finding them by label, checking the
// layout the boot code needs, mounting them in a private folder (the FUSE
// drivers where the kernel has no vfat or exfat) and writing them out.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "stick/drives.h"
#include "stick/linux/preparation.h"
#include "stick/linux/refusals.h"
#include "stick/linux/sysfs.h"
#include "stick/powershell.h"

namespace stick {

namespace fs = std::filesystem;
using namespace linuxprep;

namespace {

using Probe = sysfs::BlkidProbe;

// A device of the held disk (its kernel name), or a private node made for
// one (named after it), opened and checked to be that device now.
Result<Fd> openPart(const LinuxRoots& roots, const std::string& nodeOrName, int flags) {
  const std::string name = fs::path(nodeOrName).filename().string();
  if (nodeOrName.find('/') == std::string::npos) {
    auto dev = openBlock(roots, name, flags);
    if (!dev) return base::fail(dev.error());
    return std::move(dev->fd);
  }
  Fd fd(::open(nodeOrName.c_str(), flags | O_CLOEXEC));
  if (!fd) return base::fail(base::pathError("open", nodeOrName, errno));
  if (auto r = checkOpened(roots, fd.get(), name); !r) return base::fail(r.error());
  return fd;
}

bool hasOption(const std::string& options, std::string_view opt) {
  for (const auto o : base::split(options, ',')) {
    if (o == opt) return true;
  }
  return false;
}

bool isMountPoint(const LinuxRoots& roots, const std::string& point) {
  for (const auto& m : sysfs::readMountInfo(fs::path(roots.proc) / "self" / "mountinfo")) {
    if (m.point == point) return true;
  }
  return false;
}

Result<void> fuseMount(const Ctx& ctx, const LinuxRoots& roots, const std::string& node, const std::string& type,
                       const std::string& dir) {
  std::string program;
  std::vector<std::string> args;
  if (type == "vfat") {
    // fsname puts our own node into the mount table, where the write-out
    // finds it. big_writes halves the time of a large file.
    program = "fusefat";
    args = {"-o", "rw+,big_writes,fsname=" + node, node, dir};
  } else {
    program = "mount.exfat-fuse";
    args = {node, dir};
  }
  const auto out = base::runProcess(ctx, program, args);
  if (!out.ok()) {
    std::string text = lastLines(out.err + "\n" + out.out, 2);
    if (text.empty()) text = out.cause;
    return base::fail(fmt::format("{} could not mount {}: {}", program, node, text));
  }
  for (int i = 0; i < 100; ++i) {
    if (isMountPoint(roots, dir)) return base::ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::fail(fmt::format("{} did not mount {}", program, node));
}

}  // namespace

std::vector<Mounted> linuxprep::mountsOf(const LinuxRoots& roots, const std::string& disk) {
  std::vector<Mounted> out;
  const auto inv = sysfs::takeInventory(fs::path(roots.sys) / "block");
  const std::string ours = fmt::format("{}/{}-", kRunDir, disk);
  for (const auto& m : sysfs::readMountInfo(fs::path(roots.proc) / "self" / "mountinfo")) {
    // A mount's source is only a name that its driver chose (a FUSE file
    // system may call itself /dev/sdb1 and serve something else): a mount
    // is the disk's when the kernel gives it one of the disk's device
    // numbers, or when this program made it in its own folder.
    const auto it = m.devno.starts_with("0:") ? inv.byDevno.end() : inv.byDevno.find(m.devno);
    const bool kernel = it != inv.byDevno.end() && inv.byName.at(it->second).disk == disk;
    const bool made = m.point.starts_with(ours) && m.point.find('/', ours.size()) != std::string::npos;
    if (!kernel && !made) continue;
    out.push_back(Mounted{m.point, kernel ? it->second : std::string(), hasOption(m.options, "ro"), m.root == "/", made});
  }
  // Mounts made later sit on top of earlier ones.
  std::reverse(out.begin(), out.end());
  return out;
}

Result<void> linuxprep::unmount(const LinuxRoots& roots, const std::string& point, bool ejecting) {
  struct stat st{};
  const bool known = ::stat(point.c_str(), &st) == 0;
  if (::umount2(point.c_str(), UMOUNT_NOFOLLOW) == 0 || errno == EINVAL || errno == ENOENT) return base::ok();
  const int err = errno;
  if (err == EBUSY && known) {
    const auto who = holders(roots, {}, {st.st_dev});
    if (!who.empty()) {
      const std::string reason = "a program is using it (" + holderText(who.front()) + ")";
      if (ejecting) return base::fail(kEjectRefused + reason);
      return base::fail(fmt::format("could not unmount {} because {}", point, reason));
    }
  }
  if (ejecting) {
    return base::fail(fmt::format("{}{} could not be unmounted ({})", kEjectRefused, point, base::errnoText(err)));
  }
  return base::fail(fmt::format("could not unmount {}: {}", point, base::errnoText(err)));
}

Result<void> linuxprep::unmountAll(const LinuxRoots& roots, const std::string& disk, bool ejecting) {
  const auto mounted = mountsOf(roots, disk);
  for (const Mounted& m : mounted) {
    if (auto r = unmount(roots, m.point, ejecting); !r) return r;
    // A folder of an earlier preparation that ended half-way.
    if (m.point.starts_with(std::string(kRunDir) + "/")) {
      ::rmdir(m.point.c_str());
      ::rmdir(fs::path(m.point).parent_path().c_str());
    }
  }
  if (!mounted.empty()) waitForRelease(roots, disk, 50);
  return base::ok();
}

Result<void> linuxprep::clearLeftovers(const LinuxRoots& roots, const HeldDisk& held) {
  const std::string own = held.folder + "/";
  for (const Mounted& m : mountsOf(roots, held.name)) {
    if (!m.ours || m.point.starts_with(own)) continue;
    if (auto r = unmount(roots, m.point, false); !r) return r;
  }
  std::error_code ec;
  for (fs::directory_iterator it(kRunDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string folder = it->path().string();
    if (folder == held.folder || !it->path().filename().string().starts_with(held.name + "-")) continue;
    std::error_code ec2;
    for (fs::directory_iterator e(it->path(), ec2), eend; !ec2 && e != eend; e.increment(ec2)) {
      struct stat st{};
      if (::lstat(e->path().c_str(), &st) != 0) continue;
      if (S_ISBLK(st.st_mode)) {
        ::unlink(e->path().c_str());
      } else if (S_ISDIR(st.st_mode)) {
        ::rmdir(e->path().c_str());
      }
    }
    ::rmdir(folder.c_str());
  }
  if (!ec) waitForRelease(roots, held.name, 50);
  return base::ok();
}

Result<std::string> linuxprep::mountPart(const Ctx& ctx, const LinuxRoots& roots, HeldDisk& held,
                                         const std::string& part, const std::string& type, const std::string& sub) {
  for (const Mounted& m : mountsOf(roots, held.name)) {
    if (m.node != part) continue;
    // A desktop's read-write mount of the partition itself is used as it is.
    if (!m.ours && m.whole && !m.readOnly) return m.point;
    if (auto r = unmount(roots, m.point, false); !r) return base::fail(r.error());
  }
  auto node = checkedNode(roots, held, part);
  if (!node) return base::fail(node.error());
  if (auto r = makeFolder(held); !r) return base::fail(r.error());
  const std::string dir = held.folder + "/" + sub;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::pathError("mkdir", dir, errno));
  const std::string shown = (fs::path(roots.dev) / part).string();

  // Kernel drivers first: they are faster and what a desktop uses.
  const char* options = type == "vfat" ? "utf8,shortname=mixed" : type == "exfat" ? "iocharset=utf8" : "";
  if (::mount(node->c_str(), dir.c_str(), type.c_str(), MS_NOSUID | MS_NODEV | MS_NOEXEC, options) == 0) {
    held.mounted.push_back(dir);
    return dir;
  }
  const int err = errno;
  if (err != ENODEV || (type != "vfat" && type != "exfat")) {
    return base::fail(fmt::format("mounting {} on {}: {}", shown, dir, base::errnoText(err)));
  }
  if (auto r = fuseMount(ctx, roots, *node, type, dir); !r) return base::fail(r.error());
  held.mounted.push_back(dir);
  if (type == "vfat") held.fuseFat.push_back(*node);
  return dir;
}

Result<mounts> linuxprep::wrenMounts(const Ctx& ctx, const LinuxRoots& roots, HeldDisk& held) {
  const Part* boot = nullptr;
  const Part* data = nullptr;
  std::string dataType;
  const auto parts = partitionsOf(roots, held.name);
  for (const Part& p : parts) {
    auto dev = openBlock(roots, p.name, O_RDONLY | O_NONBLOCK, p.devno);
    if (!dev) return base::fail(dev.error());
    Probe v = sysfs::probeDevice(dev->fd.get(), false, false);
    if (v.type.empty()) continue;
    // A preparation that stopped after emptying a root through the FUSE
    // driver leaves the label in the boot sector only.
    if (v.label.empty()) v.label = v.bootSectorLabel;
    if (equalFold(v.label, kBootLabel) && v.type == "vfat" && v.version == "FAT32") {
      boot = &p;
    } else if (equalFold(v.label, kDataLabel)) {
      data = &p;
      dataType = v.type;
    }
  }
  if (!boot || !data) {
    return base::fail(fmt::format("the {} and {} partitions were not found on {}", kBootLabel, kDataLabel, held.device));
  }
  if (boot->number != 1 || boot->start * 512 != 1048576) {
    return base::fail(fmt::format("unexpected layout: {} is partition {} at offset {}", kBootLabel, boot->number,
                                  boot->start * 512));
  }
  auto bootRoot = mountPart(ctx, roots, held, boot->name, "vfat", "boot");
  if (!bootRoot) return base::fail(bootRoot.error());
  auto dataRoot = mountPart(ctx, roots, held, data->name, dataType, "data");
  if (!dataRoot) return base::fail(dataRoot.error());
  return mounts{*bootRoot, *dataRoot};
}

Result<void> linuxprep::writeOut(const LinuxRoots& roots, const std::string& root) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::fail(base::pathError("open", root, errno));
  if (::syncfs(dir.get()) != 0) return base::fail(base::pathError("sync", root, errno));
  // A FUSE driver writes the folder's entries out on fsync; drivers that
  // do not offer it have nothing held back.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOSYS && errno != EROFS) {
    return base::fail(base::pathError("sync", root, errno));
  }
  // A FUSE driver writes through the partition's buffers: write them out
  // and drop them, so that what is read next comes from the stick. Only
  // the node of a mount this program made is opened: another FUSE file
  // system's source is just a name.
  const std::string ownFolder = std::string(kRunDir) + "/";
  for (const auto& m : sysfs::readMountInfo(fs::path(roots.proc) / "self" / "mountinfo")) {
    if (m.point != root) continue;
    if (!m.point.starts_with(ownFolder) || !m.source.starts_with(ownFolder)) break;
    auto dev = openPart(roots, m.source, O_RDONLY);
    if (!dev) return base::fail(dev.error());
    if (::fsync(dev->get()) != 0) return base::fail(base::pathError("sync", m.source, errno));
    if (::ioctl(dev->get(), BLKFLSBUF, 0) != 0) return base::fail(base::pathError("flush", m.source, errno));
    break;
  }
  return base::ok();
}

Result<void> linuxprep::restoreFatLabels(const Ctx& ctx, const LinuxRoots& roots, const HeldDisk& held) {
  for (const std::string& node : held.fuseFat) {
    Probe v;
    {
      auto dev = openPart(roots, node, O_RDONLY | O_NONBLOCK);
      if (!dev) return base::fail(dev.error());
      v = sysfs::probeDevice(dev->get(), false, false);
    }
    if (v.type != "vfat" || !v.label.empty() || v.bootSectorLabel.empty()) continue;
    const auto out = base::runProcess(ctx, "fatlabel", {node, v.bootSectorLabel});
    if (!out.ok()) {
      std::string text = lastLines(out.out + "\n" + out.err, 2);
      if (text.empty()) text = out.cause;
      return base::fail(fmt::format("fatlabel could not write the label of {}: {}", node, text));
    }
    auto dev = openPart(roots, node, O_RDONLY);
    if (!dev) return base::fail(dev.error());
    if (::fsync(dev->get()) != 0) return base::fail(base::pathError("sync", node, errno));
  }
  return base::ok();
}

bool linuxprep::kernelHas(const LinuxRoots& roots, const std::string& type) {
  if (const auto text = sysfs::readSmall(fs::path(roots.proc) / "filesystems")) {
    // "nodev\tsysfs", "\text4": the name follows the last tab.
    for (const auto line : base::split(*text, '\n')) {
      if (base::trimSpace(line.substr(line.rfind('\t') + 1)) == type) return true;
    }
  }
  // A module that mount() loads on demand.
  struct utsname u{};
  if (::uname(&u) != 0) return false;
  const fs::path dir = fs::path("/lib/modules") / u.release;
  for (const char* list : {"modules.dep", "modules.builtin"}) {
    const auto text = sysfs::readSmall(dir / list);
    if (text && text->find("/" + type + ".ko") != std::string::npos) return true;
  }
  return false;
}

Result<void> LinuxBackend::checkLargestFile(const std::string& path, std::int64_t size) {
  if (size < (std::int64_t{1} << 31) || kernelHas(roots_, "vfat")) return base::ok();
  return base::fail(fmt::format(kNoVfatForLargeFile, path, HumanSize(size)));
}

Result<mounts> LinuxBackend::locate(const Ctx& ctx, const Logf&, const Drive& drive) {
  std::lock_guard lock(mu_);
  if (auto r = take(drive); !r) return base::fail(r.error());
  auto m = locateHeld(ctx);
  if (!m) letGoLocked(ctx);
  return m;
}

Result<mounts> LinuxBackend::locateHeld(const Ctx& ctx) {
  HeldDisk& held = *held_;
  if (auto r = checkNoHolders(roots_, held.name); !r) return base::fail(r.error());
  if (auto r = clearLeftovers(roots_, held); !r) return base::fail(r.error());
  // Nothing else may use the disk: where none of its partitions is
  // mounted, the whole disk must open exclusively; else each partition that
  // is not mounted. (The driver of a desktop's FUSE mount of a partition
  // has that partition open; the mount is used as it is.)
  std::set<std::string> mountedParts;
  std::set<dev_t> skip;
  for (const Mounted& m : mountsOf(roots_, held.name)) {
    if (m.node.empty()) continue;
    mountedParts.insert(m.node);
    if (const auto devno = sysDevno(roots_, held.name, m.node)) skip.insert(*devno);
  }
  if (auto r = checkNotOpened(roots_, held, skip); !r) return base::fail(r.error());
  std::vector<std::string> check;
  if (mountedParts.empty()) {
    check.push_back(held.name);
  } else {
    for (const Part& p : partitionsOf(roots_, held.name)) {
      if (!mountedParts.contains(p.name)) check.push_back(p.name);
    }
  }
  for (const std::string& name : check) {
    if (auto excl = claimExclusive(roots_, held, name); !excl) return base::fail(excl.error());
  }
  return wrenMounts(ctx, roots_, held);
}

Result<void> LinuxBackend::flush(const Ctx&, const mounts& m) {
  for (const std::string& root : {m.Boot, m.Data}) {
    if (auto r = writeOut(roots_, root); !r) return base::fail(base::wrap("flushing the stick", r.error()));
  }
  return base::ok();
}

}  // namespace stick
