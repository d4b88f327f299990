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
  std::string str() const { return path_.string(); }
  // Path of a name inside the directory, with the system's separators.
  std::string file(std::string_view name) const { return (path_ / name).make_preferred().string(); }
  // Writes a file inside the directory (parents created) and returns its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The system's text for a file that does not exist: the C library's on
// POSIX, the system's own message on Windows.
std::string notFoundText();

// Paths are UTF-8.
std::string readFile(const std::string& path);
// The lines of a file (a last line feed ends the last line).
std::vector<std::string> readLines(const std::string& path);
void writeFile(const std::string& path, std::string_view content);

// Runs a shell command line; returns its exit status (-1 when it could not
// run). Output goes to the test's own output.
int shell(const std::string& command);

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
