#include "support/temp_dir.h"

#include "base/fs.h"
#include "base/text.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>

#include <random>

#include "base/text.h"
#include "base/win32.h"
#endif

namespace testing_support {

TempDir::TempDir() {
#if defined(_WIN32)
  std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto p = std::filesystem::temp_directory_path() / ("wren-test-" + std::to_string(rng() % 1000000000));
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("no temporary directory");
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "wren-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; give write rights back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
#if defined(_WIN32)
  // Read-only files cannot be removed on Windows.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ec);
  }
#endif
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  const auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  writeFile(p.string(), content);
  return p.string();
}

std::string notFoundText() {
#if defined(_WIN32)
  return base::winErrorText(ERROR_FILE_NOT_FOUND);
#else
  return "No such file or directory";
#endif
}

std::string readFile(const std::string& path) {
  std::ifstream in(base::u8path(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(base::u8path(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  const auto text = readFile(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

std::optional<std::string> capture(const std::string& command) {
#if defined(_WIN32)
  FILE* p = ::_popen(command.c_str(), "r");
#else
  FILE* p = ::popen(command.c_str(), "r");
#endif
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
#if defined(_WIN32)
  if (::_pclose(p) != 0) return std::nullopt;
#else
  if (::pclose(p) != 0) return std::nullopt;
#endif
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

int shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc == -1) return -1;
#if defined(_WIN32)
  return rc;
#else
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
}

namespace {

// Environment values are UTF-8 here; Windows keeps them as UTF-16, and the
// process's own block is what a child inherits.
void putEnv(const std::string& name, const std::string* value) {
#if defined(_WIN32)
  const auto wide = [](const std::string& s) {
    const auto u = base::utf8ToUtf16(s);
    return std::wstring(u.begin(), u.end());
  };
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
  SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::string* value) : name_(std::move(name)) {
  if (auto v = base::getEnv(name_.c_str())) {
    had_ = true;
    old_ = *v;
  }
  putEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { putEnv(name_, had_ ? &old_ : nullptr); }

}  // namespace testing_support
