/*
 * Opens a disk or partition by its kernel name and proves that the descriptor is that device.
 * openBlock reads the device number from sysfs, uses the node under the dev root if it already
 * carries that number, and otherwise makes a temporary node in the program's run folder.
 * checkOpened then compares the open descriptor with a fresh sysfs reading. A caller that already
 * knows the number passes it as `want`, so a name that has moved to another device is refused.
 */
#include "stick/linux/checked_open.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "stick/linux/preparation.h"
#include "stick/linux/refusals.h"
#include "stick/linux/sysfs.h"

#ifndef BLKGETDISKSEQ
// Kernel headers from before this request lack the macro. A kernel without it fails the ioctl at
// run time, which diskSeqOf reports as an error.
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

namespace stick::linuxprep {

namespace fs = std::filesystem;

// Closes the descriptor held so far before taking over the other's. Without the self check, reset
// would close the very descriptor being moved.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The %c catches trailing text: "8:1" converts two fields and is accepted, "8:1x" converts three
// and is refused, as is an empty attribute.
std::optional<dev_t> devnoAttr(const fs::path& file) {
  unsigned maj = 0, min = 0;
  char end = 0;
  if (std::sscanf(sysfs::attr(file).c_str(), "%u:%u%c", &maj, &min, &end) != 2) return std::nullopt;
  return makedev(maj, min);
}

// The name becomes one component of sysfs and node paths, so it must not climb out of its folder
// or be cut short at a NUL.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string shownName(std::string_view name) { return "/dev/" + std::string(name); }

// Opens the device through a node made from its numbers in a fresh folder
// of our own, which is removed again before returning.
// `err` is the errno of what failed (EPERM where only root could go on).
Result<Fd> openPrivate(std::string_view name, dev_t devno, int flags, int& err) {
  // The errno chosen here steers openBlock: EPERM leads to its refusal messages, EIO to a plain
  // open error.
  if (auto r = ensureRunDir(); !r) {
    err = ::geteuid() == 0 ? EIO : EPERM;
    return base::fail(r.error());
  }
  // mkdtemp replaces the X's in place, so `folder` holds the real path afterwards.
  std::string folder = fmt::format("{}/node-XXXXXX", kRunDir);
  if (!::mkdtemp(folder.data())) {
    err = errno;
    return base::fail(base::pathError("mkdtemp", folder, err));
  }
  const std::string node = folder + "/" + std::string(name);
  Fd fd;
  err = 0;
  if (::mknod(node.c_str(), S_IFBLK | 0600, devno) != 0) {
    err = errno;
  } else {
    fd = Fd(::open(node.c_str(), flags | O_CLOEXEC));
    // Saved at once, since the unlink and rmdir below may overwrite errno. Removing the node does
    // not affect a descriptor already open.
    if (!fd) err = errno;
    ::unlink(node.c_str());
  }
  ::rmdir(folder.c_str());
  if (!fd) return base::fail(fmt::format("{}: {}", node, base::errnoText(err)));
  return fd;
}

}  // namespace

std::string devnoText(dev_t devno) { return fmt::format("{}:{}", major(devno), minor(devno)); }

std::optional<dev_t> blockDevno(const LinuxRoots& roots, std::string_view name) {
  if (!plainName(name)) return std::nullopt;
  const fs::path sys(roots.sys);
  // Every disk and partition has its entry in class/block; trees without
  // it (older layouts, test trees) have disks in block/ and partitions in
  // their disk's folder.
  if (auto d = devnoAttr(sys / "class" / "block" / name / "dev")) return d;
  if (auto d = devnoAttr(sys / "block" / name / "dev")) return d;
  std::error_code ec;
  for (fs::directory_iterator it(sys / "block", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string disk = it->path().filename().string();
    // For "sda1" the disk "sda" passes, while "sda" itself is skipped because it is no partition
    // of its own.
    if (!name.starts_with(disk) || name.size() == disk.size()) continue;
    const fs::path part = it->path() / name;
    if (!sysfs::present(part / "partition")) continue;
    if (auto d = devnoAttr(part / "dev")) return d;
  }
  return std::nullopt;
}

// The sysfs link for "8:1" resolves to the device's own folder, whose last component is the
// kernel's name for it. The result serves messages, so a failed lookup gives a text instead of an
// error.
std::string kernelName(const LinuxRoots& roots, dev_t devno) {
  std::error_code ec;
  const fs::path p = fs::canonical(fs::path(roots.sys) / "dev" / "block" / devnoText(devno), ec);
  return ec ? std::string("no device") : p.filename().string();
}

Result<void> checkOpened(const LinuxRoots& roots, int fd, std::string_view name, std::optional<dev_t> want) {
  const std::string shown = shownName(name);
  const auto devno = blockDevno(roots, name);
  if (!devno || (want && *devno != *want)) return base::fail(fmt::format(kNoDevice, shown));
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::fail(base::pathError("stat", shown, errno));
  if (!S_ISBLK(st.st_mode) || st.st_rdev != *devno) {
    // A descriptor that is no block device is reported as 0:0.
    const dev_t got = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    return base::fail(fmt::format(kStaleNode, shown, devnoText(got), kernelName(roots, got)));
  }
  return base::ok();
}

// `openErrno`, if given, receives the errno of a failed open and stays 0 on success and on
// refusals such as a missing device or a stale node.
Result<BlockFd> openBlock(const LinuxRoots& roots, std::string_view name, int flags, std::optional<dev_t> want,
                          int* openErrno) {
  int ignored = 0;
  int& failedOpen = openErrno ? *openErrno : ignored;
  failedOpen = 0;
  const std::string shown = shownName(name);
  const auto devno = blockDevno(roots, name);
  if (!devno || (want && *devno != *want)) return base::fail(fmt::format(kNoDevice, shown));

  BlockFd out;
  out.name = std::string(name);
  out.devno = *devno;
  // /dev/<name> only when it already is that device: a stale node is not
  // even opened (an open alone can lock a removable medium or claim the
  // device exclusively).
  const std::string node = (fs::path(roots.dev) / name).string();
  struct stat st{};
  const bool exists = ::stat(node.c_str(), &st) == 0;
  if (exists && S_ISBLK(st.st_mode) && st.st_rdev == *devno) {
    out.fd = Fd(::open(node.c_str(), flags | O_CLOEXEC));
    if (!out.fd) {
      const int err = errno;
      // If sysfs no longer gives the same number, the device went away during the open, and that
      // is reported instead of the bare errno.
      if ((err == ENXIO || err == ENODEV || err == ENOENT) && blockDevno(roots, name) != devno) {
        return base::fail(fmt::format(kNoDevice, shown));
      }
      // ENOENT means the node vanished after the stat; the private node below is tried instead.
      if (err != ENOENT) {
        failedOpen = err;
        return base::fail(base::pathError("open", shown, err));
      }
    }
  }
  if (!out.fd) {
    int err = 0;
    auto fd = openPrivate(name, *devno, flags, err);
    if (!fd) {
      // Without the rights to make or open a private node, the useful message is about the node
      // under the dev root: stale if a block node was found there, otherwise missing.
      if (err == EPERM || err == EACCES || err == EROFS) {
        if (exists && S_ISBLK(st.st_mode)) {
          return base::fail(fmt::format(kStaleNode, node, devnoText(st.st_rdev), kernelName(roots, st.st_rdev)));
        }
        return base::fail(fmt::format(kNoNode, shown, fd.error().text()));
      }
      if ((err == ENXIO || err == ENODEV) && blockDevno(roots, name) != devno) {
        return base::fail(fmt::format(kNoDevice, shown));
      }
      failedOpen = err;
      return base::fail(base::pathError("open", shown, err));
    }
    out.fd = std::move(*fd);
    out.viaPrivateNode = true;
  }
  // The descriptor itself, and the name still naming those numbers now
  // that it is open.
  if (auto r = checkOpened(roots, out.fd.get(), name, *devno); !r) return base::fail(r.error());
  return out;
}

Result<std::uint64_t> diskSeqOf(const BlockFd& dev) { return diskSeqOf(dev.fd.get(), dev.shown()); }

Result<std::uint64_t> diskSeqOf(int fd, std::string_view shown) {
  std::uint64_t seq = 0;
  if (::ioctl(fd, BLKGETDISKSEQ, &seq) != 0) {
    return base::fail(fmt::format("reading the disk sequence number of {}: {}", shown, base::errnoText(errno)));
  }
  return seq;
}

// Can be called repeatedly: an existing folder is accepted if it passes the same checks as a new
// one.
Result<void> ensureRunDir() {
  if (::mkdir(kRunDir, 0700) != 0 && errno != EEXIST) return base::fail(base::pathError("mkdir", kRunDir, errno));
  struct stat st{};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test.
  if (::lstat(kRunDir, &st) != 0) return base::fail(base::pathError("stat", kRunDir, errno));
  // Group and others may have no access at all: mode 0700 passes, while 0755 leaves 055 under the
  // mask and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::fail(fmt::format("{} is not a private folder of this program", kRunDir));
  }
  return base::ok();
}

}  // namespace stick::linuxprep
