/*
 * Puts a substitute browser DLL and the registry values that point to it in place for a test.
 * Registration first clears old keys, then copies the DLL, then writes the values for each
 * requested root; the first failure is kept as text in problem_ and stops the later writes. Its
 * destructor deletes the keys but leaves the copied DLL on disk. doubleCommand loads nothing
 * itself: it reaches the DLL only once something else in this process has loaded it.
 */
#include "runtime_setup.h"

#include <vector>

#include "shell/webview2_runtime.h"

namespace shell_win_test {

std::wstring wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  // With length -1 the count includes the terminating null: "abc" gives 4, so the string holds 3.
  // A failed conversion gives 0 and ends as an empty string.
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

HWND topWindow(DWORD pid, const wchar_t* cls) {
  struct Found {
    DWORD pid;
    const wchar_t* cls;
    HWND hwnd = nullptr;
  } f{pid, cls};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Found*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t name[64] = {};
        GetClassNameW(h, name, 64);
        if (owner == f->pid && lstrcmpW(name, f->cls) == 0 && IsWindowVisible(h)) {
          f->hwnd = h;
          // Stops the enumeration, so the first match wins; with no match hwnd stays null.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.hwnd;
}

namespace {

std::string setValue(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  HKEY k = nullptr;
  // The 32-bit registry view must match the one unregisterAll deletes from, or keys would be left
  // behind.
  LONG rc = RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return "creating a registry key failed: " + std::to_string(rc);
  // REG_SZ data is sized in bytes with its null: 13 characters take 28 bytes.
  rc = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? "" : "setting a registry value failed: " + std::to_string(rc);
}

// Installs the double where the runtime's browser DLL lives.
std::string install() {
  const std::wstring folder = std::wstring(kRuntimeFolder) + L"\\EBWebView\\x64";
  // Starts past "C:\" and creates one level per pass; npos makes substr yield the whole path for
  // the last. Results are ignored because existing folders fail too.
  for (std::size_t at = folder.find(L'\\', 3);; at = folder.find(L'\\', at + 1)) {
    CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
    if (at == std::wstring::npos) break;
  }
  const std::wstring dll = folder + L"\\EmbeddedBrowserWebView.dll";
  if (CopyFileW(wide(WREN_RUNTIME_DOUBLE).c_str(), dll.c_str(), FALSE)) return "";
  // In use by a program still running: fine when it is the same file.
  WIN32_FILE_ATTRIBUTE_DATA a{}, b{};
  if (GetFileAttributesExW(wide(WREN_RUNTIME_DOUBLE).c_str(), GetFileExInfoStandard, &a) &&
      GetFileAttributesExW(dll.c_str(), GetFileExInfoStandard, &b) && a.nFileSizeLow == b.nFileSizeLow) {
    return "";
  }
  return "installing the runtime double failed: " + std::to_string(GetLastError());
}

}  // namespace

void unregisterAll() {
  using shell::webview2::kClientKey;
  using shell::webview2::kClientStateKey;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (const wchar_t* key : {kClientKey, kClientStateKey}) RegDeleteKeyExW(root, key, KEY_WOW64_32KEY, 0);
  }
}

Registration::Registration(Options o) {
  unregisterAll();
  problem_ = install();
  using shell::webview2::kClientKey;
  using shell::webview2::kClientStateKey;
  for (auto [root, on] : {std::pair{HKEY_LOCAL_MACHINE, o.machine}, std::pair{HKEY_CURRENT_USER, o.user}}) {
    if (!on || !problem_.empty()) continue;
    // machineVersion applies to the machine root only; the user root gets kRuntimeVersion.
    problem_ = setValue(root, kClientKey, L"pv", wide(root == HKEY_LOCAL_MACHINE ? o.machineVersion : kRuntimeVersion));
    if (problem_.empty()) problem_ = setValue(root, kClientStateKey, L"EBWebView", o.folder);
  }
}

Registration::~Registration() { unregisterAll(); }

json doubleCommand(const json& command) {
  HMODULE m = GetModuleHandleW(L"EmbeddedBrowserWebView.dll");
  if (!m) return {};
  using Fn = int (*)(const char*, char*, int);
  auto f = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "WrenDoubleCommand")));
  if (!f) return {};
  const std::string in = command.dump();
  std::vector<char> out(8 << 20);
  int n = f(in.c_str(), out.data(), static_cast<int>(out.size()));
  // A reply of 8388608 bytes or more leaves no room for a null, so the buffer grows to n + 1 and
  // the command is sent a second time.
  if (n >= static_cast<int>(out.size())) {
    out.resize(static_cast<std::size_t>(n) + 1);
    n = f(in.c_str(), out.data(), static_cast<int>(out.size()));
  }
  // Malformed JSON gives a discarded value instead of an exception.
  return json::parse(std::string(out.data(), static_cast<std::size_t>(n)), nullptr, false);
}

}  // namespace shell_win_test
