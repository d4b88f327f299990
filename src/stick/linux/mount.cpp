// Reaching the stick's partitions: finding them by label, checking the
// layout the boot code needs, mounting them in a private folder (the FUSE
// drivers where the kernel has no vfat or exfat) and writing them out.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "stick/drives.h"
#include "stick/linux/preparation.h"
#include "stick/linux/sysfs.h"
#include "stick/powershell.h"

namespace stick {

namespace fs = std::filesystem;
using namespace linuxprep;

namespace {

using Probe = sysfs::BlkidProbe;

Probe probe(const std::string& node) { return sysfs::probeDevice(node, false, false); }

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

// The private folder of this preparation: /run/wren-usb, root's alone,
// then a fresh folder of its own in it.
Result<void> makeFolder(HeldDisk& held) {
  if (!held.folder.empty()) return base::ok();
  if (::mkdir(kRunDir, 0700) != 0 && errno != EEXIST) return base::fail(base::pathError("mkdir", kRunDir, errno));
  struct stat st{};
  if (::lstat(kRunDir, &st) != 0) return base::fail(base::pathError("stat", kRunDir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return base::fail(fmt::format("{} is not a private folder of this program", kRunDir));
  }
  std::string tmpl = fmt::format("{}/{}-XXXXXX", kRunDir, held.name);
  if (!::mkdtemp(tmpl.data())) return base::fail(base::pathError("mkdtemp", tmpl, errno));
  held.folder = tmpl;
  return base::ok();
}

Result<void> fuseMount(const Ctx& ctx, const LinuxRoots& roots, const std::string& node, const std::string& type,
                       const std::string& dir) {
  std::string program;
  std::vector<std::string> args;
  if (type == "vfat") {
    // fsname puts the device into the mount table, where the listing and
    // the write-out find it.
    // big_writes halves the time of a large file.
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
  for (const auto& m : sysfs::readMountInfo(fs::path(roots.proc) / "self" / "mountinfo")) {
    const std::string node = sysfs::nodeOfMount(inv, roots, m);
    const auto it = inv.byName.find(node);
    if (node.empty() || it == inv.byName.end() || it->second.disk != disk) continue;
    out.push_back(Mounted{m.point, node, hasOption(m.options, "ro"), m.root == "/"});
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

Result<std::string> linuxprep::mountPart(const Ctx& ctx, const LinuxRoots& roots, HeldDisk& held,
                                         const std::string& part, const std::string& type, const std::string& sub) {
  for (const Mounted& m : mountsOf(roots, held.name)) {
    if (m.node != part) continue;
    if (m.whole && !m.readOnly) return m.point;
    if (auto r = unmount(roots, m.point, false); !r) {
      return base::fail(r.error());
    }
  }
  if (auto r = makeFolder(held); !r) return base::fail(r.error());
  const std::string dir = held.folder + "/" + sub;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::pathError("mkdir", dir, errno));
  const std::string node = (fs::path(roots.dev) / part).string();

  // Kernel drivers first: they are faster and what a desktop uses.
  const char* options = type == "vfat" ? "utf8,shortname=mixed" : type == "exfat" ? "iocharset=utf8" : "";
  if (::mount(node.c_str(), dir.c_str(), type.c_str(), MS_NOSUID | MS_NODEV | MS_NOEXEC, options) == 0) {
    held.mounted.push_back(dir);
    return dir;
  }
  const int err = errno;
  if (err != ENODEV || (type != "vfat" && type != "exfat")) {
    return base::fail(fmt::format("mounting {} on {}: {}", node, dir, base::errnoText(err)));
  }
  if (auto r = fuseMount(ctx, roots, node, type, dir); !r) return base::fail(r.error());
  held.mounted.push_back(dir);
  if (type == "vfat") held.fuseFat.push_back(node);
  return dir;
}

Result<mounts> linuxprep::wrenMounts(const Ctx& ctx, const LinuxRoots& roots, HeldDisk& held) {
  const Part* boot = nullptr;
  const Part* data = nullptr;
  std::string dataType;
  const auto parts = partitionsOf(roots, held.name);
  for (const Part& p : parts) {
    Probe v = probe((fs::path(roots.dev) / p.name).string());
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
  // and drop them, so that what is read next comes from the stick.
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return base::fail(base::pathError("stat", root, errno));
  const auto inv = sysfs::takeInventory(fs::path(roots.sys) / "block");
  for (const auto& m : sysfs::readMountInfo(fs::path(roots.proc) / "self" / "mountinfo")) {
    if (m.point != root) continue;
    const std::string node = sysfs::nodeOfMount(inv, roots, m);
    if (node.empty()) break;
    const std::string path = (fs::path(roots.dev) / node).string();
    Fd dev(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!dev) return base::fail(base::pathError("open", path, errno));
    if (::fsync(dev.get()) != 0) return base::fail(base::pathError("sync", path, errno));
    if (::ioctl(dev.get(), BLKFLSBUF, 0) != 0) return base::fail(base::pathError("flush", path, errno));
    break;
  }
  return base::ok();
}

Result<void> linuxprep::restoreFatLabels(const Ctx& ctx, const LinuxRoots&, const HeldDisk& held) {
  for (const std::string& node : held.fuseFat) {
    const Probe v = probe(node);
    if (v.type != "vfat" || !v.label.empty() || v.bootSectorLabel.empty()) continue;
    const auto out = base::runProcess(ctx, "fatlabel", {node, v.bootSectorLabel});
    if (!out.ok()) {
      std::string text = lastLines(out.out + "\n" + out.err, 2);
      if (text.empty()) text = out.cause;
      return base::fail(fmt::format("fatlabel could not write the label of {}: {}", node, text));
    }
    Fd dev(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    if (!dev || ::fsync(dev.get()) != 0) return base::fail(base::pathError("sync", node, errno));
  }
  return base::ok();
}

Result<mounts> LinuxBackend::locate(const Ctx& ctx, const Logf&, const Drive& drive) {
  std::lock_guard lock(mu_);
  if (auto r = take(drive); !r) return base::fail(r.error());
  auto m = wrenMounts(ctx, roots_, *held_);
  if (!m) release();
  return m;
}

Result<void> LinuxBackend::flush(const Ctx&, const mounts& m) {
  for (const std::string& root : {m.Boot, m.Data}) {
    if (auto r = writeOut(roots_, root); !r) return base::fail(base::wrap("flushing the stick", r.error()));
  }
  return base::ok();
}

}  // namespace stick
