// A raw device for the boot code. A block device is checked to be the one
// the kernel knows under the node's name (a stale node in /dev names
// another disk), and it is read past the page cache: the read-back that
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

Result<std::unique_ptr<Device>> Device::open(const std::string& path) {
  auto h = std::make_unique<Handle>();
  h->path = path;
  h->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (h->fd < 0) return base::fail(base::pathError("open", path, errno));
  struct stat st;
  if (::fstat(h->fd, &st) == 0) h->block = S_ISBLK(st.st_mode);
  if (h->block && path.starts_with("/dev/")) {
    // The kernel's name for the node's numbers must be the node's own.
    const LinuxRoots roots;
    std::error_code ec;
    const std::string name = std::filesystem::canonical(path, ec).filename().string();
    const std::string known = linuxprep::kernelName(roots, st.st_rdev);
    if (!ec && known != name) {
      return base::fail(fmt::format(linuxprep::kStaleNode, path, fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev)),
                                    known));
    }
  }
  h->direct = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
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
