#include "support/temp_dir.h"

#include "base/fs.h"
#include "base/text.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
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
  // Under Wine the host removes the folder: entries that the host's tools
  // made (links, names with a backslash) can make Wine's own removal loop.
  if (underWine() && shell("rm -rf '" + str() + "'") == 0 && !std::filesystem::exists(path_, ec)) return;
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

std::string TempDir::str() const { return base::fromPath(path_); }

std::string TempDir::file(std::string_view name) const {
  return base::fromPath((path_ / base::u8path(name)).make_preferred());
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  const auto p = path_ / base::u8path(name);
  std::filesystem::create_directories(p.parent_path());
  writeFile(base::fromPath(p), content);
  return base::fromPath(p);
}

std::string notFoundText() {
#if defined(_WIN32)
  return base::winErrorText(ERROR_FILE_NOT_FOUND);
#else
  return "No such file or directory";
#endif
}

std::string systemText(int posixErrno, unsigned long windowsCode, bool asErrorCode) {
#if defined(_WIN32)
  (void)posixErrno;
  return asErrorCode ? std::system_category().message(static_cast<int>(windowsCode))
                     : base::winErrorText(static_cast<DWORD>(windowsCode));
#else
  (void)windowsCode;
  (void)asErrorCode;
  return std::strerror(posixErrno);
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

#if defined(_WIN32)
namespace {

// Under Wine, CreateProcessW starts a Linux program (an ELF file) but hands
// back no process to wait on, and Wine's cmd starts none at all. A test's
// command line therefore runs in the host's /bin/sh, which leaves its output
// and exit status in files that this side waits for. Windows paths in the
// command line (a drive letter, a colon and a separator) become the host's
// paths first.
using WineUnixName = char*(__cdecl*)(const wchar_t*);

WineUnixName wineUnixName() {
  static const auto fn = reinterpret_cast<WineUnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  return fn;
}

// The host's name for a Windows path whose folder exists.
std::string hostPath(const std::string& windowsPath) {
  const auto convert = [](const std::string& p) -> std::optional<std::string> {
    char* unixName = wineUnixName()(base::toWide(p).c_str());
    if (unixName == nullptr) return std::nullopt;
    std::string out(unixName);
    HeapFree(GetProcessHeap(), 0, unixName);
    return out;
  };
  if (auto whole = convert(windowsPath)) return *whole;
  const auto cut = windowsPath.find_last_of("\\/");
  if (cut == std::string::npos) return windowsPath;
  if (auto folder = convert(windowsPath.substr(0, cut))) return *folder + "/" + windowsPath.substr(cut + 1);
  return windowsPath;
}

std::string hostCommand(const std::string& command) {
  std::string out;
  const auto isPathStart = [&](std::size_t at) {
    return at + 2 < command.size() && std::isalpha(static_cast<unsigned char>(command[at])) &&
           command[at + 1] == ':' && (command[at + 2] == '\\' || command[at + 2] == '/') &&
           (at == 0 || std::string_view(" \t\n'\"=<>|;&(").find(command[at - 1]) != std::string_view::npos);
  };
  for (std::size_t i = 0; i < command.size();) {
    if (!isPathStart(i)) {
      out += command[i++];
      continue;
    }
    const auto end = command.find_first_of("'\" \t\n;|&<>()", i);
    const auto token = command.substr(i, end == std::string::npos ? std::string::npos : end - i);
    out += hostPath(token);
    i += token.size();
  }
  return out;
}

std::atomic<unsigned> g_jobs{0};

// Runs the command line in the host's shell; its standard output goes to
// `out` when given, else to this process's. Returns the exit status, -1
// when it could not run.
int hostShell(const std::string& command, std::string* out) {
  // The job's own folder holds plain files only and is removed here (a
  // TempDir would remove itself through this function).
  struct Job {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("wren-host-" + std::to_string(GetCurrentProcessId()) + "-" +
                                  std::to_string(g_jobs.fetch_add(1)));
    Job() { std::filesystem::create_directories(path); }
    ~Job() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::string file(const char* name) const { return base::fromPath(path / name); }
    std::string str() const { return base::fromPath(path); }
  } const job;
  const std::string dir = hostPath(job.str());
  writeFile(job.file("command.sh"), hostCommand(command) + "\n");
  writeFile(job.file("run.sh"),
            ": >'" + dir + "/started'\n"
            "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
            "/bin/sh '" + dir + "/command.sh' >'" + dir + "/out' 2>'" + dir + "/err' </dev/null\n"
            "echo $? >'" + dir + "/status.new'\n"
            "mv '" + dir + "/status.new' '" + dir + "/status'\n");
  // Wine splits the command line the Windows way into the host's argv.
  std::wstring line = L"/bin/sh \"" + base::toWide(dir) + L"/run.sh\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return -1;
  }
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  const auto exists = [&](const char* name) {
    return GetFileAttributesW(base::toWide(job.file(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  for (int waited = 0; !exists("status"); waited += 10) {
    if (!exists("started") && waited > 30 * 1000) {
      std::fprintf(stderr, "the host's shell did not start\n");
      return -1;
    }
    Sleep(10);
  }
  const std::string output = readFile(job.file("out"));
  const std::string errors = readFile(job.file("err"));
  if (out != nullptr) {
    *out = output;
  } else {
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fflush(stdout);
  }
  std::fwrite(errors.data(), 1, errors.size(), stderr);
  return std::atoi(readFile(job.file("status")).c_str());
}

}  // namespace

bool underWine() { return wineUnixName() != nullptr; }

std::string hostFileName(const std::string& path) { return underWine() ? hostPath(path) : path; }
#else
bool underWine() { return false; }

std::string hostFileName(const std::string& path) { return path; }
#endif

std::optional<std::string> capture(const std::string& command) {
  std::string out;
#if defined(_WIN32)
  if (underWine()) {
    if (hostShell(command, &out) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  FILE* p = ::_popen(command.c_str(), "r");
#else
  FILE* p = ::popen(command.c_str(), "r");
#endif
  if (!p) return std::nullopt;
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
#if defined(_WIN32)
  if (underWine()) return hostShell(command, nullptr);
#endif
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
  _wputenv_s(base::toWide(name).c_str(), value ? base::toWide(*value).c_str() : L"");
  SetEnvironmentVariableW(base::toWide(name).c_str(), value ? base::toWide(*value).c_str() : nullptr);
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
