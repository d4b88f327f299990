// An open file, closed when it goes out of scope. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace base {

class File : public Reader, public Writer {
 public:
  enum class Mode {
    Read,       // existing file, read only
    ReadWrite,  // existing file, read and write
    Create,     // create or truncate, write only
    Append,     // create if missing, write at the end
  };

  // Errors read "open <path>: <reason>".
  static Result<File> open(const std::string& path, Mode mode);

  File() = default;
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  Result<void> write(std::span<const std::uint8_t> buf) override;
  Result<std::int64_t> size() const;
  Result<void> sync();
  // Closes now and reports the close's error; the destructor closes silently.
  Result<void> close();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The whole content of a file. Errors read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::vector<std::uint8_t>> readWholeFile(const std::string& path);

// Errors of the file system in one shape: "<op> <path>: <reason>".
Error pathError(std::string_view op, const std::string& path, int err);

}  // namespace base
