// The window's dialogs and the browser launch under Wine: the real dialogs
// of the system, shown by the window's thread in their modal loops and
// driven from the test's thread as a user would (buttons, keys, the file
// name box).
#include <gtest/gtest.h>

#include <windows.h>
#include <shobjidl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime_setup.h"
#include "shell/webview2_win32.h"
#include "support/temp_dir.h"
#include "window_fixture.h"

namespace {

using shell_win_test::eventually;
using shell_win_test::Window;
using shell_win_test::WindowTest;

// The visible top-level window of class `cls` that this process shows.
HWND ownDialog(const wchar_t* cls) { return shell_win_test::topWindow(GetCurrentProcessId(), cls); }

struct Button {
  std::string label;
  int id;
  RECT rect;
  bool isDefault;
};

// The dialog's push buttons, left to right.
std::vector<Button> buttons(HWND dialog) {
  std::vector<Button> out;
  EnumChildWindows(
      dialog,
      [](HWND h, LPARAM p) -> BOOL {
        wchar_t name[64] = {}, label[256] = {};
        GetClassNameW(h, name, 64);
        const LONG style = GetWindowLongW(h, GWL_STYLE);
        const LONG kind = style & BS_TYPEMASK;
        if (lstrcmpiW(name, L"Button") != 0 || !IsWindowVisible(h) || (kind != BS_PUSHBUTTON && kind != BS_DEFPUSHBUTTON)) {
          return TRUE;
        }
        GetWindowTextW(h, label, 256);
        RECT r{};
        GetWindowRect(h, &r);
        reinterpret_cast<std::vector<Button>*>(p)->push_back(
            {shell_win_test::narrow(label), GetDlgCtrlID(h), r, kind == BS_DEFPUSHBUTTON});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  std::sort(out.begin(), out.end(), [](const Button& a, const Button& b) { return a.rect.left < b.rect.left; });
  return out;
}

// Wine's task dialog ignores Esc when none of its buttons has the id
// IDCANCEL (its dialog manager sends IDCANCEL, which it takes only as a
// click of such a button), where Windows closes a dialog that allows
// cancelling; the close box and Alt+F4 (WM_CLOSE) work on both, so those
// stand for "closed without choosing" here.
TEST_F(WindowTest, QuestionDialog) {
  Window w;
  ASSERT_TRUE(w.loaded());
  const shell::Context c = w.context();
  const shell::QuestionDialog quit{.Title = "Still writing the stick",
                                   .Message = "Quitting now leaves the stick unusable until you prepare it again. "
                                              "Quit anyway?",
                                   .Buttons = {"Keep writing", "Quit"},
                                   .DefaultButton = "Keep writing",
                                   .CancelButton = "Keep writing"};
  const shell::QuestionDialog erase{.Title = "Erase SanDisk Ultra?",
                                    .Message = "Everything on it is lost.",
                                    .Buttons = {"Cancel", "Erase"},
                                    .DefaultButton = "Cancel",
                                    .CancelButton = "Cancel"};
  // The default and the cancel answer need not be the first button.
  const shell::QuestionDialog later{.Title = "Later?",
                                    .Message = "",
                                    .Buttons = {"Now", "Later", "Never"},
                                    .DefaultButton = "Later",
                                    .CancelButton = "Never"};
  enum Action { kClickLast, kEnter, kClose };
  struct Case {
    const shell::QuestionDialog* d;
    Action action;
    const char* want;
  } cases[] = {
      {&quit, kClickLast, "Quit"},   {&quit, kEnter, "Keep writing"}, {&quit, kClose, "Keep writing"},
      {&erase, kClickLast, "Erase"}, {&erase, kClose, "Cancel"},      {&later, kEnter, "Later"},
      {&later, kClose, "Never"},     {&later, kClickLast, "Never"},
  };
  for (const auto& k : cases) {
    const std::string name = k.d->Title + " #" + std::to_string(k.action);
    // Asked from another thread, as the controller does; the window's
    // thread shows it.
    auto answer = std::async(std::launch::async, [&] { return c.shell->Question(*k.d); });
    HWND dialog = nullptr;
    const bool shown = eventually([&] { return (dialog = ownDialog(L"#32770")) != nullptr; });
    EXPECT_TRUE(shown) << name;
    if (shown) {
      wchar_t title[256] = {};
      GetWindowTextW(dialog, title, 256);
      EXPECT_EQ(shell_win_test::narrow(title), k.d->Title) << name;
      EXPECT_EQ(GetWindow(dialog, GW_OWNER), w.hwnd()) << name;
      const std::vector<Button> b = buttons(dialog);
      std::vector<std::string> labels;
      for (const auto& x : b) {
        labels.push_back(x.label);
        EXPECT_EQ(x.isDefault, x.label == k.d->DefaultButton) << name << ": " << x.label;
      }
      EXPECT_EQ(labels, k.d->Buttons) << name;
      if (k.action == kClickLast && !b.empty()) PostMessageW(GetDlgItem(dialog, b.back().id), BM_CLICK, 0, 0);
      if (k.action == kEnter) {
        // As the keyboard delivers it: to the control with the focus.
        GUITHREADINFO gui{sizeof gui};
        GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &gui);
        const HWND focus = gui.hwndFocus ? gui.hwndFocus : dialog;
        PostMessageW(focus, WM_KEYDOWN, VK_RETURN, 1);
        PostMessageW(focus, WM_KEYUP, VK_RETURN, 0xC0000001);
      }
      if (k.action == kClose) PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": the dialog did not end";
      while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (HWND d = ownDialog(L"#32770")) PostMessageW(d, WM_CLOSE, 0, 0);
      }
      continue;
    }
    auto got = answer.get();
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().text();
    EXPECT_EQ(*got, k.want) << name;
    EXPECT_TRUE(eventually([&] { return !IsWindow(dialog); })) << name;
  }
}

// What the dialog is told before it shows, read back through its own
// interface.
TEST(OpenFileDialog, Configuration) {
  testing_support::TempDir dir;
  const std::string folder = dir.path().string();
  struct Case {
    shell::OpenFileDialog d;
    FILEOPENDIALOGOPTIONS on, off;
    const char* folder;  // nullptr: none set
  } cases[] = {
      {{.DefaultDirectory = folder, .DefaultFilename = "wren.iso", .Title = "Choose"},
       FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST | FOS_NODEREFERENCELINKS,
       FOS_ALLOWMULTISELECT | FOS_FORCESHOWHIDDEN, folder.c_str()},
      {{.ShowHiddenFiles = true, .ResolvesAliases = true},
       FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST | FOS_FORCESHOWHIDDEN,
       FOS_ALLOWMULTISELECT | FOS_NODEREFERENCELINKS, nullptr},
      {{.DefaultDirectory = folder + "\\missing"}, FOS_FILEMUSTEXIST, 0, nullptr},
  };
  // The dialog wants a single-threaded apartment, as on the window's thread.
  std::thread([&] {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    for (const auto& c : cases) {
      shell::webview2::ComPtr<IFileOpenDialog> dlg;
      ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dlg))));
      shell::webview2::configureOpenFile(dlg.Get(), c.d);
      FILEOPENDIALOGOPTIONS opts = 0;
      ASSERT_TRUE(SUCCEEDED(dlg->GetOptions(&opts)));
      EXPECT_EQ(opts & c.on, c.on) << c.d.DefaultDirectory << std::hex << " options " << opts;
      EXPECT_EQ(opts & c.off, 0u) << c.d.DefaultDirectory << std::hex << " options " << opts;
      PWSTR name = nullptr;
      if (SUCCEEDED(dlg->GetFileName(&name))) {
        EXPECT_EQ(shell::webview2::takeString(name), c.d.DefaultFilename);
      } else {
        EXPECT_EQ(c.d.DefaultFilename, "");
      }
      shell::webview2::ComPtr<IShellItem> set;
      if (c.folder && SUCCEEDED(dlg->GetFolder(&set)) && set) {
        PWSTR path = nullptr;
        ASSERT_TRUE(SUCCEEDED(set->GetDisplayName(SIGDN_FILESYSPATH, &path)));
        EXPECT_EQ(lstrcmpiW(path, shell_win_test::wide(c.folder).c_str()), 0) << shell::webview2::takeString(path);
        CoTaskMemFree(path);
      } else {
        EXPECT_EQ(c.folder, nullptr) << "no folder set";
      }
    }
    CoUninitialize();
  }).join();
}

std::vector<std::string> comboItems(HWND combo) {
  std::vector<std::string> out;
  const auto n = SendMessageW(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    std::wstring item(static_cast<std::size_t>(SendMessageW(combo, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
    SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()));
    out.push_back(shell_win_test::narrow(item.c_str()));
  }
  return out;
}

// The system's dialog as the window shows it: its title, the filters in
// their order, the chosen file's full path, and the empty answer when the
// user cancels or closes it.
TEST_F(WindowTest, OpenFileDialog) {
  Window w;
  ASSERT_TRUE(w.loaded());
  const shell::Context c = w.context();
  testing_support::TempDir dir;
  const std::string iso = dir.path().string() + "\\wren-local.iso";
  std::ofstream(iso) << "x";
  const shell::OpenFileDialog d{.DefaultDirectory = dir.path().string(),
                                .Title = "Choose an ISO image",
                                .Filters = {{"ISO images (*.iso)", "*.iso"}, {"All files", "*.*"}}};
  // The controls of the common file dialog's template.
  constexpr int kFileName = 1152, kFileType = 1136;
  enum Action { kChoose, kCancel, kClose };
  struct Case {
    Action action;
    std::string want;
  } cases[] = {{kChoose, iso}, {kCancel, ""}, {kClose, ""}};
  for (const auto& k : cases) {
    auto answer = std::async(std::launch::async, [&] { return c.shell->OpenFile(d); });
    HWND dialog = nullptr;
    const bool shown = eventually([&] { return (dialog = ownDialog(L"#32770")) != nullptr; });
    EXPECT_TRUE(shown) << k.action;
    if (shown) {
      wchar_t title[256] = {};
      GetWindowTextW(dialog, title, 256);
      EXPECT_EQ(shell_win_test::narrow(title), d.Title);
      EXPECT_EQ(GetWindow(dialog, GW_OWNER), w.hwnd());
      EXPECT_EQ(comboItems(GetDlgItem(dialog, kFileType)),
                (std::vector<std::string>{"ISO images (*.iso)", "All files"}));
      switch (k.action) {
        case kChoose:
          // A name in the dialog's folder, which is the one it was given.
          SetWindowTextW(GetDlgItem(dialog, kFileName), L"wren-local.iso");
          PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
          break;
        case kCancel: PostMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0); break;
        case kClose: PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); break;
      }
    }
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << k.action << ": the dialog did not end";
      while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (HWND h = ownDialog(L"#32770")) PostMessageW(h, WM_COMMAND, IDCANCEL, 0);
      }
      continue;
    }
    auto got = answer.get();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(lstrcmpiW(shell_win_test::wide(*got).c_str(), shell_win_test::wide(k.want).c_str()), 0)
        << k.action << ": " << *got;
  }
}

// For its lifetime the handlers of some address schemes record each
// address they are given in a file of its own (in `dir`) instead of starting
// a browser: what the system's shell receives, wherever it came from. One
// file per launch, as launches may arrive milliseconds apart. (Wine reads
// the handlers from the machine's classes only, so those are changed and
// put back.)
class RecordedLaunches {
 public:
  explicit RecordedLaunches(const std::wstring& dir) : dir_(dir) {
    std::wstring recorder = shell_win_test::wide(WREN_RECORD_LAUNCH);
    std::replace(recorder.begin(), recorder.end(), L'/', L'\\');
    const std::wstring command = L"\"" + recorder + L"\" \"" + dir + L"\" \"%1\"";
    for (const wchar_t* scheme : kSchemes) {
      std::wstring old = value(scheme);
      // One left by a run that did not end cleanly: Wine's own handler.
      if (old.empty() || old.find(L"cmd.exe /c echo") != std::wstring::npos ||
          old.find(L"record_launch") != std::wstring::npos) {
        old = L"\"C:\\windows\\system32\\winebrowser.exe\" \"%1\"";
      }
      saved_.push_back(old);
      set(scheme, command);
    }
  }
  ~RecordedLaunches() {
    for (std::size_t i = 0; i < saved_.size(); ++i) set(kSchemes[i], saved_[i]);
  }
  // The addresses launched so far, sorted.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW((dir_ + L"\\launch-*.txt").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
      std::ifstream in(shell_win_test::narrow(dir_ + L"\\" + found.cFileName), std::ios::binary);
      std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!line.empty()) out.push_back(line);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static constexpr const wchar_t* kSchemes[] = {L"https", L"http", L"mailto", L"ftp"};
  static std::wstring key(const wchar_t* scheme) {
    return std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open\\command";
  }
  static std::wstring value(const wchar_t* scheme) {
    wchar_t buf[1024] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key(scheme).c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS) {
      return {};
    }
    return buf;
  }
  static void set(const wchar_t* scheme, const std::wstring& v) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key(scheme).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  std::wstring dir_;
  std::vector<std::wstring> saved_;
};

// Only https addresses reach the system's shell; the others are refused
// before it (asked in order on the window's thread, so once the last
// address has arrived the earlier ones would have too).
TEST_F(WindowTest, OnlyHttpsAddressesReachTheBrowser) {
  testing_support::TempDir dir;
  RecordedLaunches launches(dir.path().wstring());
  Window w;
  ASSERT_TRUE(w.loaded());
  const shell::Context c = w.context();
  // Each would reach one of the recording handlers if it were launched.
  for (const char* refused : {"http://wren.example/setup", "mailto:help@wren.example", "ftp://wren.example/setup",
                              " https://wren.example/setup", "https:/wren.example/setup", "https:wren.example/setup"}) {
    EXPECT_FALSE(c.shell->OpenURL(refused).has_value()) << refused;
  }
  (void)c.shell->OpenURL("https://wren.example/setup");
  // The page's own way there: a link the user clicked that asks for a new
  // window.
  shell_win_test::doubleCommand({{"op", "newWindow"}, {"uri", "http://wren.example/guide"}, {"user", true}});
  shell_win_test::doubleCommand({{"op", "newWindow"}, {"uri", "HTTPS://wren.example/guide"}, {"user", true}});
  ASSERT_TRUE(eventually([&] { return launches.lines().size() >= 2; })) << testing::PrintToString(launches.lines());
  Sleep(1000);
  EXPECT_EQ(launches.lines(), (std::vector<std::string>{"HTTPS://wren.example/guide", "https://wren.example/setup"}));
}

}  // namespace
