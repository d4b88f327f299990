// The runtime loader and the data folder against the Wine prefix's real
// registry and file system, with the runtime double installed like the
// runtime (tests/shell_win/runtime_double.cpp).
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>

#include "runtime_setup.h"
#include "shell/webview2_win32.h"
#include "support/temp_dir.h"

namespace {

using shell_win_test::Registration;
using shell_win_test::wide;

bool doubleLoaded() { return GetModuleHandleW(L"EmbeddedBrowserWebView.dll") != nullptr; }

TEST(Loader, UsesOnlyTheRuntimeInstalledForAllUsers) {
  struct Case {
    const char* name;
    Registration::Options reg;
    const char* want;  // in the error; nullptr: loads
  } cases[] = {
      {"nothing registered", {.machine = false}, "it is not installed"},
      {"uninstalled", {.machineVersion = "0.0.0.0"}, "it is not installed"},
      {"empty version", {.machineVersion = ""}, "it is not installed"},
      {"too old for the page", {.machineVersion = "109.0.1518.78"}, "the installed version is 109.0.1518.78"},
      {"per user only", {.machine = false, .user = true}, "installed for this user only"},
      {"missing DLL",
       {.folder = L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\1.0.0.0"},
       "EmbeddedBrowserWebView.dll\" is missing"},
      {"outside Program Files", {.folder = L"C:\\users\\Public"}, "is not inside Program Files"},
  };
  // The environment overrides name the double; they are never read.
  SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", shell_win_test::kRuntimeFolder);
  SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", L"C:\\users\\Public");
  SetEnvironmentVariableW(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"1");
  for (const auto& c : cases) {
    Registration reg(c.reg);
    ASSERT_EQ(reg.problem(), "") << c.name;
    auto r = shell::webview2::loadRuntime();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
    EXPECT_NE(r.error().text().find(shell::webview2::kDownloadPage), std::string::npos) << c.name;
    EXPECT_FALSE(doubleLoaded()) << c.name;
  }

  Registration reg;
  ASSERT_EQ(reg.problem(), "");
  auto r = shell::webview2::loadRuntime();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  HMODULE m = GetModuleHandleW(L"EmbeddedBrowserWebView.dll");
  ASSERT_NE(m, nullptr);
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(m, path, MAX_PATH);
  EXPECT_EQ(lstrcmpiW(path, (std::wstring(shell_win_test::kRuntimeFolder) + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll")
                               .c_str()),
            0)
      << shell_win_test::narrow(path);
}

// A link saved in place of the data folder (by an unelevated process of the
// same user, say) is renamed aside, its target untouched, and a folder of
// the program's own is made. Wine keeps no access lists, so only the link
// can be shown here; the access list's check is a table on every platform.
TEST(Loader, DataFolderReplacesALinkWithAFolderOfItsOwn) {
  namespace fs = std::filesystem;
  PWSTR local = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)));
  const fs::path data = fs::path(local) / L"Wren USB" / L"WebView2";
  CoTaskMemFree(local);
  std::error_code ec;
  fs::create_directories(data.parent_path(), ec);
  fs::remove_all(data, ec);  // an earlier run's folder (or link: removed, not followed)
  testing_support::TempDir target;
  target.write("seed.txt", "planted");
  if (!CreateSymbolicLinkW(data.c_str(), target.path().c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "this Wine makes no directory links (error " << GetLastError() << ")";
  }
  // Seen as the program sees it: through a handle on the link itself.
  DWORD linkAttrs = 0;
  if (HANDLE h = CreateFileW(data.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info)) linkAttrs = info.dwFileAttributes;
    CloseHandle(h);
  }
  if (!(linkAttrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    RemoveDirectoryW(data.c_str());
    GTEST_SKIP() << "this Wine does not show its directory links as reparse points";
  }

  auto folder = shell::webview2::prepareUserDataFolder();
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  EXPECT_EQ(*folder, data.wstring());
  const DWORD attrs = GetFileAttributesW(data.c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
  // The target has only what it had.
  std::vector<std::string> inTarget;
  for (const auto& e : fs::directory_iterator(target.path())) inTarget.push_back(e.path().filename().string());
  EXPECT_EQ(inTarget, std::vector<std::string>{"seed.txt"});
  // The link, renamed beside the folder.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(data.parent_path())) {
    const std::wstring name = e.path().filename().wstring();
    if (name.rfind(L"WebView2.untrusted-", 0) != 0) continue;
    const DWORD a = GetFileAttributesW(e.path().c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ++aside;
      RemoveDirectoryW(e.path().c_str());  // the link only
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_TRUE(fs::exists(target.path() / "seed.txt"));
}

TEST(Loader, DataFolderIsMadeAndKept) {
  auto folder = shell::webview2::prepareUserDataFolder();
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  PWSTR local = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)));
  const std::wstring want = std::wstring(local) + L"\\Wren USB\\WebView2";
  CoTaskMemFree(local);
  EXPECT_EQ(*folder, want);
  const DWORD attrs = GetFileAttributesW(folder->c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY);
  // Again: the folder is kept.
  EXPECT_TRUE(shell::webview2::prepareUserDataFolder().has_value());
}

}  // namespace
