#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "stick/device.h"

namespace stick {

struct Device::Handle {
  int fd = -1;
  std::string path;
  bool block = false;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

Device::Device(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
Device::~Device() = default;

Result<std::unique_ptr<Device>> Device::open(const std::string& path) {
  auto h = std::make_unique<Handle>();
  h->path = path;
  h->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (h->fd < 0) return base::fail(base::pathError("open", path, errno));
  struct stat st;
  if (::fstat(h->fd, &st) == 0) h->block = S_ISBLK(st.st_mode);
  return std::unique_ptr<Device>(new Device(std::move(h)));
}

Result<std::size_t> Device::ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) {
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
