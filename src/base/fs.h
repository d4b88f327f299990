// The one place for file-system calls: an open file (closed when it goes out
// of scope) and the few operations on paths the program needs. Paths are
// UTF-8 everywhere; fs_linux.cpp and fs_win32.cpp turn them into the
// system's own form. Every error reads "<op> <path>: <reason>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace base {

class File : public Reader, public Writer {
 public:
  enum class Mode {
    Read,             // existing file, read only
    ReadWrite,        // existing file, read and write
    Create,           // create or truncate, write only
    Append,           // create if missing, write at the end
    OpenOrCreate,     // read and write, created when missing, never truncated
    CreateExclusive,  // read and write, a new file; fails when the name exists
  };

  // How the file is opened beyond its mode; may be combined.
  enum Flags : unsigned {
    kNone = 0,
    kUncached = 1u << 0,      // past the system's cache (O_DIRECT, FILE_FLAG_NO_BUFFERING)
    kSequential = 1u << 1,    // read front to back (read-ahead hint)
    kWriteThrough = 1u << 2,  // each write reaches the device before it returns
    kShareAll = 1u << 3,      // Windows: others may read, write and delete meanwhile
  };

  // `perm` is the permission of a file that is created (POSIX only).
  static Result<File> open(const std::string& path, Mode mode, unsigned perm = 0666, unsigned flags = kNone);

  File() = default;
  File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = kInvalid; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  Result<void> write(std::span<const std::uint8_t> buf) override;
  // Positioned transfers; they leave the file position alone on POSIX and
  // may move it on Windows, so a file is used either one way or the other.
  Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::int64_t offset);
  Result<void> writeAt(std::span<const std::uint8_t> buf, std::int64_t offset);

  enum class Whence { Begin, Current, End };
  // The new position from the start of the file.
  Result<std::int64_t> seek(std::int64_t offset, Whence whence = Whence::Begin);
  Result<void> truncate(std::int64_t length);
  Result<std::int64_t> size() const;
  Result<void> sync();
  // Writes the cached bytes of [offset, offset + length) out to the device
  // and returns once they are there: a write-behind for a part of a file,
  // where `sync` takes the whole file and its metadata. Linux only
  // (sync_file_range); elsewhere it does nothing. A file system without the
  // call is not an error.
  Result<void> writeOut(std::int64_t offset, std::int64_t length);
  // Starts writing those bytes out and returns without waiting for them.
  Result<void> startWriteOut(std::int64_t offset, std::int64_t length);
  // Closes now and reports the close's error; the destructor closes silently.
  Result<void> close();

  bool isOpen() const { return handle_ != kInvalid; }
  // The file descriptor on POSIX, the HANDLE on Windows.
  std::intptr_t nativeHandle() const { return handle_; }
  const std::string& path() const { return path_; }

 private:
  static constexpr std::intptr_t kInvalid = -1;
  File(std::intptr_t h, std::string path) : handle_(h), path_(std::move(path)) {}
  std::intptr_t handle_ = kInvalid;
  std::string path_;
};

// The whole content of a file. Errors read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::vector<std::uint8_t>> readWholeFile(const std::string& path);

// Creates a directory and every missing parent (POSIX permission bits
// `perm`); directories that exist are fine.
Result<void> makeDirs(const std::string& dir, unsigned perm = 0755);
// Creates one directory whose parent exists. Any existing entry of that
// name is fine here; what is not a directory shows at the next step.
Result<void> makeDir(const std::string& dir, unsigned perm = 0755);

// Renames `from` to `to`, replacing a file of that name, and on Windows
// waits until the rename is on the disk. Errors read
// "rename <from> <to>: <reason>".
Result<void> replaceFile(const std::string& from, const std::string& to);

// Removes a file (not a directory). Errors read "remove <path>: <reason>".
Result<void> removeFile(const std::string& path);

// Removes a file or a directory with everything in it, the way
// std::filesystem::remove_all does, read-only files included (Windows
// refuses to delete those; many sticks carry some).
void removeAll(const std::filesystem::path& path, std::error_code& ec);

// Creates a new, empty file in the system's temporary folder, named after
// `pattern` with its one '*' replaced by random characters
// ("wren-diskpart-*.txt"), opened for reading and writing.
Result<File> createTempFile(std::string_view pattern);

// The system's temporary folder ($TMPDIR or /tmp; GetTempPathW).
std::string tempDir();

// The user's home folder ($HOME; %USERPROFILE%), or empty when unset.
std::string userHomeDir();

// The user's cache folder: $XDG_CACHE_HOME or ~/.cache on Linux,
// %LocalAppData% on Windows.
Result<std::string> userCacheDir();

struct DirEntry {
  std::string name;
  bool isDir = false;   // a directory, not a link to one
  bool isLink = false;  // a symbolic link or junction
};
// The entries of a directory without "." and "..", in the system's order.
// Errors read "open <dir>: <reason>".
Result<std::vector<DirEntry>> listDir(const std::string& dir);

// UTF-8 text to and from std::filesystem paths: the one conversion, so that
// no path is ever read in a legacy code page.
std::filesystem::path u8path(std::string_view utf8);
std::string fromPath(const std::filesystem::path& p);

// Errors of the file system in one shape: "<op> <path>: <reason>".
Error pathError(std::string_view op, const std::string& path, int err);

}  // namespace base
