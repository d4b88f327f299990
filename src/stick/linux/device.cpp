// A raw device for the boot code. A disk is opened by the kernel's name for
// it, never through a /dev node that names another (see checked_open.h),
// and, while a preparation holds it, only as long as it is the held disk.
// It is read past the page cache: the read-back that
// proves the boot code must come from the stick, not from the cache that
// the writes just filled.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "stick/device.h"
#include "stick/linux/checked_open.h"
#include "stick/linux/preparation.h"
#include "stick/linux/refusals.h"

namespace stick {

struct Device::Handle {
  int fd = -1;
  int direct = -1;  // the same device opened for reads past the cache, when it allows that
  std::string path;
  bool block = false;
  ~Handle() {
    if (fd >= 0) ::close(fd);
    if (direct >= 0) ::close(direct);
  }
};

namespace {

constexpr std::size_t kAlign = 4096;

// Reads through the O_DIRECT descriptor into an aligned buffer. False when
// the request cannot go that way (an unaligned range, a refusal of the
// file system), so that the caller reads otherwise.
bool readDirect(int fd, std::span<std::uint8_t> buf, std::int64_t offset, Result<std::size_t>& out,
                const std::string& path) {
  if (fd < 0 || offset % 512 != 0 || buf.size() % 512 != 0) return false;
  void* raw = nullptr;
  if (::posix_memalign(&raw, kAlign, buf.size() ? buf.size() : 512) != 0) return false;
  std::unique_ptr<void, decltype(&std::free)> aligned(raw, &std::free);
  auto* p = static_cast<std::uint8_t*>(raw);
  std::size_t done = 0;
  while (done < buf.size()) {
    const auto n = ::pread(fd, p + done, buf.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && done == 0) return false;
      out = base::fail(base::pathError("read", path, errno));
      return true;
    }
    if (n == 0) {
      out = base::fail("read " + path + ": unexpected end of file");
      return true;
    }
    done += static_cast<std::size_t>(n);
  }
  std::memcpy(buf.data(), p, buf.size());
  out = done;
  return true;
}

}  // namespace

Device::Device(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
Device::~Device() = default;

namespace {

// The kernel's name of the block device a path asks for: /dev/<name> (or a
// link into /dev) by that name, whatever node is there now; any other
// block node by its own numbers, which `want` then holds. Empty for a path
// that is no block device (an image file).
std::string blockNameOf(const LinuxRoots& roots, const std::string& path, std::optional<dev_t>& want) {
  namespace fs = std::filesystem;
  const fs::path lexical = fs::path(path).lexically_normal();
  if (lexical.parent_path() == "/dev" && linuxprep::blockDevno(roots, lexical.filename().string())) {
    return lexical.filename().string();
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (!ec && real.parent_path() == "/dev" && linuxprep::blockDevno(roots, real.filename().string())) {
    return real.filename().string();
  }
  want = st.st_rdev;
  return linuxprep::kernelName(roots, st.st_rdev);
}

// Opens a disk or partition through the checked opener. While a
// preparation holds the disk, it must be that very disk (numbers and
// sequence number): a stick swapped under the same name is not written.
Result<linuxprep::BlockFd> openChecked(const LinuxRoots& roots, const std::string& name, std::optional<dev_t> want,
                                       int flags) {
  const auto held = linuxprep::heldIdentity(name);
  if (held) want = held->devno;
  auto dev = linuxprep::openBlock(roots, name, flags, want);
  if (!dev || !held) return dev;
  auto seq = linuxprep::diskSeqOf(*dev);
  if (!seq) return base::fail(seq.error());
  if (std::to_string(*seq) != held->id) return base::fail(fmt::format(linuxprep::kNoDevice, dev->shown()));
  return dev;
}

}  // namespace

Result<std::unique_ptr<Device>> Device::open(const std::string& path) {
  auto h = std::make_unique<Handle>();
  h->path = path;
  const LinuxRoots roots;
  std::optional<dev_t> want;
  const std::string name = blockNameOf(roots, path, want);
  if (name.empty()) {
    h->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (h->fd < 0) return base::fail(base::pathError("open", path, errno));
    // A block device put in the file's place meanwhile is not opened so.
    struct stat st{};
    if (::fstat(h->fd, &st) != 0 || S_ISBLK(st.st_mode)) return base::fail(path + " changed while it was opened");
    h->direct = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    return std::unique_ptr<Device>(new Device(std::move(h)));
  }
  // A node of numbers the kernel has no device for.
  if (want && !linuxprep::blockDevno(roots, name)) return base::fail(fmt::format(linuxprep::kNoDevice, path));
  auto dev = openChecked(roots, name, want, O_RDWR);
  if (!dev) return base::fail(dev.error());
  h->block = true;
  h->fd = dev->fd.release();
  // The same device again, for reads past the cache.
  if (auto direct = openChecked(roots, name, dev->devno, O_RDONLY | O_DIRECT)) h->direct = direct->fd.release();
  return std::unique_ptr<Device>(new Device(std::move(h)));
}

Result<std::size_t> Device::ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  // A direct read first writes out what the cache holds of the range, then
  // reads the device itself.
  Result<std::size_t> direct = std::size_t{0};
  if (readDirect(h_->direct, buf, offset, direct, h_->path)) return direct;
  // Otherwise: write out and drop the cache, then read.
  if (::fsync(h_->fd) != 0) return base::fail(base::pathError("sync", h_->path, errno));
  if (h_->block) {
    if (::ioctl(h_->fd, BLKFLSBUF, 0) != 0) return base::fail(base::pathError("flush", h_->path, errno));
  } else {
    ::posix_fadvise(h_->fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  std::size_t done = 0;
  while (done < buf.size()) {
    const auto n = ::pread(h_->fd, buf.data() + done, buf.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::pathError("read", h_->path, errno));
    }
    if (n == 0) return base::fail("read " + h_->path + ": unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> Device::WriteAt(std::span<const std::uint8_t> buf, std::int64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const auto n = ::pwrite(h_->fd, buf.data() + done, buf.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::pathError("write", h_->path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> Device::flush() {
  if (::fsync(h_->fd) != 0) return base::fail(base::pathError("sync", h_->path, errno));
  // A block device keeps its own buffer cache beside the page cache.
  if (h_->block && ::ioctl(h_->fd, BLKFLSBUF, 0) != 0) return base::fail(base::pathError("flush", h_->path, errno));
  return base::ok();
}

}  // namespace stick
