// The Windows window's dialogs, the system's browser and the title bar's
// theme. Each runs on the window's thread.
#include "shell/webview2_win32.h"  // windows.h before the other system headers

#include <commctrl.h>
#include <dwmapi.h>
#include <exdisp.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "base/system_dll_win32.h"
#include "base/text.h"
#include "base/win32.h"
#include "shell/assets.h"

namespace shell::webview2 {

// Maps the pressed button's id back to its label, so the caller gets text and not an index. With
// the labels "Erase" and "Keep" the ids are 100 and 101, and a press on 101 returns Buttons[1]. An
// id outside that range, such as the IDCANCEL of Esc, returns CancelButton, whether or not that
// label has a button.
base::Result<std::string> showQuestion(HWND owner, const QuestionDialog& d) {
  // Task dialog buttons: one per label, in order; their ids are 100 + index.
  constexpr int kFirst = 100;
  // Filled completely before the buttons are built: each TASKDIALOG_BUTTON keeps only a pointer
  // into its string, which a later push_back could move. The strings must also outlive the
  // TaskDialogIndirect call.
  std::vector<std::wstring> labels;
  for (const auto& b : d.Buttons) labels.push_back(base::toWide(b));
  std::vector<TASKDIALOG_BUTTON> buttons;
  int defaultId = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    buttons.push_back({kFirst + static_cast<int>(i), labels[i].c_str()});
    // Among equal labels the first match becomes the default. With no match defaultId stays 0, and
    // the dialog makes its first button the default.
    if (d.Buttons[i] == d.DefaultButton && defaultId == 0) defaultId = kFirst + static_cast<int>(i);
  }
  const std::wstring title = base::toWide(d.Title), message = base::toWide(d.Message);
  TASKDIALOGCONFIG c{};
  c.cbSize = sizeof c;
  c.hwndParent = owner;
  // Closing the dialog (Esc, the close box) answers with the cancel label.
  c.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
  c.pszWindowTitle = title.c_str();
  c.pszMainInstruction = title.c_str();
  c.pszContent = message.c_str();
  c.cButtons = static_cast<UINT>(buttons.size());
  c.pButtons = buttons.data();
  c.nDefaultButton = defaultId;
  int chosen = 0;
  const HRESULT hr = TaskDialogIndirect(&c, &chosen, nullptr, nullptr);
  if (FAILED(hr)) return base::fail(failureText("showing the question", hr));
  if (chosen >= kFirst && chosen < kFirst + static_cast<int>(d.Buttons.size())) return d.Buttons[chosen - kFirst];
  return d.CancelButton;
}

void configureOpenFile(IFileOpenDialog* dlg, const OpenFileDialog& d) {
  FILEOPENDIALOGOPTIONS opts = 0;
  dlg->GetOptions(&opts);
  // Limits the choice to items with a file system path, which showOpenFile asks for afterwards
  // with SIGDN_FILESYSPATH.
  opts |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST;
  // showOpenFile reads one item with GetResult, so a selection of several must stay impossible.
  opts &= ~FILEOPENDIALOGOPTIONS(FOS_ALLOWMULTISELECT);
  if (d.ShowHiddenFiles) opts |= FOS_FORCESHOWHIDDEN;
  if (!d.ResolvesAliases) opts |= FOS_NODEREFERENCELINKS;  // a shortcut is not followed to its target
  dlg->SetOptions(opts);
  if (!d.Title.empty()) dlg->SetTitle(base::toWide(d.Title).c_str());
  if (!d.DefaultFilename.empty()) dlg->SetFileName(base::toWide(d.DefaultFilename).c_str());
  // Names and patterns alternate: the second filter's name is texts[2] and its pattern texts[3].
  // All strings are added before specs takes pointers into them, because a growing vector would
  // leave those pointers dangling.
  std::vector<std::wstring> texts;
  for (const auto& f : d.Filters) {
    texts.push_back(base::toWide(f.DisplayName));
    texts.push_back(base::toWide(f.Pattern));
  }
  std::vector<COMDLG_FILTERSPEC> specs;
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) specs.push_back({texts[i].c_str(), texts[i + 1].c_str()});
  if (!specs.empty()) dlg->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  if (!d.DefaultDirectory.empty()) {
    ComPtr<IShellItem> folder;
    // A folder that is gone or cannot be parsed is skipped, and the dialog opens where it would
    // have without one.
    if (SUCCEEDED(SHCreateItemFromParsingName(base::toWide(d.DefaultDirectory).c_str(), nullptr,
                                              IID_PPV_ARGS(&folder)))) {
      dlg->SetFolder(folder.Get());
    }
  }
}

// Has three outcomes: the chosen path in UTF-8, an empty string when the user cancels, or an
// error. Callers must test for the empty string before using the path.
base::Result<std::string> showOpenFile(HWND owner, const OpenFileDialog& d) {
  ComPtr<IFileOpenDialog> dlg;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dlg));
  if (FAILED(hr)) return base::fail(failureText("opening the file dialog", hr));
  configureOpenFile(dlg.Get(), d);
  hr = dlg->Show(owner);
  // Cancelling arrives as a failure code too, so it has to be sorted out before the general FAILED
  // test.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return base::fail(failureText("choosing a file", hr));
  ComPtr<IShellItem> item;
  hr = dlg->GetResult(&item);
  if (FAILED(hr)) return base::fail(failureText("reading the chosen file", hr));
  PWSTR path = nullptr;
  hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) return base::fail(failureText("reading the chosen file's path", hr));
  return takeString(path);
}

namespace {

// Asks the desktop's shell (Explorer, which runs with the user's ordinary
// rights) to open the address, so that the browser does not inherit this
// program's administrator rights.
HRESULT openThroughDesktop(const std::wstring& url) {
  // Walks from the list of shell windows to the desktop's window, its browser, its active view and
  // that view's background object, whose Application object belongs to Explorer's process.
  // Creating a shell object directly would run ShellExecute in this process instead.
  ComPtr<IShellWindows> windows;
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                reinterpret_cast<void**>(windows.GetAddressOf()));
  if (FAILED(hr)) return hr;
  VARIANT desktop{}, empty{};
  desktop.vt = VT_I4;
  desktop.lVal = CSIDL_DESKTOP;
  long hwnd = 0;
  ComPtr<IDispatch> found;
  hr = windows->FindWindowSW(&desktop, &empty, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, found.GetAddressOf());
  // FindWindowSW answers S_FALSE when there is no desktop window, for instance when Explorer is
  // not running. FAILED does not catch that, so it becomes E_FAIL here and `found` is not used
  // while null.
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  auto services = query<IServiceProvider>(found, IID_IServiceProvider);
  if (!services) return E_NOINTERFACE;
  ComPtr<IShellBrowser> browser;
  hr = services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(browser.GetAddressOf()));
  if (FAILED(hr)) return hr;
  ComPtr<IShellView> view;
  if (FAILED(hr = browser->QueryActiveShellView(view.GetAddressOf()))) return hr;
  ComPtr<IDispatch> background;
  hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, reinterpret_cast<void**>(background.GetAddressOf()));
  if (FAILED(hr)) return hr;
  auto folderView = query<IShellFolderViewDual>(background, IID_IShellFolderViewDual);
  if (!folderView) return E_NOINTERFACE;
  ComPtr<IDispatch> application;
  if (FAILED(hr = folderView->get_Application(application.GetAddressOf()))) return hr;
  auto shell = query<IShellDispatch2>(application, IID_IShellDispatch2);
  if (!shell) return E_NOINTERFACE;
  BSTR file = SysAllocString(url.c_str());
  // The zeroed VARIANT is VT_EMPTY, which leaves arguments, folder, verb and window state at their
  // defaults.
  hr = shell->ShellExecute(file, empty, empty, empty, empty);
  SysFreeString(file);
  return hr;
}

}  // namespace

// The address is checked first because ShellExecute opens files and programs as readily as web
// pages. Success means that Explorer took the request, not that a page has loaded.
base::Result<void> openInBrowser(const std::string& url) {
  if (!browserURI(url)) return base::fail("refusing to open " + base::quote(url) + " in the browser");
  // Never started from here: a browser started by this process would run
  // with its administrator rights.
  if (const HRESULT hr = openThroughDesktop(base::toWide(url)); FAILED(hr)) {
    // The cast to unsigned keeps the code in its usual form: E_FAIL prints as 80004005, where a
    // signed value would print as -7FFFBFFB.
    return base::fail(fmt::format("the browser can only be started through Windows Explorer, which did not answer "
                                  "(0x{:08X}): open {} yourself",
                                  static_cast<std::uint32_t>(hr), url));
  }
  return base::ok();
}

void setTitleBarTheme(HWND window, const std::string& theme) {
  // Stays empty when the value is missing or is not a DWORD, so darkTitleBar can tell "not set"
  // from 0.
  std::optional<std::uint32_t> appsLight;
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS) {
    appsLight = value;
  }
  // The attribute is read as a four-byte BOOL; a one-byte bool would have the wrong size.
  const BOOL dark = darkTitleBar(theme, appsLight) ? TRUE : FALSE;
  // dwmapi.dll is no KnownDLL: from System32, at run time.
  static const auto setAttribute =
      base::systemFunction<decltype(&::DwmSetWindowAttribute)>(L"dwmapi.dll", "DwmSetWindowAttribute");
  if (!setAttribute) return;
  // The attribute's number before Windows 10 20H1 was 19.
  constexpr DWORD kImmersiveDarkMode = 20, kImmersiveDarkModeOld = 19;
  // A Windows build that does not know number 20 refuses it, and only then is 19 tried. If that
  // fails too, the title bar just keeps its colour.
  if (FAILED(setAttribute(window, kImmersiveDarkMode, &dark, sizeof dark))) {
    setAttribute(window, kImmersiveDarkModeOld, &dark, sizeof dark);
  }
}

}  // namespace shell::webview2
