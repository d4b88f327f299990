// The Windows window (the real shell code of Wren-USB.exe) against the
// WebView2 runtime double, in this process under Wine. The double stands in
// for the runtime: it tests our reading of the WebView2 documentation, not
// the real runtime (tests/shell_win/runtime_double.cpp says what it does).
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "stick/prepare.h"
#include "runtime_setup.h"
#include "window_fixture.h"
#include "shell/assets.h"
#include "shell/webview2_win32.h"
#include "shell/window_settings.h"

namespace {

using shell_win_test::doubleCommand;
using shell_win_test::json;
using shell_win_test::eventually;
using shell_win_test::Window;
using shell_win_test::WindowTest;

json call(std::int64_t id, const std::string& kind, const std::string& method, const std::string& args) {
  return json{{"wren", "call"}, {"kind", kind}, {"id", id}, {"method", method}, {"args", args}};
}

json sendFromPage(const json& message, const std::string& source = shell::kStartURI) {
  return doubleCommand({{"op", "message"}, {"source", source}, {"json", message.dump()}});
}


TEST_F(WindowTest, OpensWithItsSettingsAndServesThePage) {
  Window w;
  ASSERT_TRUE(eventually([&] { return w.hwnd() != nullptr; }));
  ASSERT_TRUE(w.loaded());
  HWND hwnd = w.hwnd();

  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_STREQ(title, L"Wren USB");
  const UINT dpi = GetDpiForWindow(hwnd);
  RECT client{};
  GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right, MulDiv(1040, dpi, 96));
  EXPECT_EQ(client.bottom, MulDiv(760, dpi, 96));
  MINMAXINFO mm{};
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  RECT min{0, 0, MulDiv(720, dpi, 96), MulDiv(600, dpi, 96)};
  AdjustWindowRectExForDpi(&min, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  EXPECT_EQ(mm.ptMinTrackSize.x, min.right - min.left);
  EXPECT_EQ(mm.ptMinTrackSize.y, min.bottom - min.top);
  const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
  EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);  // framed, resizable, with minimise and maximise
  EXPECT_FALSE(IsZoomed(hwnd) || IsIconic(hwnd));
  EXPECT_EQ(GetMenu(hwnd), nullptr);
  LOGBRUSH brush{};
  GetObjectW(reinterpret_cast<HBRUSH>(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)), sizeof brush, &brush);
  EXPECT_EQ(brush.lbColor, RGB(8, 9, 11));

  const json r = doubleCommand({{"op", "record"}});
  EXPECT_EQ(r["background"], json({255, 8, 9, 11}));
  EXPECT_EQ(r["bounds"], json({0, 0, client.right, client.bottom}));
  EXPECT_EQ(r["visible"], true);
  EXPECT_EQ(r["runtimeType"], 0);
  EXPECT_EQ(r["targetVersion"], shell_win_test::kRuntimeVersion);
  EXPECT_EQ(r["schemes"], json::parse(R"([{"name":"wren","secure":true,"authority":true}])"));
  const std::string folder = r.value("userDataFolder", "");
  EXPECT_NE(folder.find("\\Wren USB\\WebView2"), std::string::npos) << folder;
  EXPECT_EQ(GetFileAttributesW(shell_win_test::wide(folder).c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            DWORD{FILE_ATTRIBUTE_DIRECTORY});
  // Inspectable only in a build configured with the developer option,
  // whatever its build type.
  const bool developer = shell::webview2::kDeveloperOptions;
  const json& s = r["settings"];
  EXPECT_EQ(s["AreDefaultContextMenusEnabled"], developer);
  EXPECT_EQ(s["AreDevToolsEnabled"], developer);
  EXPECT_EQ(s["IsStatusBarEnabled"], developer);
  EXPECT_EQ(s["AreBrowserAcceleratorKeysEnabled"], developer);
  EXPECT_EQ(s["IsWebMessageEnabled"], true);
  for (const char* off : {"IsZoomControlEnabled", "AreHostObjectsAllowed", "IsPinchZoomEnabled",
                          "IsSwipeNavigationEnabled", "IsReputationCheckingRequired"}) {
    EXPECT_EQ(s[off], false) << off;
  }
  ASSERT_EQ(r["scripts"].size(), 1u);
  EXPECT_NE(r["scripts"][0].get<std::string>().find("chrome.webview"), std::string::npos);

  // The page's files with their types and the policy; nothing else.
  const std::string csp = shell::contentSecurityPolicy();
  for (const char* path : {"index.html", "usb.js", "app.css", "favicon.svg", "fonts/OFL.txt",
                           "fonts/BarlowCondensed-Light.ttf"}) {
    const std::string uri = std::string("wren://app/") + path;
    const json got = doubleCommand({{"op", "resource"}, {"uri", uri}});
    const shell::Asset* a = shell::findAsset(uri);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(got["status"], 200) << path;
    const std::string headers = got.value("headers", "");
    EXPECT_NE(headers.find("Content-Type: " + shell::mimeType(path) + "\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Security-Policy: " + csp + "\r\n"), std::string::npos) << headers;
    std::string hex;
    for (std::size_t i = 0; i < a->size; ++i) {
      static const char* digits = "0123456789abcdef";
      hex += {digits[a->data[i] >> 4], digits[a->data[i] & 15]};
    }
    EXPECT_TRUE(got["bodyHex"] == hex) << path;
  }
  for (const char* uri : {"wren://app/missing.html", "wren://app/../index.html", "wren://app/%2e%2e/usb.js"}) {
    EXPECT_EQ(doubleCommand({{"op", "resource"}, {"uri", uri}})["status"], 404) << uri;
  }
  // Only the app's addresses reach the app at all.
  EXPECT_EQ(doubleCommand({{"op", "resource"}, {"uri", "https://example.com/index.html"}})["fired"], false);
}

TEST_F(WindowTest, BridgeCallsRepliesAndEvents) {
  Window w;
  ASSERT_TRUE(w.loaded());

  sendFromPage(call(1, "app", "Info", "[]"));
  ASSERT_TRUE(eventually([] { return !Window::reply(1).is_null(); }));
  const json info = Window::reply(1);
  EXPECT_EQ(info["ok"], true);
  const json value = json::parse(info.value("value", ""), nullptr, false);
  EXPECT_EQ(value["version"], "usb-v1.1");
  EXPECT_EQ(value["os"], "windows");

  sendFromPage(call(2, "app", "Info", "[1]"));
  sendFromPage(call(3, "app", "NoSuchMethod", "[]"));
  ASSERT_TRUE(eventually([] { return !Window::reply(2).is_null() && !Window::reply(3).is_null(); }));
  for (std::int64_t id : {2, 3}) {
    const json r = Window::reply(id);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["value"], app::dispatch(*app::NewApp(), id == 2 ? "Info" : "NoSuchMethod", id == 2 ? "[1]" : "[]").value);
  }

  // The page's own calls of the shell.
  sendFromPage(call(4, "runtime", "setTheme", R"(["dark"])"));
  sendFromPage(call(5, "runtime", "setTheme", R"(["purple"])"));
  EXPECT_EQ(Window::reply(4)["ok"], true);
  EXPECT_EQ(Window::reply(5)["ok"], false);

  // Messages from another origin are dropped before anything runs; a
  // message that is not a call has no answer.
  sendFromPage(call(6, "runtime", "logError", R"(["x"])"), "https://evil.example/");
  sendFromPage(call(7, "runtime", "logError", R"(["x"])"), "wren://application/");
  sendFromPage(json("just text"));
  sendFromPage(call(8, "runtime", "logError", R"(["x"])"));
  EXPECT_EQ(Window::reply(8)["ok"], true);
  EXPECT_TRUE(Window::reply(6).is_null());
  EXPECT_TRUE(Window::reply(7).is_null());

  // Events from any thread reach the page, on the window's thread.
  const shell::Context c = w.context();
  std::thread([&] { c.shell->Emit("log", "Copying"); }).join();
  c.shell->Emit("bytes", json{{"done", 1}, {"total", 2}});
  ASSERT_TRUE(eventually([] {
    int events = 0;
    for (const auto& m : doubleCommand({{"op", "record"}}).value("posted", json::array())) {
      if (m.value("wren", "") == "event") ++events;
    }
    return events == 2;
  }));
  const json r = doubleCommand({{"op", "record"}});
  std::vector<json> events;
  for (const auto& m : r["posted"]) {
    if (m["wren"] == "event") events.push_back(m);
  }
  EXPECT_EQ(events[0], json::parse(R"({"wren":"event","name":"log","payload":"\"Copying\""})"));
  EXPECT_EQ(events[1], json::parse(R"({"wren":"event","name":"bytes","payload":"{\"done\":1,\"total\":2}"})"));
  EXPECT_FALSE(r.contains("refusedPosts")) << r["refusedPosts"];
}

TEST_F(WindowTest, RefusesWhatLeavesTheApp) {
  Window w;
  ASSERT_TRUE(w.loaded());
  struct Case {
    json command;
    const char* key;
    bool want;
  } cases[] = {
      {{{"op", "navigate"}, {"uri", "https://example.com/"}}, "cancelled", true},
      {{{"op", "navigate"}, {"uri", "file:///C:/windows/win.ini"}}, "cancelled", true},
      {{{"op", "navigate"}, {"uri", "wren://application/index.html"}}, "cancelled", true},
      {{{"op", "navigate"}, {"uri", "javascript:alert(1)"}}, "cancelled", true},
      {{{"op", "navigate"}, {"uri", "wren://app/index.html"}}, "cancelled", false},
      {{{"op", "navigate"}, {"uri", "wren://app/index.html"}}, "loaded", true},
      {{{"op", "frameNavigate"}, {"uri", "https://example.com/"}}, "cancelled", true},
      {{{"op", "frameNavigate"}, {"uri", "wren://app/index.html"}}, "cancelled", true},
      {{{"op", "newWindow"}, {"uri", "wren://app/index.html"}}, "handled", true},
      {{{"op", "newWindow"}, {"uri", "wren://app/index.html"}}, "newWindow", false},
      {{{"op", "newWindow"}, {"uri", "http://example.com/"}, {"user", true}}, "handled", true},
      {{{"op", "permission"}, {"kind", 1}}, "denied", true},
      {{{"op", "permission"}, {"kind", 2}}, "denied", true},
      {{{"op", "download"}, {"uri", "wren://app/usb.js"}}, "cancelled", true},
      {{{"op", "externalScheme"}, {"uri", "mailto:a@example.com"}}, "cancelled", true},
  };
  for (const auto& c : cases) {
    const json got = doubleCommand(c.command);
    EXPECT_EQ(got.value(c.key, !c.want), c.want) << c.command.dump() << " -> " << got.dump();
  }
}

TEST_F(WindowTest, EveryCloseRequestAsksBeforeClose) {
  Window w;
  ASSERT_TRUE(w.loaded());
  w.keepOpen = true;
  w.close();
  ASSERT_TRUE(eventually([&] { return w.closeAsks == 1; }));
  Sleep(200);
  EXPECT_NE(w.hwnd(), nullptr);  // kept open
  w.keepOpen = false;
  w.close();
  auto r = w.join();
  EXPECT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(w.closeAsks, 2);
  EXPECT_EQ(doubleCommand({{"op", "record"}})["closed"], true);
}

// A controller whose preparation runs until the test lets it end (busy is
// set meanwhile), started by the page's own Prepare call.
class FakePreparation {
 public:
  FakePreparation() {
    auto fns = app::StickFunctions::real();
    // The preparation runs on a thread of the bridge's, which may outlive
    // this object when a test stops early.
    fns.Prepare = [s = state_](const stick::Options& o) -> base::Result<stick::PrepareResult> {
      o.OnLog("Erasing");
      s->started = true;
      while (!s->release) Sleep(20);
      o.OnLog("Ejected");
      s->ended = true;
      return stick::PrepareResult{.Ejected = true};
    };
    app = std::make_shared<app::App>(fns);
    app->setISOForTest({.Path = "C:\\wren-local-live.iso", .Version = "2.4.1"});
  }
  ~FakePreparation() { state_->release = true; }
  // The page asks for it, as call `id`.
  bool start(std::int64_t id) {
    sendFromPage(call(id, "app", "Prepare", R"([{"id":"3","name":"Flash Disk"},"update"])"));
    return eventually([this] { return state_->started.load(); });
  }
  void finish() { state_->release = true; }
  bool ended() const { return state_->ended; }

  std::shared_ptr<app::App> app;

 private:
  struct State {
    std::atomic<bool> started{false}, release{false}, ended{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::size_t navigations() { return doubleCommand({{"op", "record"}}).value("navigations", json::array()).size(); }

// The page's answer to its call `id` (it waits for it), as JSON.
json answer(std::int64_t id) {
  if (!eventually([id] { return !Window::reply(id).is_null(); })) return nullptr;
  const json r = Window::reply(id);
  if (!r.value("ok", false)) return json{{"error", r.value("value", "")}};
  return json::parse(r.value("value", "null"), nullptr, false);
}

// The message box this process shows, if any.
HWND messageBox() { return shell_win_test::topWindow(GetCurrentProcessId(), L"#32770"); }

std::wstring boxText(HWND box) {
  std::wstring best;
  EnumChildWindows(
      box,
      [](HWND h, LPARAM p) -> BOOL {
        wchar_t buf[1024] = {};
        GetWindowTextW(h, buf, 1024);
        auto* best = reinterpret_cast<std::wstring*>(p);
        if (wcslen(buf) > best->size()) *best = buf;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&best));
  return best;
}

// The page's process ends (or hangs) during a preparation: the page is
// loaded again, finds the preparation through Running, and the preparation
// goes on to its end. The old page's Prepare call is not answered to the
// new page, which numbers its calls afresh.
TEST_F(WindowTest, APageProcessThatEndsLoadsThePageAgainAndThePreparationGoesOn) {
  FakePreparation prep;
  Window w(prep.app);
  ASSERT_TRUE(w.loaded());
  ASSERT_TRUE(prep.start(7));
  for (int kind : {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                   COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE}) {
    const std::size_t before = navigations();
    EXPECT_EQ(doubleCommand({{"op", "processFailed"}, {"kind", kind}})["handlers"], 1);
    ASSERT_TRUE(eventually([&] {
      const json r = doubleCommand({{"op", "record"}});
      const json& n = r.value("navigations", json::array());
      return n.size() > before && n.back().value("uri", "") == shell::kStartURI && n.back().value("loaded", false);
    })) << kind;
  }
  sendFromPage(call(1, "app", "Running", "[]"));
  const json running = answer(1);
  EXPECT_EQ(running.value("running", false), true) << running.dump();
  EXPECT_EQ(running["log"], json::array({"Erasing"}));
  EXPECT_NE(w.hwnd(), nullptr);
  EXPECT_FALSE(prep.ended());

  prep.finish();
  ASSERT_TRUE(eventually([&] { return prep.ended(); }));
  std::int64_t id = 100;
  ASSERT_TRUE(eventually([&] {
    sendFromPage(call(++id, "app", "Running", "[]"));
    return answer(id).value("running", true) == false;
  }));
  Sleep(300);
  EXPECT_TRUE(Window::reply(7).is_null()) << "the old page's call was answered to the new one";
  w.close();
  auto r = w.join();
  EXPECT_TRUE(r.has_value()) << r.error().text();
}

// The browser process ends: the web view is closed and made again, on a new
// environment, and the new page works.
TEST_F(WindowTest, ABrowserProcessThatEndsMakesTheWebViewAgain) {
  Window w;
  ASSERT_TRUE(w.loaded());
  const int first = doubleCommand({{"op", "record"}}).value("environment", 0);
  EXPECT_EQ(doubleCommand({{"op", "processFailed"}, {"kind", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED}})["handlers"], 1);
  ASSERT_TRUE(eventually([&] { return doubleCommand({{"op", "record"}}).value("environment", 0) > first; }));
  ASSERT_TRUE(w.loaded());
  sendFromPage(call(1, "app", "Info", "[]"));
  EXPECT_EQ(answer(1).value("version", ""), "usb-v1.1");
  EXPECT_EQ(messageBox(), nullptr);
  w.close();
  auto r = w.join();
  EXPECT_TRUE(r.has_value()) << r.error().text();
}

// A browser process that keeps ending is given up: the window ends with the
// reason in a message box (the program then exits with status 1), but only
// once a running preparation has ended; until then the window stays.
TEST_F(WindowTest, ABrowserThatKeepsEndingIsGivenUpAfterThePreparation) {
  for (const bool preparing : {false, true}) {
    SCOPED_TRACE(preparing ? "during a preparation" : "idle");
    FakePreparation prep;
    Window w(prep.app);
    ASSERT_TRUE(w.loaded());
    if (preparing) {
      ASSERT_TRUE(prep.start(7));
    }
    for (int i = 0; i < 3; ++i) {
      const int env = doubleCommand({{"op", "record"}}).value("environment", 0);
      doubleCommand({{"op", "processFailed"}, {"kind", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED}});
      ASSERT_TRUE(eventually([&] { return doubleCommand({{"op", "record"}}).value("environment", 0) > env; })) << i;
      ASSERT_TRUE(w.loaded()) << i;
    }
    doubleCommand({{"op", "processFailed"}, {"kind", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED}});
    if (preparing) {
      Sleep(1500);
      EXPECT_EQ(messageBox(), nullptr);
      EXPECT_NE(w.hwnd(), nullptr);
      EXPECT_FALSE(prep.ended());
      prep.finish();
    }
    HWND box = nullptr;
    ASSERT_TRUE(eventually([&] { return (box = messageBox()) != nullptr; }));
    EXPECT_TRUE(prep.ended() || !preparing);
    const std::string text = shell_win_test::narrow(boxText(box));
    EXPECT_NE(text.find("The WebView2 runtime stopped several times in a row"), std::string::npos) << text;
    SendMessageW(box, WM_COMMAND, IDOK, 0);
    auto r = w.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "the WebView2 runtime stopped several times in a row; please restart Wren USB");
  }
}

// Logging off during a preparation is refused (with the reason where the
// system keeps one) and the preparation goes on; idle, the window agrees.
TEST_F(WindowTest, LogoffWaitsForAPreparation) {
  FakePreparation prep;
  Window w(prep.app);
  ASSERT_TRUE(w.loaded());
  EXPECT_EQ(SendMessageW(w.hwnd(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  ASSERT_TRUE(prep.start(7));
  EXPECT_EQ(SendMessageW(w.hwnd(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
  EXPECT_EQ(SendMessageW(w.hwnd(), WM_QUERYENDSESSION, 0, 0), FALSE);  // shutting down
  using QueryFn = BOOL(WINAPI*)(HWND, LPWSTR, DWORD*);
  if (auto query = reinterpret_cast<QueryFn>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "ShutdownBlockReasonQuery")))) {
    wchar_t reason[128] = {};
    DWORD n = 128;
    ASSERT_TRUE(query(w.hwnd(), reason, &n));
    EXPECT_STREQ(reason, L"Still writing the stick");
  }
  EXPECT_NE(w.hwnd(), nullptr);
  EXPECT_FALSE(prep.ended());
  prep.finish();
  ASSERT_TRUE(eventually([&] { return prep.ended(); }));
  ASSERT_TRUE(eventually([&] { return SendMessageW(w.hwnd(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) == TRUE; }));
  w.close();
  EXPECT_TRUE(w.join().has_value());
}

// Moving the window tells the web view (its pop-ups and accessibility
// follow the window).
TEST_F(WindowTest, MovesAreToldToTheWebView) {
  Window w;
  ASSERT_TRUE(w.loaded());
  const int before = doubleCommand({{"op", "record"}}).value("positionChanged", 0);
  SetWindowPos(w.hwnd(), nullptr, 40, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(eventually([&] { return doubleCommand({{"op", "record"}}).value("positionChanged", 0) > before; }));
}

}  // namespace
