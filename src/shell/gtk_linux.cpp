// The window shell on Linux: GTK 3 with a WebKitGTK 4.1 web view. The page
// is served from the executable under the app's own scheme; the bridge is a
// script-message handler with reply that exists only in an isolated script
// world of the top frame (shell/relay.h); every navigation away from the
// app's scheme is refused.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge.h"
#include "base/text.h"
#include "shell/assets.h"
#include "shell/log.h"
#include "shell/protocol.h"
#include "shell/relay.h"
#include "shell/shell.h"
#include "shell/window_events.h"

namespace shell {

namespace {

// Start-up trace for the window benchmark (WREN_USB_TRACE set): one line per
// step, "wren-trace STEP MS" with the wall clock in milliseconds, which the
// benchmark lines up with the moment it started the program.
const bool kTrace = std::getenv("WREN_USB_TRACE") != nullptr;
void trace(const char* step) {
  if (kTrace) std::fprintf(stderr, "wren-trace %s %.1f\n", step, static_cast<double>(g_get_real_time()) / 1000.0);
}

// The page's own timings at load (navigation, resources, paints), as JSON
// in epoch milliseconds, for the same trace.
constexpr const char* kPageTimings = R"JS(JSON.stringify((() => {
  const o = performance.timeOrigin, n = performance.getEntriesByType('navigation')[0] || {};
  const at = (t) => t ? +(o + t).toFixed(1) : null;
  return {
    html: at(n.responseEnd), interactive: at(n.domInteractive), dom: at(n.domContentLoadedEventEnd),
    resources: performance.getEntriesByType('resource').map((r) => [r.name.replace(/^.*\//, ''), at(r.startTime), at(r.responseEnd)]),
    paints: performance.getEntriesByType('paint').map((p) => [p.name, at(p.startTime)]),
    marks: performance.getEntriesByType('mark').map((m) => [m.name, at(m.startTime)]),
    fonts: document.fonts ? document.fonts.status : ''
  };
})()))JS";

class GtkShell final : public Shell {
 public:
  explicit GtkShell(const Settings& s) : settings_(s), main_(std::this_thread::get_id()) {}
  ~GtkShell() override;

  Result<void> run();

  void Emit(const std::string& event, nlohmann::ordered_json value) override;
  Result<std::string> Question(const QuestionDialog& d) override;
  Result<std::string> OpenFile(const OpenFileDialog& d) override;
  Result<void> OpenURL(const std::string& url) override;

 private:
  // Runs f on the window's thread and waits for its value; at once when
  // called there.
  template <class F>
  auto onMain(F f) -> decltype(f());

  WebKitWebView* makeView(bool automation);
  void deliver(const std::string& script);
  void flushEvents();
  void setTheme(const std::string& theme);
  void handleMessage(JSCValue* message, WebKitScriptMessageReply* reply);

  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* refuseNewView(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void loadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean readPageTimings(gpointer view);
  static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean messageReceived(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void automationStarted(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* automationView(WebKitAutomationSession*, gpointer self);

  Settings settings_;
  std::thread::id main_;
  Context ctx_;
  GtkWidget* window_ = nullptr;
  WebKitWebContext* web_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Window-thread only: events wait here until the page has loaded.
  bool pageReady_ = false;
  PendingEvents queued_;
  // How often the page is loaded again after its process ended.
  RestartBudget reloads_{3, std::chrono::minutes(5)};
  gboolean systemDark_ = FALSE;
  // Set once the window has closed; calls still running on other threads
  // then find no window (the main loop no longer runs, and GLib would run
  // posted work on the posting thread).
  std::atomic<bool> closed_{false};
};

template <class F>
auto GtkShell::onMain(F f) -> decltype(f()) {
  using T = decltype(f());
  if (std::this_thread::get_id() == main_) return f();
  if (closed_) return base::fail("the window has closed");
  struct Call {
    F f;
    std::promise<T> done;
  };
  auto* call = new Call{std::move(f), {}};
  auto result = call->done.get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        c->done.set_value(c->f());  // on the window's thread: closed_ is set only there, after the loop
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer p) { delete static_cast<Call*>(p); });
  return result.get();
}

GtkShell::~GtkShell() {
  if (content_) g_object_unref(content_);
  if (web_) g_object_unref(web_);
}

// ---------------------------------------------------------------------------
// The page's files

void GtkShell::serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* a = findAsset(uri ? uri : "");
  if (!a) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(a->data, static_cast<gssize>(a->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a->size));
  webkit_uri_scheme_response_set_content_type(response, mimeType(a->path).c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : pageHeaders(*a)) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---------------------------------------------------------------------------
// Navigation: the app's own scheme only; addresses on the web go to the
// system's browser when the user followed a link to one.

gboolean GtkShell::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses of allowed navigations
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  // A frame's navigation counts as the main frame's here: the policy
  // forbids frames, so a frame can only load app addresses.
  const bool userLink = webkit_navigation_action_is_user_gesture(action) &&
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  switch (decideNavigation(uri, type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION, userLink)) {
    case Navigation::Allow:
      webkit_policy_decision_use(decision);
      return TRUE;
    case Navigation::OpenInBrowser:
      (void)static_cast<GtkShell*>(self)->OpenURL(uri);
      break;
    case Navigation::Refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkShell::refuseNewView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page's process ended (it crashed or ran out of memory): the page is
// loaded again and reads back what runs; a preparation goes on meanwhile.
void GtkShell::webProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ended on purpose
  s->pageReady_ = false;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  if (!s->reloads_.take(RestartBudget::Clock::now())) {
    logError(fmt::format("the page's process {} again; the page is not loaded again", why));
    return;
  }
  logError(fmt::format("the page's process {}; loading the page again", why));
  webkit_web_view_load_uri(view, kStartURI);
}

void GtkShell::loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (event == WEBKIT_LOAD_STARTED) s->pageReady_ = false;
  if (event == WEBKIT_LOAD_COMMITTED) trace("committed");
  if (event == WEBKIT_LOAD_FINISHED) {
    trace("loaded");
    s->pageReady_ = true;
    s->flushEvents();
    // The page draws its first screen after its load has finished (it waits
    // for the controller's first answers), so its timings are read a little
    // later.
    if (kTrace) g_timeout_add(700, readPageTimings, g_object_ref(view));
  }
}

gboolean GtkShell::readPageTimings(gpointer view) {
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(view), kPageTimings, -1, nullptr, nullptr, nullptr,
      +[](GObject* v, GAsyncResult* res, gpointer) {
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), res, nullptr);
        if (!value) return;
        char* json = jsc_value_to_string(value);
        std::fprintf(stderr, "wren-trace page %s\n", json);
        g_free(json);
        g_object_unref(value);
      },
      nullptr);
  g_object_unref(view);
  return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------------------
// Events

void GtkShell::Emit(const std::string& event, nlohmann::ordered_json value) {
  if (closed_) return;
  // Both texts become JavaScript string literals: JSON of a string is one.
  const std::string script = "window.__wrenEvent && window.__wrenEvent(" + jsonText(event) + ", " +
                             jsonText(nlohmann::ordered_json(jsonText(value))) + ");";
  auto* job = new std::pair<GtkShell*, std::string>(this, script);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<std::pair<GtkShell*, std::string>*>(p);
        j->first->deliver(j->second);
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::pair<GtkShell*, std::string>*>(p); });
}

void GtkShell::deliver(const std::string& script) {
  if (!pageReady_ || !view_) {
    queued_.push(script);
    return;
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kWorldName, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::flushEvents() {
  for (const auto& s : queued_.take()) deliver(s);
}

// ---------------------------------------------------------------------------
// Calls from the page

gboolean GtkShell::messageReceived(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  static_cast<GtkShell*>(self)->handleMessage(message, reply);
  return TRUE;
}

void GtkShell::handleMessage(JSCValue* message, WebKitScriptMessageReply* reply) {
  std::string text;
  if (jsc_value_is_string(message)) {
    char* s = jsc_value_to_string(message);
    text = s;
    g_free(s);
  }
  const PageCall call = parsePageCall(text).value_or(PageCall{});
  const std::string &kind = call.kind, &method = call.method, &args = call.args;
  if (kTrace) trace(("call-" + kind + "." + method).c_str());
  JSCContext* js = jsc_value_get_context(message);

  if (kind == "runtime") {
    const RuntimeCall rc = parseRuntimeCall(method, args);
    if (rc.kind == RuntimeCall::LogError) {
      logError(pageLogLine(rc.arg));
    } else if (rc.kind == RuntimeCall::SetTheme) {
      setTheme(rc.arg);
    } else {
      webkit_script_message_reply_return_error_message(reply, "unknown runtime call");
      return;
    }
    JSCValue* v = jsc_value_new_string(js, "null");
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return;
  }
  if (kind != "app" || !settings_.Bind) {
    webkit_script_message_reply_return_error_message(reply, "unknown call");
    return;
  }

  // The reply is finished on the window's thread when the call has ended.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  settings_.Bind->call(method, args, [reply, js](app::Reply r) {
    auto* done = new std::tuple<WebKitScriptMessageReply*, JSCContext*, app::Reply>(reply, js, std::move(r));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto& [rep, ctx, res] = *static_cast<std::tuple<WebKitScriptMessageReply*, JSCContext*, app::Reply>*>(p);
          if (res.ok) {
            JSCValue* v = jsc_value_new_string(ctx, res.value.c_str());
            webkit_script_message_reply_return_value(rep, v);
            g_object_unref(v);
          } else {
            webkit_script_message_reply_return_error_message(rep, res.value.c_str());
          }
          return G_SOURCE_REMOVE;
        },
        done, [](gpointer p) {
          auto* t = static_cast<std::tuple<WebKitScriptMessageReply*, JSCContext*, app::Reply>*>(p);
          webkit_script_message_reply_unref(std::get<0>(*t));
          g_object_unref(std::get<1>(*t));
          delete t;
        });
  });
}

void GtkShell::setTheme(const std::string& theme) {
  GtkSettings* gs = gtk_settings_get_default();
  if (!gs) return;
  const gboolean dark = theme == "dark" ? TRUE : theme == "light" ? FALSE : systemDark_;
  // Setting the property reloads GTK's theme even when its value stays; at
  // start-up that would hold up the window's first paint.
  gboolean now = FALSE;
  g_object_get(gs, "gtk-application-prefer-dark-theme", &now, nullptr);
  if (!now == !dark) return;
  g_object_set(gs, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// ---------------------------------------------------------------------------
// Dialogs and the browser

Result<std::string> GtkShell::Question(const QuestionDialog& d) {
  return onMain([&]() -> Result<std::string> {
    GtkWidget* dlg = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr,
                                            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", d.Title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.Message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), d.Title.c_str());
    for (std::size_t i = 0; i < d.Buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dlg), d.Buttons[i].c_str(), static_cast<int>(i));
      if (d.Buttons[i] == d.DefaultButton) gtk_dialog_set_default_response(GTK_DIALOG(dlg), static_cast<int>(i));
    }
    const int answer = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    if (answer >= 0 && static_cast<std::size_t>(answer) < d.Buttons.size()) return d.Buttons[answer];
    return d.CancelButton;
  });
}

Result<std::string> GtkShell::OpenFile(const OpenFileDialog& d) {
  return onMain([&]() -> Result<std::string> {
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        d.Title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_show_hidden(chooser, d.ShowHiddenFiles);
    gtk_file_chooser_set_create_folders(chooser, d.CanCreateDirectories);
    if (!d.DefaultDirectory.empty() && g_file_test(d.DefaultDirectory.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, d.DefaultDirectory.c_str());
    }
    for (const auto& f : d.Filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.DisplayName.c_str());
      gtk_file_filter_add_pattern(filter, f.Pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::string path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      if (char* p = gtk_file_chooser_get_filename(chooser)) {
        path = p;
        g_free(p);
      }
    }
    g_object_unref(dlg);
    return path;
  });
}

Result<void> GtkShell::OpenURL(const std::string& url) {
  if (closed_) return base::fail("the window has closed");
  if (!browserURI(url)) {
    logError("refusing to open " + base::quote(url) + " in the browser");
    return base::fail("refusing to open " + base::quote(url) + " in the browser");
  }
  auto* copy = new std::string(url);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        const auto* u = static_cast<std::string*>(p);
        g_app_info_launch_default_for_uri_async(
            u->c_str(), nullptr, nullptr,
            [](GObject*, GAsyncResult* res, gpointer data) {
              std::unique_ptr<std::string> uri(static_cast<std::string*>(data));
              GError* err = nullptr;
              if (!g_app_info_launch_default_for_uri_finish(res, &err)) {
                logError("opening " + *uri + ": " + (err ? err->message : "unknown error"));
                if (err) g_error_free(err);
              }
            },
            new std::string(*u));
        return G_SOURCE_REMOVE;
      },
      copy, [](gpointer p) { delete static_cast<std::string*>(p); });
  return base::ok();  // the launch's own failure goes to the error log
}

// ---------------------------------------------------------------------------
// The window

gboolean GtkShell::deleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (!s->settings_.OnBeforeClose) return FALSE;
  return s->settings_.OnBeforeClose(s->ctx_) ? TRUE : FALSE;
}

WebKitWebView* GtkShell::makeView(bool automation) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", content_,
                                            "is-controlled-by-automation", automation, nullptr));
  WebKitSettings* ws = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(ws, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(ws, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(ws, FALSE);
  const GdkRGBA bg = {settings_.Background.R / 255.0, settings_.Background.G / 255.0, settings_.Background.B / 255.0,
                      settings_.Background.A / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(view, "create", G_CALLBACK(refuseNewView), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(loadChanged), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(webProcessTerminated), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  view_ = view;
  webkit_web_view_load_uri(view, kStartURI);
  return view;
}

WebKitWebView* GtkShell::automationView(WebKitAutomationSession*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (s->view_) return s->view_;
  return s->makeView(true);
}

void GtkShell::automationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "wren-usb");
  webkit_application_info_set_version(info, 1, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automationView), self);
}

Result<void> GtkShell::run() {
  trace("shell");
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("cannot open the display (is DISPLAY set?)");
  trace("gtk");
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &systemDark_, nullptr);
  gtk_window_set_default_icon_name("wren-usb");

  // Local storage (the page's appearance choice) persists under the user's
  // data directory; the cache stays in the cache directory.
  const std::string data = std::string(g_get_user_data_dir()) + "/wren-usb";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/wren-usb/web";
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_ = webkit_web_context_new_with_website_data_manager(store);
  g_object_unref(store);
  // A memory cache, so that a font the page preloads is not fetched again
  // when its style sheet asks for it.
  webkit_web_context_set_cache_model(web_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(web_, kScheme, serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

  content_ = webkit_user_content_manager_new();
  WebKitUserScript* relay = webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorldName,
                                                             nullptr, nullptr);
  const std::string pageScript = gtkPageScript();
  WebKitUserScript* page = webkit_user_script_new(pageScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, relay);
  webkit_user_content_manager_add_script(content_, page);
  webkit_user_script_unref(relay);
  webkit_user_script_unref(page);
  g_signal_connect(content_, "script-message-with-reply-received::wren", G_CALLBACK(messageReceived), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, kWorldName);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings_.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings_.Width, settings_.Height);
  GdkGeometry hints{};
  hints.min_width = settings_.MinWidth;
  hints.min_height = settings_.MinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = fmt::format("window {{ background-color: #{:02X}{:02X}{:02X}; }}", settings_.Background.R,
                                       settings_.Background.G, settings_.Background.B);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window_, "delete-event", G_CALLBACK(deleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

  ctx_ = Context{base::Context::withCancel(base::Context::background()), this};
  if (settings_.OnStartup) settings_.OnStartup(ctx_);

  // WebKitWebDriver starts the program with the address of its inspector
  // server in the environment; only then may it be driven, and the view
  // is made when the automation session asks for it.
  const bool automation = base::getEnv("WEBKIT_INSPECTOR_SERVER").has_value();
  if (automation) {
    webkit_web_context_set_automation_allowed(web_, TRUE);
    g_signal_connect(web_, "automation-started", G_CALLBACK(automationStarted), this);
  } else {
    trace("context");
    makeView(false);
    trace("view");
  }
  gtk_widget_show(window_);
  trace("shown");
  gtk_main();
  // Keep the main context owned by this thread so that work posted from
  // other threads from now on waits forever instead of running there.
  g_main_context_acquire(nullptr);
  closed_ = true;
  ctx_.ctx->cancel();
  return base::ok();
}

}  // namespace

Result<void> Run(const Settings& s) {
  // Calls of the page may still run on their threads when the window has
  // closed and hold the shell; it therefore lives until the process ends.
  static GtkShell* shell = nullptr;
  if (shell) return base::fail("the window shell runs once per process");
  shell = new GtkShell(s);
  return shell->run();
}

}  // namespace shell
