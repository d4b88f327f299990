// No DLL from beside the program: Wren-USB.exe runs elevated, usually from
// a folder its user's unelevated processes can write (Downloads), so a DLL
// saved next to it must never be loaded. A copy of the program runs in a
// folder of its own with a DLL that records its loading planted there under
// every name the program imports or loads that is not a KnownDLL; Wine is
// told to prefer such a DLL to its own (WINEDLLOVERRIDES=<name>=n,b), so it
// searches the program's folder as Windows does. In window mode and in
// helper mode, nothing may record.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/system_dll_win32.h"
#include "runtime_setup.h"
#include "support/temp_dir.h"

namespace {

using shell_win_test::eventually;
using shell_win_test::json;
using shell_win_test::narrow;
using shell_win_test::Registration;
using shell_win_test::topWindow;
using shell_win_test::wide;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::set<std::string> knownDlls() {
  std::set<std::string> out;
  std::istringstream in(WREN_KNOWN_DLLS);
  for (std::string n; in >> n;) out.insert(lower(n));
  return out;
}

// The names in an executable's import table.
std::vector<std::string> imports(const std::wstring& exe) {
  std::vector<std::string> out;
  HMODULE m = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!m) return out;
  auto* base = reinterpret_cast<const unsigned char*>(reinterpret_cast<std::uintptr_t>(m) & ~std::uintptr_t{3});
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       dir.VirtualAddress != 0 && d->Name != 0; ++d) {
    out.push_back(lower(reinterpret_cast<const char*>(base + d->Name)));
  }
  FreeLibrary(m);
  return out;
}

// The modules a process has loaded: lower-case name → full path.
std::map<std::string, std::string> modules(DWORD pid) {
  std::map<std::string, std::string> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
  if (snap == INVALID_HANDLE_VALUE) return out;
  MODULEENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Module32FirstW(snap, &e); ok; ok = Module32NextW(snap, &e)) {
    out[lower(narrow(e.szModule))] = narrow(e.szExePath);
  }
  CloseHandle(snap);
  return out;
}

std::wstring systemFolder() {
  wchar_t buf[MAX_PATH] = {};
  GetSystemDirectoryW(buf, MAX_PATH);
  return buf;
}

// The markers planted DLLs left in `dir`.
std::vector<std::string> markers(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".loaded") out.push_back(e.path().filename().string());
  }
  return out;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Child {
  PROCESS_INFORMATION pi{};
  bool ok = false;
  Child(std::wstring cmd, const std::wstring& env, const std::wstring& dir) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        const_cast<wchar_t*>(env.c_str()), dir.c_str(), &si, &pi);
  }
  ~Child() {
    if (!ok) return;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  long wait() {
    if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<long>(code);
  }
};

// This process's environment with more variables (replacing those of the
// same names), as a block for CreateProcessW.
std::wstring environmentWith(const std::vector<std::wstring>& assignments) {
  const auto name = [](const std::wstring& a) { return lower(narrow(a.substr(0, a.find(L'=', 1)))); };
  std::set<std::string> names;
  for (const auto& a : assignments) names.insert(name(a));
  std::wstring env;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    if (!names.count(name(e))) env += std::wstring(e) + L'\0';
  }
  FreeEnvironmentStringsW(block);
  for (const auto& a : assignments) env += a + L'\0';
  return env + L'\0';
}

// Wine's own overrides of this process (the prefix's), with `more`.
std::wstring dllOverrides(const std::wstring& more) {
  wchar_t buf[1024] = {};
  const DWORD n = GetEnvironmentVariableW(L"WINEDLLOVERRIDES", buf, 1024);
  const std::wstring own = n > 0 && n < 1024 ? buf : L"";
  return L"WINEDLLOVERRIDES=" + (own.empty() ? more : own + L";" + more);
}

// The system DLLs the program loads at run time (base::systemDll).
constexpr const char* kLoadedAtRunTime[] = {"bcrypt.dll", "cfgmgr32.dll", "dwmapi.dll", "winhttp.dll"};

TEST(DllSearch, SystemDllsComeFromSystem32Only) {
  // A DLL that exists only beside this test program and in the current
  // folder is not found; a system DLL comes from System32.
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const auto beside = std::filesystem::path(self).parent_path() / L"wren_planted_beside.dll";
  testing_support::TempDir cwd;
  const auto inCwd = cwd.path() / L"wren_planted_beside.dll";
  ASSERT_TRUE(CopyFileW(wide(WREN_PLANTED_DLL).c_str(), beside.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(wide(WREN_PLANTED_DLL).c_str(), inCwd.c_str(), FALSE));
  SetCurrentDirectoryW(cwd.path().c_str());
  // Before the search is restricted, a name is looked for beside the
  // program first, as on Windows.
  HMODULE found = LoadLibraryW(L"wren_planted_beside.dll");
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(std::filesystem::exists(beside.wstring() + L".loaded"));
  FreeLibrary(found);
  std::filesystem::remove(beside.wstring() + L".loaded");
  base::restrictDllSearch();
  EXPECT_EQ(base::systemDll(L"wren_planted_beside.dll"), nullptr);
  EXPECT_EQ(LoadLibraryW(L"wren_planted_beside.dll"), nullptr);  // by name, as system DLLs load others
  EXPECT_EQ(base::systemProc(L"wren_planted_beside.dll", "DllMain"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(beside.wstring() + L".loaded"));
  EXPECT_FALSE(std::filesystem::exists(inCwd.wstring() + L".loaded"));
  // The planted DLL itself loads and records, by its full path.
  HMODULE planted = LoadLibraryExW(beside.c_str(), nullptr, 0);
  ASSERT_NE(planted, nullptr);
  EXPECT_TRUE(std::filesystem::exists(beside.wstring() + L".loaded"));
  FreeLibrary(planted);
  SetCurrentDirectoryW(std::filesystem::path(self).parent_path().c_str());
  std::filesystem::remove(beside);
  std::filesystem::remove(beside.wstring() + L".loaded");

  for (const char* name : kLoadedAtRunTime) {
    HMODULE m = base::systemDll(wide(name).c_str());
    ASSERT_NE(m, nullptr) << name;
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(m, path, MAX_PATH);
    EXPECT_EQ(lower(narrow(std::filesystem::path(path).parent_path().wstring())), lower(narrow(systemFolder())))
        << name << ": " << narrow(path);
  }
  EXPECT_NE(base::systemProc(L"winhttp.dll", "WinHttpOpen"), nullptr);
  EXPECT_EQ(base::systemProc(L"winhttp.dll", "NoSuchFunction"), nullptr);
}

TEST(DllSearch, ProgramLoadsNoDllFromItsFolder) {
  Registration reg;
  ASSERT_EQ(reg.problem(), "");
  testing_support::TempDir dir;
  const std::filesystem::path exe = dir.path() / L"Wren-USB.exe";
  ASSERT_TRUE(CopyFileW(wide(WREN_USB_BINARY).c_str(), exe.c_str(), FALSE));

  // Every name outside the KnownDLLs: the imports (comctl32, bound by the
  // manifest, is imported) and what the program loads at run time.
  const auto known = knownDlls();
  std::set<std::string> names(std::begin(kLoadedAtRunTime), std::end(kLoadedAtRunTime));
  const auto imported = imports(exe.wstring());
  ASSERT_FALSE(imported.empty());
  for (const auto& n : imported) {
    if (!known.count(n)) names.insert(n);
  }
  EXPECT_EQ(names.count("comctl32.dll"), 1u);
  std::wstring overrides;
  for (const auto& n : names) {
    ASSERT_TRUE(CopyFileW(wide(WREN_PLANTED_DLL).c_str(), (dir.path() / n).c_str(), FALSE)) << n;
    overrides += (overrides.empty() ? L"" : L",") + wide(n.substr(0, n.size() - 4));
  }
  overrides = dllOverrides(overrides + L"=n,b");

  {
    // Window mode; the double acts as the page once it has loaded: the
    // title bar's theme (dwmapi) and the release list (winhttp, refused
    // at once by a closed port). Browser switches in the environment and
    // on the command line must not reach the browser.
    const std::filesystem::path record = dir.path() / L"record.json";
    const json acting = {
        {"recordFile", narrow(record.wstring())},
        {"afterLoad",
         {{{"op", "message"},
           {"json", R"({"wren":"call","kind":"runtime","id":1,"method":"setTheme","args":"[\"dark\"]"})"}},
          {{"op", "message"},
           {"json", R"({"wren":"call","kind":"app","id":2,"method":"Releases","args":"[]"})"}}}}};
    const std::wstring env = environmentWith({
        overrides,
        L"WREN_RUNTIME_DOUBLE_AS=" + wide(acting.dump()),
        L"WREN_USB_RELEASES=http://127.0.0.1:9/installer/releases.json",
        L"WREN_USB_MANIFEST=http://127.0.0.1:9/installer/latest.json",
        L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--remote-debugging-port=9222",
        L"WebView2_User_Data_Folder=C:\\users\\Public",
    });
    Child p(L"\"" + exe.wstring() + L"\" --remote-debugging-port=9222 --enable-logging", env, dir.path().wstring());
    ASSERT_TRUE(p.ok);
    HWND w = nullptr;
    ASSERT_TRUE(eventually([&] { return (w = topWindow(p.pi.dwProcessId, L"WrenUSBWindow")) != nullptr; }));
    json r;
    // The Releases call has been answered (with the refused connection).
    ASSERT_TRUE(eventually([&] {
      r = json::parse(readAll(record), nullptr, false);
      if (!r.is_object()) return false;
      for (const auto& m : r.value("posted", json::array())) {
        if (m.value("wren", "") == "reply" && m.value("id", 0) == 2) return true;
      }
      return false;
    })) << r.dump();
    const auto loaded = modules(p.pi.dwProcessId);
    for (const char* n : {"winhttp.dll", "dwmapi.dll"}) {
      ASSERT_TRUE(loaded.count(n)) << n << " was not used";
      EXPECT_EQ(lower(narrow(std::filesystem::path(wide(loaded.at(n))).parent_path().wstring())),
                lower(narrow(systemFolder())))
          << loaded.at(n);
    }
    EXPECT_EQ(r["webview2Variables"], json::array());
    EXPECT_EQ(r["additionalBrowserArguments"], "");
    // Locked down: this build was configured without the developer option.
    for (const char* off : {"AreDevToolsEnabled", "AreDefaultContextMenusEnabled", "IsStatusBarEnabled",
                            "AreBrowserAcceleratorKeysEnabled"}) {
      EXPECT_EQ(r["settings"][off], false) << off;
    }
    PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait(), 0);
  }
  {
    // Helper mode: a missing device is refused after the start.
    Child p(L"\"" + exe.wstring() + L"\" --write-bootcode \"" + (dir.path() / L"missing.img").wstring() + L"\" \"" +
                (dir.path() / L"missing.bin").wstring() + L"\"",
            environmentWith({overrides}), dir.path().wstring());
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.wait(), 1);
  }
  EXPECT_EQ(markers(dir.path()), std::vector<std::string>{});
}

}  // namespace
