// The script file on Windows. It is created with the security descriptor
// kScriptFileSecurity, so no unelevated process can open it for writing or
// change who may. The handle that holds it afterwards has read access
// only and shares reading only: while it is open, nobody (elevated or not)
// can open the file for writing or deleting, nor rename it or put another
// file in its place, and diskpart can still read it, whatever sharing it
// asks for besides reading.
//
// The file is written through a first handle, which has write access; the
// read-only holding handle cannot share with that one, so between the two a
// handle that shares writing (and, like the first, not deleting) keeps the
// name bound to this file. Whatever an administrator's process could have
// written in that moment shows when the content is read back through the
// holding handle.
#include <windows.h>
#include <sddl.h>

#include <memory>
#include <random>

#include "base/fs.h"
#include "base/win32.h"
#include "stick/windows/script_file.h"

namespace stick {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

Handle openShared(const std::wstring& path, DWORD share) {
  return Handle(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::string randomPart() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 10; ++i) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

Result<void> writeAll(HANDLE h, const std::string& path, std::string_view text) {
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr)) {
      return base::fail(base::winPathError("write", path, GetLastError()));
    }
    if (n == 0) return base::fail(base::winPathError("write", path, ERROR_WRITE_FAULT));
    text.remove_prefix(n);
  }
  return base::ok();
}

Result<std::string> readAll(HANDLE h, const std::string& path) {
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return base::fail(base::winPathError("read", path, GetLastError()));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace

Result<ScriptFile> ScriptFile::create(std::string_view pattern, std::string_view text) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::toWide(kScriptFileSecurity).c_str(),
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return base::fail(Error("building the script file's security descriptor: " + base::winErrorText(GetLastError())));
  }
  const std::unique_ptr<void, decltype(&LocalFree)> sdOwner(sd, &LocalFree);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};

  const auto star = pattern.find('*');
  const std::string dir = base::tempDir();
  ScriptFile held;
  Handle writer;
  for (int attempt = 0;; ++attempt) {
    std::string name(pattern.substr(0, star));
    if (star != std::string_view::npos) name += randomPart() + std::string(pattern.substr(star + 1));
    const std::string path = base::fromPath(base::u8path(dir) / base::u8path(name));
    writer = Handle(CreateFileW(base::toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (writer) {
      held.path_ = path;
      break;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS || attempt >= 100 || star == std::string_view::npos) {
      return base::fail(base::winPathError("open", path, err));
    }
  }

  // From here on `held` removes the file on every way out, after the
  // handles below are closed.
  if (auto w = writeAll(writer.get(), held.path_, text); !w) return base::fail(std::move(w.error()));
  const std::wstring wide = base::toWide(held.path_);
  Handle bridge = openShared(wide, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!bridge) return base::fail(base::winPathError("open", held.path_, GetLastError()));
  writer.reset();
  Handle reader = openShared(wide, FILE_SHARE_READ);
  if (!reader) return base::fail(base::winPathError("open", held.path_, GetLastError()));
  bridge.reset();
  held.handle_ = reinterpret_cast<std::intptr_t>(reader.release());

  auto back = readAll(reinterpret_cast<HANDLE>(held.handle_), held.path_);
  if (!back) return base::fail(std::move(back.error()));
  if (*back != text) return base::fail(Error("the script file " + held.path_ + " was changed before it was held"));
  return held;
}

void ScriptFile::release() {
  if (handle_ != kInvalid) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kInvalid;
  if (!path_.empty()) (void)base::removeFile(path_);
  path_.clear();
}

}  // namespace stick
