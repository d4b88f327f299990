// Wren-USB.exe itself under Wine: its window opens on the runtime double
// (which stands in for the WebView2 runtime, see runtime_double.cpp) and a
// screenshot of it is kept in the build tree; without a runtime installed
// for all users, or with one that cannot serve the page (too old, the app's
// scheme ignored, no environment), it shows why and ends with status 1.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "runtime_setup.h"
#include "shell/webview2_runtime.h"
#include "support/temp_dir.h"

namespace {

using shell_win_test::eventually;
using shell_win_test::Registration;
using shell_win_test::topWindow;
using shell_win_test::wide;

std::wstring text(HWND h) {
  wchar_t buf[2048] = {};
  GetWindowTextW(h, buf, 2048);
  return buf;
}

// The longest text of a window's children (the message of a message box,
// the "loaded …" caption of the double's view).
std::wstring childText(HWND parent) {
  std::wstring best;
  EnumChildWindows(
      parent,
      [](HWND h, LPARAM p) -> BOOL {
        auto* best = reinterpret_cast<std::wstring*>(p);
        const std::wstring t = text(h);
        if (t.size() > best->size()) *best = t;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&best));
  return best;
}


class Program {
 public:
  Program(const std::wstring& stderrPath, const wchar_t* env) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    err_ = CreateFileW(stderrPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = err_;
    si.hStdOutput = err_;
    std::wstring cmd = L"\"" + wide(WREN_USB_BINARY) + L"\"";
    ok_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                         const_cast<wchar_t*>(env), nullptr, &si, &pi_);
  }
  ~Program() {
    if (ok_ && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
    if (ok_) {
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
    }
    CloseHandle(err_);
  }
  bool started() const { return ok_; }
  DWORD pid() const { return pi_.dwProcessId; }
  // The exit status, or -1 when it did not end within 30 seconds.
  long wait() {
    if (WaitForSingleObject(pi_.hProcess, 30000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<long>(code);
  }

 private:
  HANDLE err_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION pi_{};
  BOOL ok_ = FALSE;
};

// A 24-bit BMP of what the screen shows of the window.
bool screenshot(HWND hwnd, const std::string& path) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  SelectObject(mem, old);
  BITMAPINFOHEADER bi{sizeof bi, w, h, 1, 24, BI_RGB};
  const int stride = (w * 3 + 3) & ~3;
  std::vector<char> pixels(static_cast<std::size_t>(stride) * h);
  GetDIBits(mem, bmp, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bi;
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(pixels.size());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  out.write(reinterpret_cast<const char*>(&bi), sizeof bi);
  out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  return static_cast<bool>(out);
}

std::string readAll(const std::wstring& path) {
  std::ifstream in(shell_win_test::narrow(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Program, OpensItsWindowOnTheRuntime) {
  Registration reg;
  ASSERT_EQ(reg.problem(), "");
  testing_support::TempDir dir;
  const std::wstring err = dir.path().wstring() + L"\\stderr.txt";
  Program p(err, nullptr);
  ASSERT_TRUE(p.started());
  HWND w = nullptr;
  ASSERT_TRUE(eventually([&] { return (w = topWindow(p.pid(), L"WrenUSBWindow")) != nullptr; }));
  EXPECT_EQ(text(w), L"Wren USB");
  ASSERT_TRUE(eventually([&] { return childText(w).rfind(L"loaded wren://app/index.html", 0) == 0; }))
      << shell_win_test::narrow(childText(w));
  RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  Sleep(500);
  EXPECT_TRUE(screenshot(w, WREN_SCREENSHOT));
  PostMessageW(w, WM_CLOSE, 0, 0);  // idle: closes without a question
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(readAll(err), "");
}

// This process's environment and one more variable, as a block for
// CreateProcessW.
std::wstring environmentWith(const std::wstring& assignment) {
  std::wstring env;
  for (const wchar_t* e = GetEnvironmentStringsW(); *e; e += wcslen(e) + 1) env += std::wstring(e) + L'\0';
  return env + assignment + L'\0' + L'\0';
}

// Runs the program, which must show its message box with `want` and the
// download page and no window, and end with status 1 after the box, with
// the message on standard error.
void expectRefusal(const std::wstring& env, const std::string& want) {
  testing_support::TempDir dir;
  const std::wstring err = dir.path().wstring() + L"\\stderr.txt";
  Program p(err, env.c_str());
  ASSERT_TRUE(p.started());
  HWND box = nullptr;
  ASSERT_TRUE(eventually([&] { return (box = topWindow(p.pid(), L"#32770")) != nullptr; })) << want;
  EXPECT_EQ(text(box), L"Wren USB");
  const std::string message = shell_win_test::narrow(childText(box));
  EXPECT_NE(message.find(want), std::string::npos) << message;
  EXPECT_NE(message.find(shell::webview2::kDownloadPage), std::string::npos) << message;
  EXPECT_EQ(topWindow(p.pid(), L"WrenUSBWindow"), nullptr);
  SendMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(readAll(err), message + "\r\n");  // standard error is in text mode
}

TEST(Program, WithoutARuntimeForAllUsersSaysWhereToGetIt) {
  // Installed for this user only, and named by the environment override:
  // neither is used.
  Registration reg({.machine = false, .user = true});
  ASSERT_EQ(reg.problem(), "");
  expectRefusal(environmentWith(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=" + std::wstring(shell_win_test::kRuntimeFolder)),
                "installed for this user only");
}

// A runtime registered as current that turns out unable to serve the page
// once loaded: the window does not stay empty.
TEST(Program, ARuntimeThatCannotServeThePageSaysWhereToGetTheCurrentOne) {
  Registration reg;
  ASSERT_EQ(reg.problem(), "");
  struct Case {
    const wchar_t* actingAs;  // the double's WREN_RUNTIME_DOUBLE_AS
    const char* want;
  } cases[] = {
      {LR"({"version":"109.0.1518.78","schemes":false})", "the installed version is 109.0.1518.78"},
      {LR"({"schemes":false})", "the installed runtime ignored the page's own address scheme"},
      {LR"({"createResult":2147500034})",
       "the installed runtime did not start (creating the web view environment: the WebView2 runtime is too old for "
       "this program (0x80004002))"},
  };
  for (const auto& c : cases) expectRefusal(environmentWith(std::wstring(L"WREN_RUNTIME_DOUBLE_AS=") + c.actingAs), c.want);
}

}  // namespace
