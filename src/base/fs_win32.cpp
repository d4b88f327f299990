// The file-system layer on Windows: wide-character Win32 calls, handles that
// no child process inherits.
#include <windows.h>

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"
#include "base/win32.h"

namespace base {

namespace {

// Undoes the cast made in `open`. INVALID_HANDLE_VALUE is -1 as well, so `kInvalid` needs no
// translation.
HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// ReadFile and WriteFile take 32-bit lengths.
DWORD chunk(std::size_t n) { return static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)); }

OVERLAPPED at(std::int64_t offset) {
  OVERLAPPED ov{};
  // The position is split into two 32-bit halves: 5 GiB is 0x140000000, which gives Offset
  // 0x40000000 and OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return ov;
}

}  // namespace

Result<File> File::open(const std::string& path, Mode mode, unsigned /*perm*/, unsigned flags) {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case Mode::Read: break;
    case Mode::ReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    case Mode::Create: access = GENERIC_WRITE; disposition = CREATE_ALWAYS; break;
    // Append access without general write access makes the system put each write at the end of the
    // file, wherever the file pointer stands.
    case Mode::Append: access = FILE_APPEND_DATA | SYNCHRONIZE; disposition = OPEN_ALWAYS; break;
    case Mode::OpenOrCreate: access = GENERIC_READ | GENERIC_WRITE; disposition = OPEN_ALWAYS; break;
    case Mode::CreateExclusive: access = GENERIC_READ | GENERIC_WRITE; disposition = CREATE_NEW; break;
  }
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // Without this flag others can read and write the file while it is open, but not delete or
  // rename it.
  if (flags & kShareAll) share |= FILE_SHARE_DELETE;
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  // Unbuffered transfers must use sector-aligned offsets, lengths and buffers; the caller has to
  // see to that.
  if (flags & kUncached) attrs |= FILE_FLAG_NO_BUFFERING;
  if (flags & kSequential) attrs |= FILE_FLAG_SEQUENTIAL_SCAN;
  if (flags & kWriteThrough) attrs |= FILE_FLAG_WRITE_THROUGH;
  // No security attributes: the handle is not inheritable.
  HANDLE h = CreateFileW(toWide(path).c_str(), access, share, nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winPathError("open", path, GetLastError()));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The handle held so far is closed before it is overwritten, or it would stay open until the
    // process ends.
    if (handle_ != kInvalid) CloseHandle(handleOf(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = kInvalid;
  }
  return *this;
}

File::~File() {
  if (handle_ != kInvalid) CloseHandle(handleOf(handle_));
}

Result<std::size_t> File::read(std::span<std::uint8_t> buf) {
  DWORD n = 0;
  // One call moves at most 1 GiB because of `chunk`, so a larger buffer comes back partly filled
  // even in the middle of a file.
  if (!ReadFile(handleOf(handle_), buf.data(), chunk(buf.size()), &n, nullptr)) {
    const DWORD err = GetLastError();
    // A pipe whose writer has closed reports a broken pipe; for a reader that is the normal end of
    // the data.
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail(winPathError("read", path_, err));
  }
  return static_cast<std::size_t>(n);
}

Result<void> File::write(std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    DWORD n = 0;
    if (!WriteFile(handleOf(handle_), buf.data(), chunk(buf.size()), &n, nullptr)) {
      return fail(winPathError("write", path_, GetLastError()));
    }
    // A success that wrote nothing would loop forever, so it becomes a write fault.
    if (n == 0) return fail(winPathError("write", path_, ERROR_WRITE_FAULT));
    // Large buffers go out in pieces: 3 GiB takes at least three rounds.
    buf = buf.subspan(n);
  }
  return ok();
}

Result<std::size_t> File::readAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  // The structure only carries the position. The handle was not opened for overlapped work, so
  // ReadFile still returns after the transfer is done.
  OVERLAPPED ov = at(offset);
  DWORD n = 0;
  if (!ReadFile(handleOf(handle_), buf.data(), chunk(buf.size()), &n, &ov)) {
    const DWORD err = GetLastError();
    // With an explicit position, a read at or past the end fails with this code instead of
    // succeeding with 0 bytes; both come out as 0 here.
    if (err == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(winPathError("read", path_, err));
  }
  return static_cast<std::size_t>(n);
}

Result<void> File::writeAt(std::span<const std::uint8_t> buf, std::int64_t offset) {
  while (!buf.empty()) {
    // Built anew in each round, because `offset` has moved past the bytes already written.
    OVERLAPPED ov = at(offset);
    DWORD n = 0;
    if (!WriteFile(handleOf(handle_), buf.data(), chunk(buf.size()), &n, &ov)) {
      return fail(winPathError("write", path_, GetLastError()));
    }
    if (n == 0) return fail(winPathError("write", path_, ERROR_WRITE_FAULT));
    buf = buf.subspan(n);
    offset += n;
  }
  return ok();
}

Result<std::int64_t> File::seek(std::int64_t offset, Whence whence) {
  const DWORD w = whence == Whence::Begin ? FILE_BEGIN : whence == Whence::Current ? FILE_CURRENT : FILE_END;
  LARGE_INTEGER to, now;
  to.QuadPart = offset;
  // `to` is a signed distance from the chosen origin, and `now` receives the resulting absolute
  // position. A target before the start of the file is an error.
  if (!SetFilePointerEx(handleOf(handle_), to, &now, w)) return fail(winPathError("seek", path_, GetLastError()));
  return static_cast<std::int64_t>(now.QuadPart);
}

Result<void> File::truncate(std::int64_t length) {
  // SetEndOfFile cuts at the file pointer; the pointer comes back afterwards.
  LARGE_INTEGER zero{}, here, to;
  // Moving by zero from the current place changes nothing and yields the position to come back to.
  if (!SetFilePointerEx(handleOf(handle_), zero, &here, FILE_CURRENT)) {
    return fail(winPathError("truncate", path_, GetLastError()));
  }
  to.QuadPart = length;
  // The order matters: SetEndOfFile runs only when the move succeeded, or it would cut the file at
  // the old position.
  if (!SetFilePointerEx(handleOf(handle_), to, nullptr, FILE_BEGIN) || !SetEndOfFile(handleOf(handle_))) {
    return fail(winPathError("truncate", path_, GetLastError()));
  }
  // `here` may now lie past the new end, which Windows allows. An error at this point comes after
  // the length has already changed.
  if (!SetFilePointerEx(handleOf(handle_), here, nullptr, FILE_BEGIN)) {
    return fail(winPathError("truncate", path_, GetLastError()));
  }
  return ok();
}

Result<std::int64_t> File::size() const {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(handleOf(handle_), &n)) return fail(winPathError("stat", path_, GetLastError()));
  return static_cast<std::int64_t>(n.QuadPart);
}

Result<void> File::sync() {
  // FlushFileBuffers needs a handle with write access, so a file opened with Mode::Read gets an
  // error here.
  if (!FlushFileBuffers(handleOf(handle_))) return fail(winPathError("sync", path_, GetLastError()));
  return ok();
}

// The cache manager writes a file out on its own; the write-out at the end
// (FlushFileBuffers) waits for the rest.
Result<void> File::writeOut(std::int64_t, std::int64_t) { return ok(); }
Result<void> File::startWriteOut(std::int64_t, std::int64_t) { return ok(); }

Result<void> File::close() {
  if (handle_ == kInvalid) return ok();
  HANDLE h = handleOf(handle_);
  // Cleared before the close, so that neither the destructor nor a second `close` uses the handle
  // value again.
  handle_ = kInvalid;
  if (!CloseHandle(h)) return fail(winPathError("close", path_, GetLastError()));
  return ok();
}

Result<void> makeDir(const std::string& dir, unsigned /*perm*/) {
  const auto wide = toWide(dir);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return ok();
  // Saved at once, because GetFileAttributesW below may overwrite the last error and the message
  // has to give the reason of the failed creation.
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) return ok();
  // A drive root ("E:\") cannot be created but exists.
  if (err == ERROR_ACCESS_DENIED) {
    const DWORD a = GetFileAttributesW(wide.c_str());
    // Access denied counts as success only when a directory is really there; otherwise the first
    // error is reported.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return ok();
  }
  return fail(winPathError("mkdir", dir, err));
}

Result<void> replaceFile(const std::string& from, const std::string& to) {
  // Copying is not among the flags, so a move to another volume fails instead of turning into a
  // slow copy and delete.
  if (!MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename " + from + " " + to + ": " + winErrorText(GetLastError()));
  }
  return ok();
}

Result<void> removeFile(const std::string& path) {
  // A file with the read-only attribute is refused here; `removeAll` clears that attribute first.
  if (!DeleteFileW(toWide(path).c_str())) return fail(winPathError("remove", path, GetLastError()));
  return ok();
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // On success `n` is the length without the closing zero, at most MAX_PATH + 1. A larger value is
  // the size needed, and the buffer then holds no path.
  if (n == 0 || n > MAX_PATH + 1) return ".";
  // wchar_t is 16 bits wide on Windows, so the buffer can be viewed as UTF-16 without a copy.
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
}

std::string userHomeDir() { return getEnv("USERPROFILE").value_or(""); }

Result<std::string> userCacheDir() {
  auto local = getEnv("LocalAppData");
  // An empty value counts as unset, so no caller builds a path from nothing.
  if (!local || local->empty()) return fail("%LocalAppData% is not defined");
  return *local;
}

void removeAll(const std::filesystem::path& path, std::error_code& ec) {
  namespace fs = std::filesystem;
  const auto writable = [](const fs::path& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // look read-only.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) {
      // Only the read-only bit is cleared, and the others are kept. A failure is ignored, since
      // the removal below then reports the file.
      SetFileAttributesW(p.c_str(), a & ~DWORD{FILE_ATTRIBUTE_READONLY});
    }
  };
  // The walk lists what is below `path` but not `path` itself, and it finds nothing when that is a
  // single file.
  writable(path);
  // The walk does not enter links to directories, so nothing outside the
  // tree loses its attribute.
  std::error_code walk;
  // `walk` is kept apart from `ec`: an error here only ends the clearing early, and the caller
  // hears the outcome of the removal.
  for (fs::recursive_directory_iterator it(path, walk), end; !walk && it != end; it.increment(walk)) {
    writable(it->path());
  }
  fs::remove_all(path, ec);
}

}  // namespace base
