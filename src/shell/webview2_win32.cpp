// The window shell on Windows: a Win32 window hosting Microsoft Edge
// WebView2, loaded by our own loader (shell/webview2_loader_win32.cpp). The
// page is served from the executable under the app's own scheme through
// WebResourceRequested; the bridge is the web view's message channel of the
// top document; every navigation away from the app's scheme, every frame,
// new window, download and permission is refused. Everything that decides
// is portable (assets, protocol, webview2_runtime, webview2_options,
// webview2_data_folder); this file wires it up.
#include "shell/webview2_win32.h"  // windows.h before the other system headers

#include <shlwapi.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "app/bridge.h"
#include "base/text.h"
#include "base/win32.h"
#include "shell/assets.h"
#include "shell/protocol.h"
#include "shell/relay.h"

namespace shell {

namespace webview2 {

namespace {

constexpr wchar_t kWindowClass[] = L"WrenUSBWindow";
constexpr UINT kRunQueued = WM_APP + 1;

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
  void fail(base::Error e);
  HRESULT environmentCreated(HRESULT hr, ICoreWebView2Environment* env);
  HRESULT controllerCreated(HRESULT hr, ICoreWebView2Controller* controller);
  void configure();
  void fitToWindow();
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void received(ICoreWebView2WebMessageReceivedEventArgs* args);
  void postToPage(const std::string& json);
  void deliverEvent(std::string json);

  Settings settings_;
  HWND hwnd_ = nullptr;
  DWORD thread_ = 0;
  Context ctx_;
  std::optional<base::Error> failure_;
  // Set by the environment options once the runtime has read the app's
  // scheme from them.
  std::shared_ptr<std::atomic<bool>> schemesRead_ = std::make_shared<std::atomic<bool>>(false);
  ComPtr<ICoreWebView2Environment> env_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  // Window thread only: events wait here until the page has loaded.
  bool pageReady_ = false;
  std::vector<std::string> queuedEvents_;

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

void WebViewShell::fail(base::Error e) {
  if (!failure_) failure_ = std::move(e);
  if (hwnd_) DestroyWindow(hwnd_);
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
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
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
  auto dataFolder = prepareUserDataFolder();
  if (!dataFolder) return base::fail(base::Error("the web view's data folder: " + dataFolder.error().text()));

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

  auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this](HRESULT hr, ICoreWebView2Environment* env) { return environmentCreated(hr, env); });
  auto options = makeEnvironmentOptions(schemesRead_);
  const HRESULT hr = (*create)(true, 0, dataFolder->c_str(), options.Get(), done.Get());
  if (FAILED(hr)) fail(base::Error(environmentFailedText(hr)));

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

HRESULT WebViewShell::environmentCreated(HRESULT hr, ICoreWebView2Environment* env) {
  if (FAILED(hr) || !env) {
    fail(base::Error(environmentFailedText(FAILED(hr) ? hr : E_POINTER)));
    return S_OK;
  }
  if (!hwnd_ || !IsWindow(hwnd_)) return S_OK;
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
  if (!hwnd_ || !IsWindow(hwnd_)) {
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

// ---------------------------------------------------------------------------
// The web view's settings and events

void WebViewShell::configure() {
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

  EventRegistrationToken token{};
  view_->add_NavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
            const auto [uri, user] = requested(a);
            switch (decideNavigation(uri, true, user)) {
              case Navigation::Allow:
                pageReady_ = false;  // a new document: events wait for it
                return S_OK;
              case Navigation::OpenInBrowser:
                (void)OpenURL(uri);
                break;
              case Navigation::Refuse:
                break;
            }
            a->put_Cancel(TRUE);
            return S_OK;
          })
          .Get(),
      &token);
  view_->add_FrameNavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) { return a->put_Cancel(TRUE); })
          .Get(),
      &token);
  view_->add_NewWindowRequested(
      callback<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
            const auto [uri, user] = requested(a);
            if (decideNavigation(uri, false, user) == Navigation::OpenInBrowser) (void)OpenURL(uri);
            return a->put_Handled(TRUE);  // and no new window
          })
          .Get(),
      &token);
  view_->add_PermissionRequested(
      callback<ICoreWebView2PermissionRequestedEventHandler>(
          IID_ICoreWebView2PermissionRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* a) {
            return a->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
          })
          .Get(),
      &token);
  if (auto v4 = query<ICoreWebView2_4>(view_, IID_ICoreWebView2_4)) {
    v4->add_DownloadStarting(callback<ICoreWebView2DownloadStartingEventHandler>(
                                 IID_ICoreWebView2DownloadStartingEventHandler,
                                 [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* a) {
                                   a->put_Handled(TRUE);
                                   return a->put_Cancel(TRUE);
                                 })
                                 .Get(),
                             &token);
  }
  if (auto v18 = query<ICoreWebView2_18>(view_, IID_ICoreWebView2_18)) {
    v18->add_LaunchingExternalUriScheme(
        callback<ICoreWebView2LaunchingExternalUriSchemeEventHandler>(
            IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler,
            [](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* a) { return a->put_Cancel(TRUE); })
            .Get(),
        &token);
  }
  view_->add_NavigationCompleted(callback<ICoreWebView2NavigationCompletedEventHandler>(
                                     IID_ICoreWebView2NavigationCompletedEventHandler,
                                     [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* a) {
                                       BOOL ok = FALSE;
                                       a->get_IsSuccess(&ok);
                                       if (!ok && !*schemesRead_) {
                                         // A runtime that never read the app's scheme cannot
                                         // load any of the app's addresses: say so rather
                                         // than stay an empty window.
                                         fail(base::Error(schemeRefusedText()));
                                         return S_OK;
                                       }
                                       if (!ok) {
                                         COREWEBVIEW2_WEB_ERROR_STATUS status{};
                                         a->get_WebErrorStatus(&status);
                                         logError("the page did not load (web error " +
                                                  std::to_string(static_cast<int>(status)) + ")");
                                         return S_OK;
                                       }
                                       pageReady_ = true;
                                       for (auto& e : std::exchange(queuedEvents_, {})) postToPage(e);
                                       return S_OK;
                                     })
                                     .Get(),
                                 &token);
  view_->add_ProcessFailed(callback<ICoreWebView2ProcessFailedEventHandler>(
                               IID_ICoreWebView2ProcessFailedEventHandler,
                               [](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* a) {
                                 COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                 a->get_ProcessFailedKind(&kind);
                                 logError("a web view process failed (kind " + std::to_string(static_cast<int>(kind)) +
                                          ")");
                                 return S_OK;
                               })
                               .Get(),
                           &token);
  view_->add_WebMessageReceived(callback<ICoreWebView2WebMessageReceivedEventHandler>(
                                    IID_ICoreWebView2WebMessageReceivedEventHandler,
                                    [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) {
                                      received(a);
                                      return S_OK;
                                    })
                                    .Get(),
                                &token);
  const std::wstring filter = base::toWide(std::string(kScheme) + "://app/*");
  view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view_->add_WebResourceRequested(callback<ICoreWebView2WebResourceRequestedEventHandler>(
                                      IID_ICoreWebView2WebResourceRequestedEventHandler,
                                      [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* a) {
                                        serve(a);
                                        return S_OK;
                                      })
                                      .Get(),
                                  &token);

  fitToWindow();
  controller_->put_IsVisible(TRUE);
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
      setTitleBarTheme(hwnd_, rc.arg);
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
  // The call runs on a thread of its own; its reply comes back here.
  settings_.Bind->call(call->method, call->args, [this, id](app::Reply r) {
    post([this, id, r = std::move(r)] { postToPage(replyMessage(id, r.ok, r.value)); });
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
    queuedEvents_.push_back(std::move(json));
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
