// The window shell on Windows: a Win32 window hosting Microsoft Edge
// WebView2, loaded by our own loader (shell/webview2_loader_win32.cpp). The
// page is served from the executable under the app's own scheme through
// WebResourceRequested; the bridge is the web view's message channel of the
// top document; every navigation away from the app's scheme, every frame,
// new window, download and permission is refused. Everything that decides
// is portable (assets, protocol, webview2_runtime, webview2_options,
// webview2_data_folder, window_events); this file wires it up.
//
// A web view that dies is brought back: a page (renderer) process that
// ended loads the page again; a browser process that ended is closed and
// the environment and web view are made again, a few times at most. Only
// when that fails does the window end, with the reason in a message box,
// and never while a preparation runs: the window then waits for it.
#include "shell/webview2_win32.h"  // windows.h before the other system headers

#include <shlwapi.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>

#include "app/bridge.h"
#include "base/text.h"
#include "base/win32.h"
#include "shell/assets.h"
#include "shell/log.h"
#include "shell/protocol.h"
#include "shell/relay.h"
#include "shell/window_events.h"

namespace shell {

namespace webview2 {

namespace {

using namespace std::chrono_literals;

constexpr wchar_t kWindowClass[] = L"WrenUSBWindow";
constexpr UINT kRunQueued = WM_APP + 1;
constexpr UINT_PTR kHoldTimer = 1;      // a failed window waits for the preparation
constexpr UINT_PTR kShutdownTimer = 2;  // a held logoff waits for the preparation

constexpr const char* kBrowserGaveUp =
    "the WebView2 runtime stopped several times in a row; please restart Wren USB";
constexpr const wchar_t* kHeldNote =
    L"The window cannot show its page any more. Wren USB is still writing the stick and closes when it "
    L"has finished: do not unplug the stick.";

std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// The address a navigation or a new window asks for, and whether the user
// asked for it.
template <class Args>
std::pair<std::string, bool> requested(Args* a) {
  LPWSTR raw = nullptr;
  a->get_Uri(&raw);
  BOOL user = FALSE;
  a->get_IsUserInitiated(&user);
  return {takeString(raw), user != FALSE};
}

// The COM handler for a web view event of interface H whose arguments are
// of type A, calling f(args).
template <class H, class A, class F>
ComPtr<H> handler(REFIID iid, F f) {
  return callback<H>(iid, [f = std::move(f)](ICoreWebView2*, A* a) { return f(a); });
}

class WebViewShell final : public Shell {
 public:
  explicit WebViewShell(const Settings& s) : settings_(s) {}

  base::Result<void> run();

  void Emit(const std::string& event, nlohmann::ordered_json value) override;
  base::Result<std::string> Question(const QuestionDialog& d) override;
  base::Result<std::string> OpenFile(const OpenFileDialog& d) override;
  base::Result<void> OpenURL(const std::string& url) override;

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

  // Queues f for the window's thread; false once the window has closed.
  bool post(std::function<void()> f);
  void runQueued();
  // Runs f on the window's thread and waits for its value; at once when
  // called there.
  template <class F>
  auto onWindowThread(F f) -> decltype(f());

  SIZE scaled(int width, int height) const;
  bool working() const { return settings_.Working && settings_.Working(); }
  void fail(base::Error e);
  void hold();
  void timer(UINT_PTR id);
  void queryEndSession(LRESULT* answer);
  void paintHeld();

  // The web view's life: made, lost and made again.
  void createEnvironment();
  HRESULT environmentCreated(HRESULT hr, ICoreWebView2Environment* env);
  HRESULT controllerCreated(HRESULT hr, ICoreWebView2Controller* controller);
  void closeWebView();
  void restartBrowser();
  void reloadPage(const char* what);

  // Setting the web view up: its switches, the guards that keep it on the
  // app's page, the page's own events, and the page itself.
  void configure();
  void applySettings();
  void addGuards();
  void addPageEvents();
  void startPage();
  void fitToWindow();

  // The handlers of the web view's events.
  HRESULT onNavigationStarting(ICoreWebView2NavigationStartingEventArgs* a);
  HRESULT onNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* a);
  HRESULT onNavigationCompleted(ICoreWebView2NavigationCompletedEventArgs* a);
  HRESULT onProcessFailed(ICoreWebView2ProcessFailedEventArgs* a);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void received(ICoreWebView2WebMessageReceivedEventArgs* args);
  void postToPage(const std::string& json);
  void deliverEvent(std::string json);

  Settings settings_;
  HWND hwnd_ = nullptr;
  DWORD thread_ = 0;
  Context ctx_;
  std::optional<base::Error> failure_;
  CreateEnvironmentFn create_ = nullptr;
  std::wstring dataFolder_;
  // Set by the environment options once the runtime has read the app's
  // scheme from them.
  std::shared_ptr<std::atomic<bool>> schemesRead_ = std::make_shared<std::atomic<bool>>(false);
  ComPtr<ICoreWebView2Environment> env_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;

  // Window thread only from here on.
  // Events wait here until the page has loaded.
  bool pageReady_ = false;
  PendingEvents queuedEvents_;
  // Counts the documents: a reply goes only to the document that called.
  std::uint64_t document_ = 0;
  RestartBudget reloads_{3, 5min};
  RestartBudget browserRestarts_{3, 5min};
  // The window failed while a preparation ran and waits for its end.
  bool held_ = false;
  bool shutdownBlocked_ = false;
  std::string theme_ = "system";  // what the page chose for the title bar

  std::mutex mu_;  // guards queue_ and closed_
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
};

bool WebViewShell::post(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !hwnd_) return false;
    queue_.push_back(std::move(f));
  }
  PostMessageW(hwnd_, kRunQueued, 0, 0);
  return true;
}

void WebViewShell::runQueued() {
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
  }
}

template <class F>
auto WebViewShell::onWindowThread(F f) -> decltype(f()) {
  using T = decltype(f());
  if (GetCurrentThreadId() == thread_) return f();
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  if (!post([f = std::move(f), done]() mutable { done->set_value(f()); })) {
    return base::fail("the window has closed");
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return base::fail("the window has closed");  // closed before it ran
  }
}

SIZE WebViewShell::scaled(int width, int height) const {
  const UINT dpi = GetDpiForWindow(hwnd_);
  RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), 96), MulDiv(height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

// The window ends with the failure, unless a preparation runs: ending the
// program would abandon it, so the window waits for its end.
void WebViewShell::fail(base::Error e) {
  if (!failure_) failure_ = std::move(e);
  if (!hwnd_) return;
  if (working()) {
    hold();
    return;
  }
  DestroyWindow(hwnd_);
}

void WebViewShell::hold() {
  if (held_) return;
  held_ = true;
  closeWebView();
  InvalidateRect(hwnd_, nullptr, TRUE);
  SetTimer(hwnd_, kHoldTimer, 1000, nullptr);
}

void WebViewShell::timer(UINT_PTR id) {
  if (working()) return;
  KillTimer(hwnd_, id);
  if (id == kHoldTimer) {
    DestroyWindow(hwnd_);
  } else if (id == kShutdownTimer && shutdownBlocked_) {
    ShutdownBlockReasonDestroy(hwnd_);
    shutdownBlocked_ = false;
  }
}

// Logging off or shutting down would end a preparation half way: it is
// refused with the reason Windows shows beside the program, until the
// preparation has ended.
void WebViewShell::queryEndSession(LRESULT* answer) {
  if (!working()) {
    *answer = TRUE;
    return;
  }
  if (!shutdownBlocked_ && ShutdownBlockReasonCreate(hwnd_, base::toWide(settings_.WorkingText).c_str())) {
    shutdownBlocked_ = true;
    SetTimer(hwnd_, kShutdownTimer, 1000, nullptr);
  }
  *answer = FALSE;
}

void WebViewShell::paintHeld() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  RECT r{};
  GetClientRect(hwnd_, &r);
  const UINT dpi = GetDpiForWindow(hwnd_);
  InflateRect(&r, -MulDiv(48, static_cast<int>(dpi), 96), -MulDiv(48, static_cast<int>(dpi), 96));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0xE8, 0xE6, 0xE1));
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  DrawTextW(dc, kHeldNote, -1, &r, DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  EndPaint(hwnd_, &ps);
}

// ---------------------------------------------------------------------------
// The window

LRESULT CALLBACK WebViewShell::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<WebViewShell*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<WebViewShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(msg, wp, lp);
}

LRESULT WebViewShell::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kRunQueued:
      runQueued();
      return 0;
    case WM_GETMINMAXINFO: {
      // No maximum: only the smallest tracking size is set.
      const SIZE min = scaled(settings_.MinWidth, settings_.MinHeight);
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      mm->ptMinTrackSize = {min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      fitToWindow();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // Pop-ups and accessibility of the web view follow the window.
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_SETTINGCHANGE:
      if (lp && themeFollowsSettingChange(theme_, narrow(reinterpret_cast<const wchar_t*>(lp)))) {
        setTitleBarTheme(hwnd_, theme_);
      }
      break;
    case WM_QUERYENDSESSION: {
      LRESULT answer = TRUE;
      queryEndSession(&answer);
      return answer;
    }
    case WM_TIMER:
      timer(static_cast<UINT_PTR>(wp));
      return 0;
    case WM_PAINT:
      if (!held_) break;
      paintHeld();
      return 0;
    case WM_CLOSE:
      if (settings_.OnBeforeClose && settings_.OnBeforeClose(ctx_)) return 0;  // stays open
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY: {
      {
        std::lock_guard lock(mu_);
        closed_ = true;
        queue_.clear();
      }
      if (shutdownBlocked_) ShutdownBlockReasonDestroy(hwnd_);
      if (controller_) controller_->Close();
      PostQuitMessage(0);
      return 0;
    }
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

void WebViewShell::fitToWindow() {
  if (!controller_) return;
  RECT r{};
  GetClientRect(hwnd_, &r);
  controller_->put_Bounds(r);
}

base::Result<void> WebViewShell::run() {
  thread_ = GetCurrentThreadId();
  // The web view needs a single-threaded apartment on its thread.
  const HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(co)) return base::fail(failureText("starting COM on the window's thread", co));
  auto create = loadRuntime();
  if (!create) return base::fail(create.error());
  clearBrowserOverrides();
  create_ = *create;
  auto dataFolder = prepareUserDataFolder();
  if (!dataFolder) return base::fail(base::Error("the web view's data folder: " + dataFolder.error().text()));
  dataFolder_ = *dataFolder;

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const COLORREF background = RGB(settings_.Background.R, settings_.Background.G, settings_.Background.B);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = CreateSolidBrush(background);  // until the page has painted
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return base::fail("registering the window class: " + base::winErrorText(GetLastError()));
  }
  if (!CreateWindowExW(0, kWindowClass, base::toWide(settings_.Title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                       CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this)) {
    return base::fail("creating the window: " + base::winErrorText(GetLastError()));
  }
  const SIZE initial = scaled(settings_.Width, settings_.Height);
  SetWindowPos(hwnd_, nullptr, 0, 0, initial.cx, initial.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);

  ctx_ = Context{base::Context::withCancel(base::Context::background()), this};
  if (settings_.OnStartup) settings_.OnStartup(ctx_);

  createEnvironment();

  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  ctx_.ctx->cancel();
  view_.Reset();
  controller_.Reset();
  env_.Reset();
  if (failure_) return base::fail(*failure_);
  return base::ok();
}

// ---------------------------------------------------------------------------
// The web view's life

void WebViewShell::createEnvironment() {
  auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this](HRESULT hr, ICoreWebView2Environment* env) { return environmentCreated(hr, env); });
  auto options = makeEnvironmentOptions(schemesRead_);
  const HRESULT hr = create_(true, 0, dataFolder_.c_str(), options.Get(), done.Get());
  if (FAILED(hr)) fail(base::Error(environmentFailedText(hr)));
}

HRESULT WebViewShell::environmentCreated(HRESULT hr, ICoreWebView2Environment* env) {
  if (FAILED(hr) || !env) {
    fail(base::Error(environmentFailedText(FAILED(hr) ? hr : E_POINTER)));
    return S_OK;
  }
  if (!hwnd_ || !IsWindow(hwnd_) || held_) return S_OK;
  // The registered version may not be the one that runs (an update in
  // between): the running runtime's own says whether it can show the page.
  LPWSTR version = nullptr;
  if (SUCCEEDED(env->get_BrowserVersionString(&version))) {
    if (const std::string v = takeString(version); olderThanMinimum(v)) {
      fail(base::Error(oldRuntimeText(v)));
      return S_OK;
    }
  }
  env_ = env;
  const HRESULT c = env_->CreateCoreWebView2Controller(
      hwnd_, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                 IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                 [this](HRESULT hr, ICoreWebView2Controller* c) { return controllerCreated(hr, c); })
                 .Get());
  if (FAILED(c)) fail(base::Error(failureText("creating the web view", c)));
  return S_OK;
}

HRESULT WebViewShell::controllerCreated(HRESULT hr, ICoreWebView2Controller* controller) {
  if (FAILED(hr) || !controller) {
    fail(base::Error(failureText("creating the web view", FAILED(hr) ? hr : E_POINTER)));
    return S_OK;
  }
  if (!hwnd_ || !IsWindow(hwnd_) || held_) {
    controller->Close();
    return S_OK;
  }
  controller_ = controller;
  if (FAILED(hr = controller_->get_CoreWebView2(&view_))) {
    fail(base::Error(failureText("reaching the web view", hr)));
    return S_OK;
  }
  configure();
  return S_OK;
}

void WebViewShell::closeWebView() {
  if (controller_) controller_->Close();
  view_.Reset();
  controller_.Reset();
  env_.Reset();
  pageReady_ = false;
}

// The browser process ended: its web view is gone for good. A new
// environment and web view take its place, a few times at most.
void WebViewShell::restartBrowser() {
  if (held_) return;
  if (!browserRestarts_.take(RestartBudget::Clock::now())) {
    fail(base::Error(kBrowserGaveUp));
    return;
  }
  logError("the web view's browser process ended; starting it again");
  closeWebView();
  createEnvironment();
}

// The page's process ended or hangs: the page is loaded again and reads
// back what runs. When that keeps happening, the whole web view is made
// again.
void WebViewShell::reloadPage(const char* what) {
  if (!view_) return;
  if (!reloads_.take(RestartBudget::Clock::now())) {
    logError(std::string("the page's process ") + what + " again; starting the web view again");
    restartBrowser();
    return;
  }
  logError(std::string("the page's process ") + what + "; loading the page again");
  pageReady_ = false;
  if (HRESULT hr = view_->Navigate(base::toWide(kStartURI).c_str()); FAILED(hr)) {
    logError(failureText("loading the page again", hr));
    restartBrowser();
  }
}

// ---------------------------------------------------------------------------
// Setting the web view up

void WebViewShell::configure() {
  applySettings();
  addGuards();
  addPageEvents();
  fitToWindow();
  controller_->put_IsVisible(TRUE);
  startPage();
}

void WebViewShell::applySettings() {
  // The window's colour shows through until the page has painted.
  if (auto c2 = query<ICoreWebView2Controller2>(controller_, IID_ICoreWebView2Controller2)) {
    COREWEBVIEW2_COLOR bg{settings_.Background.A, settings_.Background.R, settings_.Background.G,
                          settings_.Background.B};
    if (HRESULT hr = c2->put_DefaultBackgroundColor(bg); FAILED(hr)) {
      logError(failureText("setting the web view's background", hr));
    }
  }
  ComPtr<ICoreWebView2Settings> s;
  if (SUCCEEDED(view_->get_Settings(&s))) applyWebViewSettings(s.Get(), webViewSettings(kDeveloperOptions));
}

// Nothing takes the web view away from the app's page: no other address,
// frame, window, permission, download or external program.
void WebViewShell::addGuards() {
  EventRegistrationToken token{};
  view_->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
          IID_ICoreWebView2NavigationStartingEventHandler, [this](auto* a) { return onNavigationStarting(a); })
          .Get(),
      &token);
  view_->add_FrameNavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
          IID_ICoreWebView2NavigationStartingEventHandler, [](auto* a) { return a->put_Cancel(TRUE); })
          .Get(),
      &token);
  view_->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
          IID_ICoreWebView2NewWindowRequestedEventHandler, [this](auto* a) { return onNewWindowRequested(a); })
          .Get(),
      &token);
  view_->add_PermissionRequested(
      handler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2PermissionRequestedEventArgs>(
          IID_ICoreWebView2PermissionRequestedEventHandler,
          [](auto* a) { return a->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY); })
          .Get(),
      &token);
  if (auto v4 = query<ICoreWebView2_4>(view_, IID_ICoreWebView2_4)) {
    v4->add_DownloadStarting(handler<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2DownloadStartingEventArgs>(
                                 IID_ICoreWebView2DownloadStartingEventHandler,
                                 [](auto* a) {
                                   a->put_Handled(TRUE);
                                   return a->put_Cancel(TRUE);
                                 })
                                 .Get(),
                             &token);
  }
  if (auto v18 = query<ICoreWebView2_18>(view_, IID_ICoreWebView2_18)) {
    v18->add_LaunchingExternalUriScheme(
        handler<ICoreWebView2LaunchingExternalUriSchemeEventHandler, ICoreWebView2LaunchingExternalUriSchemeEventArgs>(
            IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler, [](auto* a) { return a->put_Cancel(TRUE); })
            .Get(),
        &token);
  }
}

// The page's load, its process, its messages and its files.
void WebViewShell::addPageEvents() {
  EventRegistrationToken token{};
  view_->add_NavigationCompleted(
      handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2NavigationCompletedEventArgs>(
          IID_ICoreWebView2NavigationCompletedEventHandler, [this](auto* a) { return onNavigationCompleted(a); })
          .Get(),
      &token);
  view_->add_ProcessFailed(handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>(
                               IID_ICoreWebView2ProcessFailedEventHandler, [this](auto* a) { return onProcessFailed(a); })
                               .Get(),
                           &token);
  view_->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [this](auto* a) {
            received(a);
            return S_OK;
          })
          .Get(),
      &token);
  const std::wstring filter = base::toWide(std::string(kScheme) + "://app/*");
  view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view_->add_WebResourceRequested(
      handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [this](auto* a) {
            serve(a);
            return S_OK;
          })
          .Get(),
      &token);
}

void WebViewShell::startPage() {
  // The page script must be in place before the first document starts.
  const HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(
      base::toWide(webView2PageScript()).c_str(),
      callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
          [this](HRESULT hr, LPCWSTR) {
            if (FAILED(hr)) {
              fail(base::Error(failureText("adding the page script", hr)));
              return S_OK;
            }
            if (view_) {
              if (HRESULT n = view_->Navigate(base::toWide(kStartURI).c_str()); FAILED(n)) {
                fail(base::Error(failureText("opening the page", n)));
              }
            }
            return S_OK;
          })
          .Get());
  if (FAILED(hr)) fail(base::Error(failureText("adding the page script", hr)));
}

// ---------------------------------------------------------------------------
// The web view's events

HRESULT WebViewShell::onNavigationStarting(ICoreWebView2NavigationStartingEventArgs* a) {
  const auto [uri, user] = requested(a);
  switch (decideNavigation(uri, true, user)) {
    case Navigation::Allow:
      pageReady_ = false;  // a new document: events wait for it
      ++document_;
      return S_OK;
    case Navigation::OpenInBrowser:
      (void)OpenURL(uri);
      break;
    case Navigation::Refuse:
      break;
  }
  return a->put_Cancel(TRUE);
}

HRESULT WebViewShell::onNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* a) {
  const auto [uri, user] = requested(a);
  if (decideNavigation(uri, false, user) == Navigation::OpenInBrowser) (void)OpenURL(uri);
  return a->put_Handled(TRUE);  // and no new window
}

HRESULT WebViewShell::onNavigationCompleted(ICoreWebView2NavigationCompletedEventArgs* a) {
  BOOL ok = FALSE;
  a->get_IsSuccess(&ok);
  if (!ok && !*schemesRead_) {
    // A runtime that never read the app's scheme cannot load any of the
    // app's addresses: say so rather than stay an empty window.
    fail(base::Error(schemeRefusedText()));
    return S_OK;
  }
  if (!ok) {
    COREWEBVIEW2_WEB_ERROR_STATUS status{};
    a->get_WebErrorStatus(&status);
    logError("the page did not load (web error " + std::to_string(static_cast<int>(status)) + ")");
    return S_OK;
  }
  pageReady_ = true;
  if (queuedEvents_.dropped() > 0) {
    logError(std::to_string(queuedEvents_.dropped()) + " events for the page were dropped while it loaded");
  }
  for (auto& e : queuedEvents_.take()) postToPage(e);
  return S_OK;
}

HRESULT WebViewShell::onProcessFailed(ICoreWebView2ProcessFailedEventArgs* a) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  a->get_ProcessFailedKind(&kind);
  // The web view is made again or reloaded from the message loop, after
  // this handler has returned to the runtime.
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      post([this] { restartBrowser(); });
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      post([this] { reloadPage("ended"); });
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      post([this] { reloadPage("stopped responding"); });
      break;
    default:
      // Frames are refused; the runtime starts its other helpers again
      // itself.
      logError("a web view process failed (kind " + std::to_string(static_cast<int>(kind)) + ")");
      break;
  }
  return S_OK;
}

void WebViewShell::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(&request))) return;
  LPWSTR raw = nullptr;
  request->get_Uri(&raw);
  const Asset* a = findAsset(takeString(raw));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (!a) {
    env_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response);
  } else {
    std::string headers;
    for (const auto& [name, value] : pageHeaders(*a)) headers += name + ": " + value + "\r\n";
    ComPtr<IStream> body;
    body.Attach(SHCreateMemStream(a->data, static_cast<UINT>(a->size)));
    env_->CreateWebResourceResponse(body.Get(), 200, L"OK", base::toWide(headers).c_str(), &response);
  }
  if (response) args->put_Response(response.Get());
}

// ---------------------------------------------------------------------------
// The bridge

void WebViewShell::received(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  args->get_Source(&raw);
  const std::string source = takeString(raw);
  if (!appURI(source)) return;  // only the app's own page may call
  args->get_WebMessageAsJson(&raw);
  const auto call = parsePageCall(takeString(raw));
  if (!call) return;  // no id to answer
  const std::int64_t id = call->id;
  if (call->kind == "runtime") {
    const RuntimeCall rc = parseRuntimeCall(call->method, call->args);
    if (rc.kind == RuntimeCall::LogError) {
      logError(pageLogLine(rc.arg));
    } else if (rc.kind == RuntimeCall::SetTheme) {
      theme_ = rc.arg;
      setTitleBarTheme(hwnd_, theme_);
    } else {
      postToPage(replyMessage(id, false, "unknown runtime call"));
      return;
    }
    postToPage(replyMessage(id, true, "null"));
    return;
  }
  if (call->kind != "app" || !settings_.Bind) {
    postToPage(replyMessage(id, false, "unknown call"));
    return;
  }
  // The call runs on a thread of its own; its reply comes back here, and
  // goes only to the document that called (a page loaded since numbers its
  // calls afresh).
  settings_.Bind->call(call->method, call->args, [this, id, document = document_](app::Reply r) {
    post([this, id, document, r = std::move(r)] {
      if (document == document_) postToPage(replyMessage(id, r.ok, r.value));
    });
  });
}

void WebViewShell::postToPage(const std::string& json) {
  if (!view_) return;
  if (HRESULT hr = view_->PostWebMessageAsJson(base::toWide(json).c_str()); FAILED(hr)) {
    logError(failureText("sending to the page", hr));
  }
}

void WebViewShell::deliverEvent(std::string json) {
  if (!pageReady_) {
    queuedEvents_.push(std::move(json));
    return;
  }
  postToPage(json);
}

void WebViewShell::Emit(const std::string& event, nlohmann::ordered_json value) {
  post([this, json = eventMessage(event, value)]() mutable { deliverEvent(std::move(json)); });
}

// ---------------------------------------------------------------------------
// Dialogs and the browser

base::Result<std::string> WebViewShell::Question(const QuestionDialog& d) {
  return onWindowThread([&]() { return showQuestion(hwnd_, d); });
}

base::Result<std::string> WebViewShell::OpenFile(const OpenFileDialog& d) {
  return onWindowThread([&]() { return showOpenFile(hwnd_, d); });
}

base::Result<void> WebViewShell::OpenURL(const std::string& url) {
  if (!browserURI(url)) {
    logError("refusing to open " + base::quote(url) + " in the browser");
    return base::fail("refusing to open " + base::quote(url) + " in the browser");
  }
  if (GetCurrentThreadId() == thread_) {
    // A link in the page, from inside a web view event: opened once the
    // event has returned; a failure goes to the error log.
    post([url] {
      if (auto r = openInBrowser(url); !r) logError(r.error().text());
    });
    return base::ok();
  }
  return onWindowThread([&]() { return openInBrowser(url); });
}

}  // namespace

}  // namespace webview2

Result<void> Run(const Settings& s) {
  // Calls of the page may still run on their threads when the window has
  // closed and hold the shell; it therefore lives until the process ends.
  auto* shell = new webview2::WebViewShell(s);
  auto r = shell->run();
  if (!r) {
    // A window program has no console: the reason is shown as well as
    // written to standard error by the caller.
    MessageBoxW(nullptr, base::toWide(webview2::capitalised(r.error().text())).c_str(),
                base::toWide(s.Title.empty() ? "Wren USB" : s.Title).c_str(), MB_OK | MB_ICONERROR | MB_TOPMOST);
  }
  return r;
}

}  // namespace shell
