// The runtime loader and the data folder against the Wine prefix's real
// registry and file system, with the runtime double installed like the
// runtime (tests/shell_win/runtime_double.cpp).
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include "runtime_setup.h"
#include "shell/webview2_win32.h"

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

TEST(Loader, DataFolderIsTheAccountsOwn) {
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
