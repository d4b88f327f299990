#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "stick/uncached.h"

namespace stick {

namespace {

class LinuxUncached : public UncachedFile {
 public:
  LinuxUncached(int fd, std::string path, bool direct) : fd_(fd), path_(std::move(path)), direct_(direct) {}
  ~LinuxUncached() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    for (;;) {
      const auto n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      // Some file systems (FUSE among them) accept O_DIRECT at open time and
      // refuse the reads; others refuse a buffer or length they cannot
      // align. Read on normally, after dropping the file's cached pages.
      if (errno == EINVAL && direct_) {
        direct_ = false;
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) < 0) {
          return base::fail(base::pathError("read", path_, errno));
        }
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
        continue;
      }
      return base::fail(base::pathError("read", path_, errno));
    }
  }

  Result<void> close() override {
    if (fd_ < 0) return base::ok();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::fail(base::pathError("close", path_, errno));
    return base::ok();
  }

 private:
  int fd_;
  std::string path_;
  bool direct_;
};

int openRetry(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<std::unique_ptr<UncachedFile>> openUncached(const std::string& path) {
  int fd = openRetry(path, O_RDONLY | O_DIRECT);
  if (fd >= 0) return std::make_unique<LinuxUncached>(fd, path, true);
  if (errno != EINVAL) return base::fail(base::pathError("open", path, errno));
  // The file system refuses direct I/O (tmpfs on older kernels, some FUSE
  // file systems): drop what the cache holds of the file, then read it
  // normally, so the bytes still come from the device.
  fd = openRetry(path, O_RDONLY);
  if (fd < 0) return base::fail(base::pathError("open", path, errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  return std::make_unique<LinuxUncached>(fd, path, false);
}

}  // namespace stick
