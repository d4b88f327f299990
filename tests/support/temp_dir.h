// A temporary directory removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Paths are UTF-8.
  std::string str() const;
  // Path of a name inside the directory, with the system's separators.
  std::string file(std::string_view name) const;
  // Writes a file inside the directory (parents created) and returns its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The system's text for a file that does not exist: the C library's on
// POSIX, the system's own message on Windows.
std::string notFoundText();
// The system's text for an error: the C library's for `posixErrno` on
// POSIX; on Windows the system's message for `windowsCode`, as FormatMessage
// gives it or (`asErrorCode`) as std::error_code does.
std::string systemText(int posixErrno, unsigned long windowsCode, bool asErrorCode = false);
// Windows' codes for systemText, usable where <windows.h> is not included.
inline constexpr unsigned long kWinFileNotFound = 2;   // ERROR_FILE_NOT_FOUND
inline constexpr unsigned long kWinPathNotFound = 3;   // ERROR_PATH_NOT_FOUND
inline constexpr unsigned long kWinAccessDenied = 5;   // ERROR_ACCESS_DENIED

// Paths are UTF-8.
std::string readFile(const std::string& path);
// The lines of a file (a last line feed ends the last line).
std::vector<std::string> readLines(const std::string& path);
void writeFile(const std::string& path, std::string_view content);

// Runs a shell command line; returns its exit status (-1 when it could not
// run). Output goes to the test's own output. Under Wine the command line
// runs in the host's /bin/sh (with the Windows paths in it turned into the
// host's), so tests there use the same Linux tools.
int shell(const std::string& command);

// True in the Windows build when it runs under Wine.
bool underWine();
// The host's name of a Windows path under Wine; the path itself elsewhere.
std::string hostFileName(const std::string& path);

// Standard output of a command line, trimmed of trailing line feeds and
// blanks; nothing when it fails.
std::optional<std::string> capture(const std::string& command);

// Sets an environment variable for the lifetime of the object and puts the
// old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string* value);
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), &value) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace testing_support
