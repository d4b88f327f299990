// Finding and loading the WebView2 runtime without the SDK's loader DLL: the
// program is one executable. The runtime installed for all users registers
// its version and folder under EdgeUpdate in the 32-bit registry view; its
// browser DLL exports the function that creates a web view environment.
// Only that registration counts (see shell/webview2_runtime.h).
#include "shell/webview2_win32.h"  // windows.h before the other system headers

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "base/text.h"
#include "base/win32.h"

namespace shell::webview2 {

std::string narrow(std::wstring_view s) {
  return base::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

std::string takeString(LPWSTR s) {
  if (!s) return {};
  std::string r = narrow(s);
  CoTaskMemFree(s);
  return r;
}

namespace {

std::optional<std::string> registryText(HKEY root, const wchar_t* key, const wchar_t* value) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &k) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<std::string> out;
  if (RegQueryValueExW(k, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) == ERROR_SUCCESS) {
      buf.resize(wcsnlen(buf.c_str(), got / sizeof(wchar_t)));
      out = narrow(buf);
    }
  }
  RegCloseKey(k);
  return out;
}

}  // namespace

std::optional<std::string> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  if (FAILED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p))) {
    CoTaskMemFree(p);
    return std::nullopt;
  }
  return takeString(p);
}

namespace {

bool hostIsArm64() {
  using Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process2")));
  USHORT process = 0, native = 0;
  return fn && fn(GetCurrentProcess(), &process, &native) && native == 0xAA64;  // IMAGE_FILE_MACHINE_ARM64
}

}  // namespace

std::string sidText(PSID sid) {
  LPWSTR s = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &s)) return {};
  std::string r = narrow(s);
  LocalFree(s);
  return r;
}

std::optional<std::vector<Ace>> aclEntries(PACL dacl) {
  if (!dacl) return std::nullopt;
  std::vector<Ace> aces;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    const auto* h = static_cast<ACE_HEADER*>(raw);
    if (h->AceType != ACCESS_ALLOWED_ACE_TYPE && h->AceType != ACCESS_DENIED_ACE_TYPE) {
      // Other kinds (object or callback entries) are not expected on
      // files; count them as allowing everything.
      aces.push_back({true, false, "", 0xFFFFFFFF});
      continue;
    }
    const auto* a = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    aces.push_back({h->AceType == ACCESS_ALLOWED_ACE_TYPE, (h->AceFlags & INHERIT_ONLY_ACE) != 0,
                    sidText(const_cast<DWORD*>(&a->SidStart)), a->Mask});
  }
  return aces;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

// Whether anyone but the administrators may change the object.
std::optional<std::string> protectionProblem(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(base::toWide(path).c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                         &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "the access list of " + base::quotePath(path) + " cannot be read";
  const auto aces = aclEntries(dacl);
  const std::string ownerSid = sidText(owner);
  LocalFree(sd);
  if (writableByOthers(aces, ownerSid)) return base::quotePath(path) + " can be changed by users who are not administrators";
  return std::nullopt;
}

}  // namespace

RuntimeFacts readRuntimeFacts() {
  RuntimeFacts f;
  f.machineVersion = registryText(HKEY_LOCAL_MACHINE, kClientKey, L"pv");
  f.machineFolder = registryText(HKEY_LOCAL_MACHINE, kClientStateKey, L"EBWebView");
  f.userVersion = registryText(HKEY_CURRENT_USER, kClientKey, L"pv");
  f.host = hostIsArm64() ? Arch::arm64 : Arch::x64;
  for (const auto* id : {&FOLDERID_ProgramFilesX86, &FOLDERID_ProgramFilesX64}) {
    if (auto p = knownFolder(*id)) f.programFiles.push_back(*p);
  }
  return f;
}

std::optional<std::string> dllProblem(const std::string& dll) {
  const DWORD attrs = GetFileAttributesW(base::toWide(dll).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return "its browser DLL " + base::quotePath(dll) + " is missing";
  }
  if (underWine()) return std::nullopt;
  // The DLL and every folder above it but the drive's root.
  std::string p = dll;
  while (p.size() > 3) {
    if (auto problem = protectionProblem(p)) return problem;
    const auto cut = p.find_last_of('\\');
    if (cut == std::string::npos || cut < 3) break;
    p.resize(cut);
  }
  return std::nullopt;
}

base::Result<CreateEnvironmentFn> loadRuntime() {
  auto dll = chooseRuntime(readRuntimeFacts(), dllProblem);
  if (!dll) return base::fail(dll.error());
  // The DLL's own folder and System32 only: never the current folder or PATH.
  HMODULE m = LoadLibraryExW(base::toWide(*dll).c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) {
    return base::fail(failureText("loading the WebView2 runtime " + base::quotePath(*dll),
                                  static_cast<std::int32_t>(HRESULT_FROM_WIN32(GetLastError()))));
  }
  auto fn = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(GetProcAddress(m, kCreateExport)));
  if (!fn) {
    return base::fail(failureText("loading the WebView2 runtime " + base::quotePath(*dll),
                                  static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND))));
  }
  return fn;  // the module stays loaded: the environment's objects live in it
}

}  // namespace shell::webview2
