// The file-system layer on POSIX.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/text.h"

namespace base {

namespace {

// `handle_` is wide enough for a Windows HANDLE; here it holds a plain int, which the cast gives
// back unchanged.
int fdOf(std::intptr_t h) { return static_cast<int>(h); }

}  // namespace

Result<File> File::open(const std::string& path, Mode mode, unsigned perm, unsigned flags) {
  int oflags = 0;
  switch (mode) {
    case Mode::Read: oflags = O_RDONLY; break;
    case Mode::ReadWrite: oflags = O_RDWR; break;
    case Mode::Create: oflags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::Append: oflags = O_WRONLY | O_CREAT | O_APPEND; break;
    case Mode::OpenOrCreate: oflags = O_RDWR | O_CREAT; break;
    // With O_EXCL the system itself refuses an existing name, even a dangling link.
    // `createTempFile` relies on this.
    case Mode::CreateExclusive: oflags = O_RDWR | O_CREAT | O_EXCL; break;
  }
  // Direct transfers usually need the buffer address, length and file offset aligned to the
  // device's block size; the caller has to see to that.
  if (flags & kUncached) oflags |= O_DIRECT;
  if (flags & kWriteThrough) oflags |= O_DSYNC;
  int fd;
  do {
    // O_CLOEXEC closes the descriptor in programs started with exec. `perm` counts only when a
    // file is created, and the process's umask still takes bits away.
    fd = ::open(path.c_str(), oflags | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(pathError("open", path, errno));
  // A length of 0 means up to the end of the file. This is only a hint, so its result is dropped
  // and the open still succeeds.
  if (flags & kSequential) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return File(fd, path);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The target's old file is closed first, since its descriptor is overwritten next and would
    // leak. Any error of that close is lost; call `close` beforehand to see it.
    if (handle_ != kInvalid) ::close(fdOf(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = kInvalid;
  }
  return *this;
}

File::~File() {
  if (handle_ != kInvalid) ::close(fdOf(handle_));
}

Result<std::size_t> File::read(std::span<std::uint8_t> buf) {
  for (;;) {
    const auto n = ::read(fdOf(handle_), buf.data(), buf.size());
    // The count may be smaller than the buffer, so a caller that needs it full has to loop. Only 0
    // marks the end.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(pathError("read", path_, errno));
  }
}

Result<void> File::write(std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    const auto n = ::write(fdOf(handle_), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path_, errno));
    }
    // Dropping the accepted bytes makes the loop send the rest; after an error, earlier parts may
    // already be in the file.
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::size_t> File::readAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  for (;;) {
    const auto n = ::pread(fdOf(handle_), buf.data(), buf.size(), offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(pathError("read", path_, errno));
  }
}

Result<void> File::writeAt(std::span<const std::uint8_t> buf, std::int64_t offset) {
  while (!buf.empty()) {
    const auto n = ::pwrite(fdOf(handle_), buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path_, errno));
    }
    // No progress without an error would repeat forever, so it is reported as an I/O error.
    if (n == 0) return fail(pathError("write", path_, EIO));
    buf = buf.subspan(static_cast<std::size_t>(n));
    // The offset moves with the buffer: if 60 of 100 bytes at 4096 are taken, the other 40 go to
    // 4156.
    offset += n;
  }
  return ok();
}

Result<std::int64_t> File::seek(std::int64_t offset, Whence whence) {
  const int w = whence == Whence::Begin ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
  const auto r = ::lseek(fdOf(handle_), offset, w);
  if (r < 0) return fail(pathError("seek", path_, errno));
  return static_cast<std::int64_t>(r);
}

Result<void> File::truncate(std::int64_t length) {
  // A length beyond the current end makes the file longer, and the added part reads as zeros. The
  // file position stays where it was.
  if (::ftruncate(fdOf(handle_), length) != 0) return fail(pathError("truncate", path_, errno));
  return ok();
}

Result<std::int64_t> File::size() const {
  struct stat st;
  if (::fstat(fdOf(handle_), &st) != 0) return fail(pathError("stat", path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<void> File::sync() {
  if (::fsync(fdOf(handle_)) != 0) return fail(pathError("sync", path_, errno));
  return ok();
}

namespace {

Result<void> syncRange(int fd, const std::string& path, std::int64_t offset, std::int64_t length, unsigned how) {
  // The system call takes a length of 0 as "to the end of the file", so an empty range must stop
  // here or it would write out far more than asked.
  if (length <= 0) return ok();
  while (::sync_file_range(fd, offset, length, how) != 0) {
    if (errno == EINTR) continue;
    // Not a regular file, or a file system without the call: the write-out
    // at the end does it all.
    if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS) return ok();
    return fail(pathError("sync", path, errno));
  }
  return ok();
}

}  // namespace

Result<void> File::writeOut(std::int64_t offset, std::int64_t length) {
  // The first wait lets writes already under way finish, so that pages changed since then are
  // written again; the second waits for the writes started here. File metadata is not covered, so
  // `sync` is still needed for that.
  return syncRange(fdOf(handle_), path_, offset, length,
                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

Result<void> File::startWriteOut(std::int64_t offset, std::int64_t length) {
  // With no wait flags a later write error does not show here; it is left to a following
  // `writeOut` or `sync`.
  return syncRange(fdOf(handle_), path_, offset, length, SYNC_FILE_RANGE_WRITE);
}

Result<void> File::close() {
  if (handle_ == kInvalid) return ok();
  const int fd = fdOf(handle_);
  // Linux frees the descriptor even when close reports an error. Another thread may get the same
  // number at once, so it must not be closed a second time.
  handle_ = kInvalid;
  if (::close(fd) != 0) return fail(pathError("close", path_, errno));
  return ok();
}

Result<void> makeDir(const std::string& dir, unsigned perm) {
  // `errno` is looked at only after mkdir has failed, as a success does not reset it.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(perm)) == 0 || errno == EEXIST) return ok();
  return fail(pathError("mkdir", dir, errno));
}

Result<void> replaceFile(const std::string& from, const std::string& to) {
  // The swap is atomic: others see either the old file or the new one. Both names must be on the
  // same file system, otherwise rename fails.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail("rename " + from + " " + to + ": " + errnoText(errno));
  }
  return ok();
}

Result<void> removeFile(const std::string& path) {
  // For a symbolic link this removes the link and not its target.
  if (::unlink(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  return ok();
}

std::string tempDir() {
  // A relative value would depend on the current directory, so it is ignored. The test for empty
  // has to come before `front`.
  if (auto t = getEnv("TMPDIR"); t && !t->empty() && t->front() == '/') return *t;
  return "/tmp";
}

std::string userHomeDir() { return getEnv("HOME").value_or(""); }

Result<std::string> userCacheDir() {
  // The XDG convention: an absolute $XDG_CACHE_HOME, else ~/.cache.
  if (auto xdg = getEnv("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  auto home = getEnv("HOME");
  // There is no fallback folder here, unlike in `tempDir`: without a home the caller gets an
  // error.
  if (!home || home->empty()) return fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return fromPath(u8path(*home) / ".cache");
}

// Deleting on POSIX depends on the directory's permissions and not on the file's, so read-only
// files need no extra step.
void removeAll(const std::filesystem::path& path, std::error_code& ec) { std::filesystem::remove_all(path, ec); }

}  // namespace base
