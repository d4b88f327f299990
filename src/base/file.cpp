/*
 * Wraps one C runtime file descriptor as a byte source and sink that closes itself. `open` turns a
 * mode into flags and hands out a File that owns the descriptor; `read` and `write` then work at
 * the descriptor's own position, so each call continues where the last one ended. A descriptor of
 * -1 marks a File that owns nothing, the state a move or `close` leaves behind. Failed system
 * calls go through `pathError`, and `readWholeFile` is a loop over `open` and `read`.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#if defined(_WIN32)
#include <io.h>

#include "base/text.h"
#endif

namespace base {

Error pathError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(text));
}

Result<File> File::open(const std::string& path, Mode mode) {
  int flags = 0;
  switch (mode) {
    case Mode::Read: flags = O_RDONLY; break;
    case Mode::ReadWrite: flags = O_RDWR; break;
    case Mode::Create: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::Append: flags = O_WRONLY | O_CREAT | O_APPEND; break;
  }
#if defined(_WIN32)
  const auto wide = utf8ToUtf16(path);
  // O_BINARY stops the runtime from translating line ends, so byte counts and contents stay exact.
  const int fd = ::_wopen(reinterpret_cast<const wchar_t*>(wide.c_str()), flags | O_BINARY, 0666);
#else
  int fd;
  // A signal can interrupt the call before anything is opened, so EINTR means try again.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
#endif
  if (fd < 0) return fail(pathError("open", path, errno));
  return File(fd, path);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    // The source must let go of the descriptor, or both destructors would close it.
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::read(std::span<std::uint8_t> buf) {
  for (;;) {
#if defined(_WIN32)
    const auto n = ::_read(fd_, buf.data(), static_cast<unsigned>(buf.size()));
#else
    const auto n = ::read(fd_, buf.data(), buf.size());
#endif
    // A short count is a success; 0 for a non-empty buffer means the end of the file.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(pathError("read", path_, errno));
  }
}

Result<void> File::write(std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
#if defined(_WIN32)
    const auto n = ::_write(fd_, buf.data(), static_cast<unsigned>(buf.size()));
#else
    const auto n = ::write(fd_, buf.data(), buf.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path_, errno));
    }
    // The system may accept only part: of 100 bytes with 60 taken, the next round passes the last
    // 40.
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::int64_t> File::size() const {
#if defined(_WIN32)
  struct _stat64 st;
  if (::_fstat64(fd_, &st) != 0) return fail(pathError("stat", path_, errno));
#else
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(pathError("stat", path_, errno));
#endif
  return static_cast<std::int64_t>(st.st_size);
}

Result<void> File::sync() {
#if defined(_WIN32)
  if (::_commit(fd_) != 0) return fail(pathError("sync", path_, errno));
#else
  if (::fsync(fd_) != 0) return fail(pathError("sync", path_, errno));
#endif
  return ok();
}

Result<void> File::close() {
  if (fd_ < 0) return ok();
  const int fd = fd_;
  // Forgotten before the close, so that the destructor does not close the same number again after
  // a failure.
  fd_ = -1;
  if (::close(fd) != 0) return fail(pathError("close", path_, errno));
  return ok();
}

Result<std::vector<std::uint8_t>> readWholeFile(const std::string& path) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return fail(f.error());
  std::vector<std::uint8_t> data;
  std::uint8_t chunk[65536];
  for (;;) {
    auto n = f->read(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    data.insert(data.end(), chunk, chunk + *n);
  }
  return data;
}

}  // namespace base
