// A stand-in for the WebView2 runtime's browser DLL, for the Windows tests
// under Wine (which cannot run the real runtime). It is registered and
// loaded exactly like the runtime installed for all users and implements
// the parts of the interfaces the window uses, as the documentation
// describes them: the environment must be created on a single-threaded
// apartment; completion handlers and navigation events arrive later
// through the message loop, never inside the call that caused them; the
// web view's methods refuse other threads; the background colour takes
// alpha 0 or 255 only; WebResourceRequested fires only for addresses that
// match an added filter and, for a custom scheme, only when the
// environment options registered that scheme.
//
// It tests our reading of the documentation, not the real runtime: what
// only the real runtime can show is listed in the README.
//
// It records what the window set, paints its view a colour of its own, and
// lets a test act as the page through its export WrenDoubleCommand (JSON in,
// JSON out, run on the window's thread). A test can also make its
// processes fail ("processFailed" with the kind of process): after the
// browser process, the web view it belonged to refuses every call, as the
// runtime's does.
//
// The environment variable WREN_RUNTIME_DOUBLE_AS (JSON) makes it act as
// another runtime: "version" is the version it reports, "schemes": false
// makes it ignore the custom scheme registrations in the options (as
// runtimes before 110.0.1587.40 do), "createResult" is the HRESULT its
// environment creation completes with, "afterLoad" a list of commands it
// runs as the page would once the start page has loaded, and "recordFile"
// a file it keeps its record in (for a test that runs the program in a
// process of its own).
#define CINTERFACE
#include <windows.h>
#include <objbase.h>

#include <WebView2.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------
// Plumbing: C-style COM objects whose vtables start out as "not implemented"

std::string narrow(const wchar_t* w) {
  // A null pointer gives an empty string. The length passed is -1, so n counts the terminator too:
  // L"ab" gives n = 3 and a string of size 2. The second call then writes three bytes, the last of
  // them a zero on the string's own terminator. A failed conversion gives n = 0, and the string
  // stays empty.
  if (!w) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

// Gives a copy in memory from CoTaskMemAlloc, because COM callers free the strings they are handed
// with CoTaskMemFree. The terminator is copied too: "GET" takes (3 + 1) * 2 = 8 bytes.
LPWSTR coString(const std::string& s) {
  const std::wstring w = wide(s);
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return p;
}

// Turns a function that takes one of the double's own structs into the type of a vtable slot,
// which takes the interface instead. The detour through void* switches off the compiler's type
// check, so the parameters after the first must be matched to the slot by hand, in number, order
// and type.
template <class T, class F>
T fn(F f) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(f));
}

// Base of the COM objects made here. A C-style interface is a struct that starts with its vtable
// pointer, so lpVtbl must stay the first member, and neither this struct nor one derived from it
// may gain a virtual function, which would put a hidden pointer in front. The count starts at 1
// for whoever creates the object.
struct Obj {
  void* lpVtbl = nullptr;
  std::vector<const IID*> iids;
  std::atomic<LONG> refs{1};
};

// Answers with the same pointer for each listed interface. That works because a later version of a
// WebView2 interface extends the vtable of the earlier one, so a single table can serve them
// together. An interface that does not continue the object's table must not be added to iids.
HRESULT STDMETHODCALLTYPE qi(Obj* self, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  bool match = IsEqualIID(riid, IID_IUnknown);
  for (const IID* i : self->iids) match = match || IsEqualIID(riid, *i);
  if (!match) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The reference handed out belongs to the caller, who gives it back through Release.
  ++self->refs;
  *out = self;
  return S_OK;
}
// These two take Obj*, so they fit any struct derived from it. The count is atomic because the app
// may add or release references from other threads.
ULONG STDMETHODCALLTYPE addRef(Obj* self) { return ++self->refs; }
// The double's objects live as long as the process.
ULONG STDMETHODCALLTYPE release(Obj* self) { return --self->refs; }
// Takes no parameters and still fills slots of any signature: in the x64 calling convention the
// caller cleans up the arguments, so a function may ignore them.
HRESULT STDMETHODCALLTYPE notImplemented() { return E_NOTIMPL; }

// Builds a table for interface V by treating it as an array of function pointers. Each slot is
// first set to notImplemented, then the three IUnknown slots are replaced; the caller fills in
// what the double supports. A method the app calls without support here thus returns E_NOTIMPL
// instead of jumping to a null address. The tables are never freed, as the objects using them live
// on.
template <class V>
V* newVtbl() {
  constexpr std::size_t n = sizeof(V) / sizeof(void*);
  auto** slots = new void*[n];
  for (std::size_t i = 0; i < n; ++i) slots[i] = reinterpret_cast<void*>(&notImplemented);
  V* v = reinterpret_cast<V*>(slots);
  v->QueryInterface = fn<decltype(v->QueryInterface)>(&qi);
  v->AddRef = fn<decltype(v->AddRef)>(&addRef);
  v->Release = fn<decltype(v->Release)>(&release);
  return v;
}

template <class T, class I>
T* self(I* p) {
  return reinterpret_cast<T*>(p);
}

// ---------------------------------------------------------------------------
// The double's state (one environment per process)

enum Event {
  // The values index g.handlers and go into the registration tokens, so they must run from 0
  // without gaps and kEventCount must stay last, where it sizes the arrays. The names below follow
  // the same order.
  kNavigationStarting,
  kFrameNavigationStarting,
  kNavigationCompleted,
  kNewWindowRequested,
  kPermissionRequested,
  kWebMessageReceived,
  kWebResourceRequested,
  kProcessFailed,
  kDownloadStarting,
  kLaunchingExternalUriScheme,
  kEventCount
};
const char* const kEventNames[kEventCount] = {
    "NavigationStarting", "FrameNavigationStarting", "NavigationCompleted", "NewWindowRequested",
    "PermissionRequested", "WebMessageReceived", "WebResourceRequested", "ProcessFailed",
    "DownloadStarting", "LaunchingExternalUriScheme"};

struct Controller;
struct WebView;

// Shared by the exported functions and the COM methods. It has no lock of its own: most methods
// that change it first check onThread(), and the entry points take the gate. The thread field
// names the thread that made the latest environment, and each new environment resets the rest
// apart from the window and object pointers, which are replaced as they are made again.
struct State {
  DWORD thread = 0;
  HWND messages = nullptr;  // the double's message window on the web view's thread
  HWND view = nullptr;      // the "web view": a child window of the app's window
  json record = json::object();
  std::deque<std::function<void()>> later;
  std::vector<IUnknown*> handlers[kEventCount];
  std::vector<std::string> filters;
  std::vector<std::string> schemes;  // registered in the environment options
  std::string source;                // the current document
  std::string version;               // the version it reports
  json afterLoad = json::array();    // commands run once the start page has loaded
  std::wstring recordFile;           // where the record is kept, if anywhere
  Controller* controller = nullptr;
  WebView* webView = nullptr;
  bool browserGone = false;  // the browser process "ended": the web view is dead
  int environments = 0;      // made in this process so far
} g;

// Writes the whole record anew each time. Sharing for reading lets a test in another process open
// the file meanwhile; it may then find the file empty or cut short, so a reader has to tolerate
// JSON that does not parse and try again. Without a record file the record stays in memory, where
// the "record" command reads it.
void saveRecord() {
  if (g.recordFile.empty()) return;
  const std::string text = g.record.dump();
  HANDLE f = CreateFileW(g.recordFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(f);
}

// Held while a new environment resets the state on its window's thread,
// and while a command runs on a test's thread because no window thread is
// left to run it: the two never overlap.
std::mutex gate;

// The answer of a web view that has been replaced by a newer one or whose browser process has
// ended: 0x8007139F, the HRESULT form of Windows error 5023.
constexpr HRESULT kGone = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// The array is made at the first push, so a key that is missing from the record means nothing of
// that sort has happened since the environment was made. Readers therefore need a default, such as
// an empty array for "posted".
void recordPush(const char* key, json v) {
  if (!g.record.contains(key)) g.record[key] = json::array();
  g.record[key].push_back(std::move(v));
  saveRecord();
}

bool onThread() { return GetCurrentThreadId() == g.thread; }

// Private messages to the double's message window. The first is posted and carries no data, as the
// work waits in g.later; the second is sent, and its lParam points to the command and the place
// for its answer.
constexpr UINT kRunLater = WM_APP + 1;
constexpr UINT kCommand = WM_APP + 2;

// Runs f from the message loop, after the current call has returned.
void later(std::function<void()> f) {
  // The function goes into the queue before the message is posted, so the message cannot arrive
  // ahead of its work. The queue has no lock. One message drains the whole queue, so a later
  // message may find it empty, which does no harm.
  g.later.push_back(std::move(f));
  PostMessageW(g.messages, kRunLater, 0, 0);
}

// Calls the handlers of one event in the order they were added, with H as the handler's interface.
// The calls are made here and now, so what a handler sets on the arguments, such as cancel, can be
// read as soon as this returns. The number of handlers goes back to the test, which can tell an
// event nobody listens to from one that was let through.
template <class H, class... A>
int fire(Event e, A... a) {
  const auto hs = g.handlers[e];  // a handler may add others
  for (IUnknown* h : hs) {
    auto* typed = reinterpret_cast<H*>(h);
    typed->lpVtbl->Invoke(typed, a...);
  }
  return static_cast<int>(hs.size());
}

// ---------------------------------------------------------------------------
// Event arguments: one object type behind every args interface

struct Args : Obj {
  // Holds the fields of every event; which of them an app can reach depends on the vtable the
  // object is given. The inputs are filled in before fire, while cancel, handled, newWindowSet,
  // state and response start unset, so a value found there afterwards came from a handler.
  std::string uri, source, message;
  BOOL user = FALSE, cancel = FALSE, handled = FALSE, success = FALSE, newWindowSet = FALSE;
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  Obj* request = nullptr;
  ICoreWebView2WebResourceResponse* response = nullptr;
  COREWEBVIEW2_PROCESS_FAILED_KIND failedKind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
};

// The accessors shared by several events. Each assigns first and then, through the comma operator,
// returns S_OK. The string getter makes a new copy per call, which the caller frees.
HRESULT STDMETHODCALLTYPE getUri(Args* a, LPWSTR* out) { return *out = coString(a->uri), S_OK; }
HRESULT STDMETHODCALLTYPE getUser(Args* a, BOOL* out) { return *out = a->user, S_OK; }
HRESULT STDMETHODCALLTYPE getCancel(Args* a, BOOL* out) { return *out = a->cancel, S_OK; }
HRESULT STDMETHODCALLTYPE putCancel(Args* a, BOOL v) { return a->cancel = v, S_OK; }
HRESULT STDMETHODCALLTYPE getHandled(Args* a, BOOL* out) { return *out = a->handled, S_OK; }
HRESULT STDMETHODCALLTYPE putHandled(Args* a, BOOL v) { return a->handled = v, S_OK; }
HRESULT STDMETHODCALLTYPE getFalse(Args*, BOOL* out) { return *out = FALSE, S_OK; }
HRESULT STDMETHODCALLTYPE getZero64(Args*, UINT64* out) { return *out = 0, S_OK; }

// Serves main and frame navigations alike, since both events use the same arguments interface. The
// table is built on the first call and shared by later objects; the object itself is not freed, so
// an app that keeps it past the event still points at valid memory.
Args* navigationArgs(const std::string& uri, bool user) {
  static auto* v = [] {
    auto* v = newVtbl<ICoreWebView2NavigationStartingEventArgsVtbl>();
    v->get_Uri = fn<decltype(v->get_Uri)>(&getUri);
    v->get_IsUserInitiated = fn<decltype(v->get_IsUserInitiated)>(&getUser);
    v->get_IsRedirected = fn<decltype(v->get_IsRedirected)>(&getFalse);
    v->get_Cancel = fn<decltype(v->get_Cancel)>(&getCancel);
    v->put_Cancel = fn<decltype(v->put_Cancel)>(&putCancel);
    v->get_NavigationId = fn<decltype(v->get_NavigationId)>(&getZero64);
    return v;
  }();
  auto* a = new Args;
  a->lpVtbl = v;
  a->iids = {&IID_ICoreWebView2NavigationStartingEventArgs};
  a->uri = uri;
  a->user = user;
  return a;
}

// ---------------------------------------------------------------------------
// Settings: every boolean switch up to ICoreWebView2Settings8

struct Settings : Obj {};
// The switches, in vtable order of their get/put pairs.
enum Switch {
  // A value is at once the template argument of the accessors, the index into switches and the
  // index into kSwitchNames, so the three lists must change together. Password saving is number
  // 10, for example, which is where the list of defaults has its one FALSE.
  kIsScriptEnabled, kIsWebMessageEnabled, kAreDefaultScriptDialogsEnabled, kIsStatusBarEnabled,
  kAreDevToolsEnabled, kAreDefaultContextMenusEnabled, kAreHostObjectsAllowed, kIsZoomControlEnabled,
  kIsBuiltInErrorPageEnabled, kAreBrowserAcceleratorKeysEnabled, kIsPasswordAutosaveEnabled,
  kIsGeneralAutofillEnabled, kIsPinchZoomEnabled, kIsSwipeNavigationEnabled, kIsReputationCheckingRequired,
  kSwitchCount
};
const char* const kSwitchNames[kSwitchCount] = {
    "IsScriptEnabled", "IsWebMessageEnabled", "AreDefaultScriptDialogsEnabled", "IsStatusBarEnabled",
    "AreDevToolsEnabled", "AreDefaultContextMenusEnabled", "AreHostObjectsAllowed", "IsZoomControlEnabled",
    "IsBuiltInErrorPageEnabled", "AreBrowserAcceleratorKeysEnabled", "IsPasswordAutosaveEnabled",
    "IsGeneralAutofillEnabled", "IsPinchZoomEnabled", "IsSwipeNavigationEnabled", "IsReputationCheckingRequired"};
// Documented defaults: everything on but password saving.
BOOL switches[kSwitchCount] = {TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, TRUE};

// The slot's function gets no hint of which switch it stands for, so each switch has its own
// instance with K built in. The values are kept in the process-wide array and outlast an
// environment, while the record lists only the switches set since the latest environment was made.
template <int K>
HRESULT STDMETHODCALLTYPE getSwitch(Settings*, BOOL* out) {
  return *out = switches[K], S_OK;
}
template <int K>
HRESULT STDMETHODCALLTYPE putSwitch(Settings*, BOOL v) {
  if (!onThread()) return RPC_E_WRONG_THREAD;
  switches[K] = v;
  // Stored as a JSON boolean. A BOOL is an int and would be recorded as a number, which does not
  // compare equal to the false a test looks for.
  g.record["settings"][kSwitchNames[K]] = v != FALSE;
  saveRecord();
  return S_OK;
}

// ICoreWebView2Settings8 contains the slots of the versions before it, so one table answers for
// the eight interfaces listed below. Members that are not switches, such as the user agent, stay
// at E_NOTIMPL.
Settings* newSettings() {
  auto* v = newVtbl<ICoreWebView2Settings8Vtbl>();
// The decltype of the slot supplies the function type, so a line of the list needs just the two
// slot names and the switch. A wrong pairing would still compile, and would then record the
// setting under another name.
#define WREN_SWITCH(Get, Put, K)                         \
  v->Get = fn<decltype(v->Get)>(&getSwitch<K>); \
  v->Put = fn<decltype(v->Put)>(&putSwitch<K>)
  WREN_SWITCH(get_IsScriptEnabled, put_IsScriptEnabled, kIsScriptEnabled);
  WREN_SWITCH(get_IsWebMessageEnabled, put_IsWebMessageEnabled, kIsWebMessageEnabled);
  WREN_SWITCH(get_AreDefaultScriptDialogsEnabled, put_AreDefaultScriptDialogsEnabled, kAreDefaultScriptDialogsEnabled);
  WREN_SWITCH(get_IsStatusBarEnabled, put_IsStatusBarEnabled, kIsStatusBarEnabled);
  WREN_SWITCH(get_AreDevToolsEnabled, put_AreDevToolsEnabled, kAreDevToolsEnabled);
  WREN_SWITCH(get_AreDefaultContextMenusEnabled, put_AreDefaultContextMenusEnabled, kAreDefaultContextMenusEnabled);
  WREN_SWITCH(get_AreHostObjectsAllowed, put_AreHostObjectsAllowed, kAreHostObjectsAllowed);
  WREN_SWITCH(get_IsZoomControlEnabled, put_IsZoomControlEnabled, kIsZoomControlEnabled);
  WREN_SWITCH(get_IsBuiltInErrorPageEnabled, put_IsBuiltInErrorPageEnabled, kIsBuiltInErrorPageEnabled);
  WREN_SWITCH(get_AreBrowserAcceleratorKeysEnabled, put_AreBrowserAcceleratorKeysEnabled,
              kAreBrowserAcceleratorKeysEnabled);
  WREN_SWITCH(get_IsPasswordAutosaveEnabled, put_IsPasswordAutosaveEnabled, kIsPasswordAutosaveEnabled);
  WREN_SWITCH(get_IsGeneralAutofillEnabled, put_IsGeneralAutofillEnabled, kIsGeneralAutofillEnabled);
  WREN_SWITCH(get_IsPinchZoomEnabled, put_IsPinchZoomEnabled, kIsPinchZoomEnabled);
  WREN_SWITCH(get_IsSwipeNavigationEnabled, put_IsSwipeNavigationEnabled, kIsSwipeNavigationEnabled);
  WREN_SWITCH(get_IsReputationCheckingRequired, put_IsReputationCheckingRequired, kIsReputationCheckingRequired);
#undef WREN_SWITCH
  auto* s = new Settings;
  s->lpVtbl = v;
  s->iids = {&IID_ICoreWebView2Settings,  &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
             &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6,
             &IID_ICoreWebView2Settings7, &IID_ICoreWebView2Settings8};
  return s;
}

// ---------------------------------------------------------------------------
// Resources: requests, responses and the app's handler

struct Request : Obj {
  std::string uri;
};
struct Response : Obj {
  IStream* content = nullptr;
  int status = 0;
  std::string reason, headers;
};

// Stands for a plain GET. The other members of the request, its headers and content among them,
// stay at E_NOTIMPL, so a handler can rely on the address and the method alone.
Request* newRequest(const std::string& uri) {
  static auto* v = [] {
    auto* v = newVtbl<ICoreWebView2WebResourceRequestVtbl>();
    v->get_Uri = fn<decltype(v->get_Uri)>(+[](Request* r, LPWSTR* out) { return *out = coString(r->uri), S_OK; });
    v->get_Method = fn<decltype(v->get_Method)>(+[](Request*, LPWSTR* out) { return *out = coString("GET"), S_OK; });
    return v;
  }();
  auto* r = new Request;
  r->lpVtbl = v;
  r->iids = {&IID_ICoreWebView2WebResourceRequest};
  r->uri = uri;
  return r;
}

// Fills the environment's CreateWebResourceResponse slot, which is why the first parameter is the
// environment object. The app gets back an opaque response; its parts are read later by request(),
// through the struct and not through the interface, so the table needs no getters. Null texts
// become empty strings.
HRESULT STDMETHODCALLTYPE createResponse(Obj*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                         ICoreWebView2WebResourceResponse** out) {
  static auto* v = newVtbl<ICoreWebView2WebResourceResponseVtbl>();
  auto* r = new Response;
  r->lpVtbl = v;
  r->iids = {&IID_ICoreWebView2WebResourceResponse};
  r->content = content;
  // The app may release its own reference as soon as this call returns, while the body is read
  // only after the handler has finished. A response without a body passes null.
  if (content) content->lpVtbl->AddRef(content);
  r->status = status;
  r->reason = narrow(reason);
  r->headers = narrow(headers);
  *out = reinterpret_cast<ICoreWebView2WebResourceResponse*>(r);
  return S_OK;
}

// Matches the whole text, ignoring ASCII case, with '*' for any run of characters, the empty one
// included. At a '*' it first tries to match nothing and then takes one character at a time: with
// "a*c" and "abc", 'a' matches, "c" fails against "bc", the star takes 'b', and "c" matches "c".
bool wildcard(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') return wildcard(pattern + 1, text) || (*text && wildcard(pattern, text + 1));
  return *text && std::tolower(static_cast<unsigned char>(*pattern)) == std::tolower(static_cast<unsigned char>(*text)) &&
         wildcard(pattern + 1, text + 1);
}

std::string schemeOf(const std::string& uri) {
  const auto colon = uri.find(':');
  std::string s = colon == std::string::npos ? "" : uri.substr(0, colon);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Schemes the browser handles by itself: they need no registration for the event to fire, and
// navigate() takes such a page as loaded without asking the app for it.
bool builtInScheme(const std::string& s) {
  return s == "http" || s == "https" || s == "file" || s == "about" || s == "data" || s == "blob";
}

// What the page would get for an address: the app's response when the
// event fires for it.
json request(const std::string& uri) {
  // Starts as "not fired" and is returned like that when the scheme is unknown or no filter
  // matches. There is then no "status", so a caller asking for it with a default of 0 sees a
  // failure.
  json out = {{"uri", uri}, {"fired", false}};
  const std::string scheme = schemeOf(uri);
  bool registered = builtInScheme(scheme);
  for (const auto& s : g.schemes) registered = registered || s == scheme;
  bool filtered = false;
  for (const auto& f : g.filters) filtered = filtered || wildcard(f.c_str(), uri.c_str());
  if (!registered || !filtered) return out;
  auto* a = new Args;
  static auto* v = [] {
    auto* v = newVtbl<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
    v->get_Request = fn<decltype(v->get_Request)>(+[](Args* a, ICoreWebView2WebResourceRequest** out) {
      // The caller receives a reference of its own to release, as COM getters give.
      ++a->request->refs;
      return *out = reinterpret_cast<ICoreWebView2WebResourceRequest*>(a->request), S_OK;
    });
    // Keeps the pointer without adding a reference. That is enough here, because release() never
    // deletes an object and the response stays readable after the app has let go of it.
    v->put_Response = fn<decltype(v->put_Response)>(+[](Args* a, ICoreWebView2WebResourceResponse* r) {
      return a->response = r, S_OK;
    });
    v->get_ResourceContext = fn<decltype(v->get_ResourceContext)>(
        +[](Args*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* c) { return *c = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, S_OK; });
    return v;
  }();
  a->lpVtbl = v;
  a->iids = {&IID_ICoreWebView2WebResourceRequestedEventArgs};
  a->request = newRequest(uri);
  out["fired"] = true;
  fire<ICoreWebView2WebResourceRequestedEventHandler>(kWebResourceRequested,
                                                      reinterpret_cast<ICoreWebView2*>(g.webView),
                                                      reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(a));
  // A handler ran but gave no response: "fired" is true and there is no "status", which tells this
  // case apart from an address the event did not fire for.
  if (!a->response) return out;
  auto* r = reinterpret_cast<Response*>(a->response);
  out["status"] = r->status;
  out["reason"] = r->reason;
  out["headers"] = r->headers;
  std::string body;
  if (r->content) {
    LARGE_INTEGER zero{};
    // The position is wherever the app left it, at the end if it has just written the stream, so
    // the reading starts with a rewind. The loop below needs the test for got > 0 as well, because
    // a stream may report its end with S_FALSE, which counts as success.
    r->content->lpVtbl->Seek(r->content, zero, STREAM_SEEK_SET, nullptr);
    char buf[65536];
    ULONG got = 0;
    while (SUCCEEDED(r->content->lpVtbl->Read(r->content, buf, sizeof buf, &got)) && got > 0) body.append(buf, got);
  }
  // The body can be an image or other bytes that are not UTF-8, which a JSON string cannot hold.
  // Each byte becomes two digits, high half first: 0x4F gives "4f".
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (unsigned char c : body) h += {hex[c >> 4], hex[c & 15]};
  out["bodyHex"] = h;
  return out;
}

// ---------------------------------------------------------------------------
// The web view

struct WebView : Obj {
  Settings* settings = nullptr;
};

// Loads a document as the runtime would: NavigationStarting, the document
// from the app (for the app's scheme), NavigationCompleted.
json command(const json& in);

// Runs the whole sequence within this call and returns the outcome as JSON. Handlers of
// NavigationStarting run first, and if one cancels, nothing is requested and no
// NavigationCompleted follows. Navigate() on the web view gets here through later(), while the
// "navigate" command calls it directly.
json navigate(const std::string& uri, bool user) {
  Args* a = navigationArgs(uri, user);
  fire<ICoreWebView2NavigationStartingEventHandler>(kNavigationStarting, reinterpret_cast<ICoreWebView2*>(g.webView),
                                                    reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(a));
  json out = {{"uri", uri}, {"cancelled", a->cancel != FALSE}};
  if (!a->cancel) {
    bool ok = true;
    if (!builtInScheme(schemeOf(uri))) {
      const json doc = request(uri);
      // Anything but status 200 is a failed load. A scheme the environment did not register leaves
      // no status at all, so it counts as 0; this is how "schemes": false turns into a start page
      // that does not load.
      ok = doc.value("status", 0) == 200;
      out["document"] = doc.value("status", 0);
    }
    static auto* v = [] {
      auto* v = newVtbl<ICoreWebView2NavigationCompletedEventArgsVtbl>();
      v->get_IsSuccess = fn<decltype(v->get_IsSuccess)>(+[](Args* a, BOOL* out) { return *out = a->success, S_OK; });
      v->get_WebErrorStatus = fn<decltype(v->get_WebErrorStatus)>(+[](Args* a, COREWEBVIEW2_WEB_ERROR_STATUS* out) {
        return *out = a->success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED,
               S_OK;
      });
      v->get_NavigationId = fn<decltype(v->get_NavigationId)>(&getZero64);
      return v;
    }();
    auto* done = new Args;
    done->lpVtbl = v;
    done->iids = {&IID_ICoreWebView2NavigationCompletedEventArgs};
    done->success = ok;
    if (ok) {
      // Set before NavigationCompleted fires, so that a handler asking for the source gets the new
      // document. After a failed load the previous source stays.
      g.source = uri;
      // The caption is how a test in another process can see, by reading window texts, that the
      // page has loaded.
      if (g.view) SetWindowTextW(g.view, wide("loaded " + uri).c_str());
      // The exchange empties the list, so its commands run once, at the first load that succeeds.
      // They are queued, which puts them after the NavigationCompleted handlers called below. Each
      // command is copied into its function because the list is gone when the loop ends.
      for (const json& c : std::exchange(g.afterLoad, json::array())) later([c] { command(c); });
    }
    fire<ICoreWebView2NavigationCompletedEventHandler>(kNavigationCompleted,
                                                       reinterpret_cast<ICoreWebView2*>(g.webView),
                                                       reinterpret_cast<ICoreWebView2NavigationCompletedEventArgs*>(done));
    out["loaded"] = ok;
  }
  // Added at the end so the entry holds the outcome. A cancelled navigation is recorded too,
  // without "loaded".
  recordPush("navigations", out);
  return out;
}

// One body for the add_ methods, which share the same shape: a handler and a token. Any handler
// can be kept as IUnknown, and fire() casts it back to the type of its event. The token is the
// event's number times 1000 plus the handler's place: the second WebMessageReceived handler gets
// 5002. The remove_ methods are left at E_NOTIMPL, so a handler stays until the next environment.
template <int E>
HRESULT STDMETHODCALLTYPE addEvent(WebView*, IUnknown* h, EventRegistrationToken* token) {
  if (!onThread()) return RPC_E_WRONG_THREAD;
  if (!h || !token) return E_POINTER;
  h->lpVtbl->AddRef(h);
  g.handlers[E].push_back(h);
  token->value = static_cast<INT64>(E * 1000 + g.handlers[E].size());
  return S_OK;
}

// The table is that of ICoreWebView2_18, which takes in the earlier versions and is the one that
// brings the external scheme event. The object claims each version up to 18 below, so an app that
// asks for a newer interface is told it does not exist.
WebView* newWebView() {
  auto* v = newVtbl<ICoreWebView2_18Vtbl>();
  v->get_Settings = fn<decltype(v->get_Settings)>(+[](WebView* w, ICoreWebView2Settings** out) {
    ++w->settings->refs;
    return *out = reinterpret_cast<ICoreWebView2Settings*>(w->settings), S_OK;
  });
  v->get_Source = fn<decltype(v->get_Source)>(+[](WebView*, LPWSTR* out) { return *out = coString(g.source), S_OK; });
  v->Navigate = fn<decltype(v->Navigate)>(+[](WebView* w, LPCWSTR uri) -> HRESULT {
    if (!onThread()) return RPC_E_WRONG_THREAD;
    // g.webView changes when another controller is made, so a web view kept from before is
    // refused, and so is the current one once its browser process has ended.
    if (w != g.webView || g.browserGone) return kGone;
    // Copied before queueing, as the caller's text may be gone when the navigation runs.
    const std::string u = narrow(uri);
    later([u] { navigate(u, false); });
    return S_OK;
  });
  v->add_NavigationStarting = fn<decltype(v->add_NavigationStarting)>(&addEvent<kNavigationStarting>);
  v->add_FrameNavigationStarting = fn<decltype(v->add_FrameNavigationStarting)>(&addEvent<kFrameNavigationStarting>);
  v->add_NavigationCompleted = fn<decltype(v->add_NavigationCompleted)>(&addEvent<kNavigationCompleted>);
  v->add_NewWindowRequested = fn<decltype(v->add_NewWindowRequested)>(&addEvent<kNewWindowRequested>);
  v->add_PermissionRequested = fn<decltype(v->add_PermissionRequested)>(&addEvent<kPermissionRequested>);
  v->add_WebMessageReceived = fn<decltype(v->add_WebMessageReceived)>(&addEvent<kWebMessageReceived>);
  v->add_WebResourceRequested = fn<decltype(v->add_WebResourceRequested)>(&addEvent<kWebResourceRequested>);
  v->add_ProcessFailed = fn<decltype(v->add_ProcessFailed)>(&addEvent<kProcessFailed>);
  v->add_DownloadStarting = fn<decltype(v->add_DownloadStarting)>(&addEvent<kDownloadStarting>);
  v->add_LaunchingExternalUriScheme =
      fn<decltype(v->add_LaunchingExternalUriScheme)>(&addEvent<kLaunchingExternalUriScheme>);
  v->AddWebResourceRequestedFilter = fn<decltype(v->AddWebResourceRequestedFilter)>(
      +[](WebView*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
        if (!onThread()) return RPC_E_WRONG_THREAD;
        g.filters.push_back(narrow(uri));
        recordPush("filters", {{"uri", narrow(uri)}, {"context", static_cast<int>(context)}});
        return S_OK;
      });
  v->AddScriptToExecuteOnDocumentCreated = fn<decltype(v->AddScriptToExecuteOnDocumentCreated)>(
      +[](WebView*, LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) -> HRESULT {
        if (!onThread()) return RPC_E_WRONG_THREAD;
        recordPush("scripts", narrow(script));
        // The handler may be null, for an app that does not care. Otherwise it gets an extra
        // reference for the time it waits in the queue, since the app may drop its own on return.
        // The script is recorded but never run, and its id is a fixed "1".
        if (h) {
          h->lpVtbl->AddRef(h);
          later([h] {
            h->lpVtbl->Invoke(h, S_OK, L"1");
            h->lpVtbl->Release(h);
          });
        }
        return S_OK;
      });
  v->PostWebMessageAsJson = fn<decltype(v->PostWebMessageAsJson)>(+[](WebView* w, LPCWSTR text) -> HRESULT {
    // A post from another thread is refused, and its text is kept under "refusedPosts", so a test
    // can find a mistake the app itself may not report.
    if (!onThread()) {
      recordPush("refusedPosts", narrow(text));
      return RPC_E_WRONG_THREAD;
    }
    if (w != g.webView || g.browserGone) return kGone;
    const std::string s = narrow(text);
    // Checked first because parse() would throw on malformed text, and an exception must not pass
    // through a COM call.
    if (!json::accept(s)) return E_INVALIDARG;
    recordPush("posted", json::parse(s));
    return S_OK;
  });
  auto* w = new WebView;
  w->lpVtbl = v;
  w->iids = {&IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
             &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
             &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
             &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
             &IID_ICoreWebView2_17, &IID_ICoreWebView2_18};
  w->settings = newSettings();
  return w;
}

// ---------------------------------------------------------------------------
// The controller and its window

struct Controller : Obj {
  RECT bounds{};
  BOOL visible = FALSE;
};

// Paints the current address over the colour, so a screenshot shows which document the double
// holds. BeginPaint and EndPaint mark the area as painted; without them Windows would keep sending
// WM_PAINT.
LRESULT CALLBACK viewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT r;
    GetClientRect(hwnd, &r);
    HBRUSH b = CreateSolidBrush(RGB(0x2E, 0x8B, 0x7A));  // the double's own colour
    FillRect(dc, &r, b);
    DeleteObject(b);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    const std::wstring text = L"WebView2 runtime double: " + wide(g.source);
    DrawTextW(dc, text.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Makes the controller, its child window and its web view together. The window starts without a
// size and hidden, and appears when the app sets the bounds and the visibility. Registering the
// class again for a second controller fails without harm, since the class from the first is still
// there.
Controller* newController(HWND parent) {
  auto* v = newVtbl<ICoreWebView2Controller2Vtbl>();
  v->get_IsVisible = fn<decltype(v->get_IsVisible)>(+[](Controller* c, BOOL* out) { return *out = c->visible, S_OK; });
  v->put_IsVisible = fn<decltype(v->put_IsVisible)>(+[](Controller* c, BOOL visible) -> HRESULT {
    if (!onThread()) return RPC_E_WRONG_THREAD;
    c->visible = visible;
    ShowWindow(g.view, visible ? SW_SHOW : SW_HIDE);
    // Visibility, bounds, background, position changes and closing go into the record without a
    // save. In the record file they show up with the next saveRecord, while the "record" command
    // sees them at once.
    g.record["visible"] = visible != FALSE;
    return S_OK;
  });
  v->get_Bounds = fn<decltype(v->get_Bounds)>(+[](Controller* c, RECT* out) { return *out = c->bounds, S_OK; });
  v->put_Bounds = fn<decltype(v->put_Bounds)>(+[](Controller* c, RECT r) -> HRESULT {
    if (!onThread()) return RPC_E_WRONG_THREAD;
    c->bounds = r;
    // Bounds are two corners, MoveWindow wants a size: {0, 40, 800, 600} puts the view at (0, 40),
    // 800 wide and 560 high.
    MoveWindow(g.view, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    g.record["bounds"] = {r.left, r.top, r.right, r.bottom};
    return S_OK;
  });
  v->NotifyParentWindowPositionChanged =
      fn<decltype(v->NotifyParentWindowPositionChanged)>(+[](Controller*) -> HRESULT {
        if (!onThread()) return RPC_E_WRONG_THREAD;
        // Counts the calls, starting from 0 when the key is missing, so a test can compare the
        // number before and after it moves the window.
        g.record["positionChanged"] = g.record.value("positionChanged", 0) + 1;
        return S_OK;
      });
  v->MoveFocus = fn<decltype(v->MoveFocus)>(+[](Controller*, COREWEBVIEW2_MOVE_FOCUS_REASON) -> HRESULT {
    if (g.view) SetFocus(g.view);
    return S_OK;
  });
  v->Close = fn<decltype(v->Close)>(+[](Controller*) -> HRESULT {
    if (!onThread()) return RPC_E_WRONG_THREAD;
    g.record["closed"] = true;
    return S_OK;
  });
  v->get_CoreWebView2 = fn<decltype(v->get_CoreWebView2)>(+[](Controller*, ICoreWebView2** out) {
    ++g.webView->refs;
    return *out = reinterpret_cast<ICoreWebView2*>(g.webView), S_OK;
  });
  v->put_DefaultBackgroundColor =
      fn<decltype(v->put_DefaultBackgroundColor)>(+[](Controller*, COREWEBVIEW2_COLOR c) -> HRESULT {
        if (!onThread()) return RPC_E_WRONG_THREAD;
        if (c.A != 0 && c.A != 255) return E_INVALIDARG;  // no partial transparency
        g.record["background"] = {c.A, c.R, c.G, c.B};
        return S_OK;
      });
  WNDCLASSW wc{};
  wc.lpfnWndProc = viewProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"WrenRuntimeDoubleView";
  RegisterClassW(&wc);
  g.view = CreateWindowExW(0, wc.lpszClassName, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent, nullptr,
                           wc.hInstance, nullptr);
  auto* c = new Controller;
  c->lpVtbl = v;
  c->iids = {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2};
  // Replaces the global pointer. A web view from an earlier controller no longer equals it and
  // refuses navigation and posts from now on.
  g.webView = newWebView();
  return c;
}

// ---------------------------------------------------------------------------
// The environment

Obj* newEnvironment() {
  // Offers just the first version of the environment interface, with three methods. It holds no
  // state of its own; what it reports comes from g.
  auto* v = newVtbl<ICoreWebView2EnvironmentVtbl>();
  v->CreateCoreWebView2Controller = fn<decltype(v->CreateCoreWebView2Controller)>(
      +[](Obj*, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) -> HRESULT {
        if (!onThread()) return RPC_E_WRONG_THREAD;
        if (!IsWindow(parent) || !h) return E_INVALIDARG;
        h->lpVtbl->AddRef(h);
        // The window and the web view are made in the queued step, so the app has neither until
        // its handler is called. The handler holds its own reference meanwhile. The parent's
        // handle is recorded as a number for a test to compare with the app's window.
        later([parent, h] {
          g.controller = newController(parent);
          g.record["parent"] = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(parent));
          h->lpVtbl->Invoke(h, S_OK, reinterpret_cast<ICoreWebView2Controller*>(g.controller));
          h->lpVtbl->Release(h);
        });
        return S_OK;
      });
  v->CreateWebResourceResponse = fn<decltype(v->CreateWebResourceResponse)>(&createResponse);
  v->get_BrowserVersionString = fn<decltype(v->get_BrowserVersionString)>(
      +[](Obj*, LPWSTR* out) { return out ? (*out = coString(g.version), S_OK) : E_POINTER; });
  auto* e = new Obj;
  e->lpVtbl = v;
  e->iids = {&IID_ICoreWebView2Environment};
  return e;
}

// ---------------------------------------------------------------------------
// Acting as the page, for the tests

json args(const json& in, Event e) {
  // Frame navigation uses the same arguments object as a main one but loads nothing: the source
  // and the view stay as they are, and the answer tells only whether a handler cancelled.
  Args* a = navigationArgs(in.value("uri", ""), in.value("user", false));
  json out;
  if (e == kFrameNavigationStarting) {
    out["handlers"] = fire<ICoreWebView2NavigationStartingEventHandler>(
        e, reinterpret_cast<ICoreWebView2*>(g.webView), reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(a));
    out["cancelled"] = a->cancel != FALSE;
  }
  return out;
}

// Runs one operation and returns its answer. Most branches work alike: build the arguments with a
// table made on first use, call the handlers, and report what they left behind. Missing fields
// fall back to defaults. It is reached from the queue for the "afterLoad" commands, from
// messageProc and from WrenDoubleCommand.
json command(const json& in) {
  const std::string op = in.value("op", "");
  if (op == "record") return g.record;
  if (op == "navigate") return navigate(in.value("uri", ""), in.value("user", false));
  if (op == "resource") return request(in.value("uri", ""));
  if (op == "frameNavigate") return args(in, kFrameNavigationStarting);
  if (op == "newWindow") {
    static auto* v = [] {
      auto* v = newVtbl<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
      v->get_Uri = fn<decltype(v->get_Uri)>(&getUri);
      v->get_IsUserInitiated = fn<decltype(v->get_IsUserInitiated)>(&getUser);
      v->get_Handled = fn<decltype(v->get_Handled)>(&getHandled);
      v->put_Handled = fn<decltype(v->put_Handled)>(&putHandled);
      // Notes that the app supplied a window, without using the web view it passes.
      v->put_NewWindow = fn<decltype(v->put_NewWindow)>(+[](Args* a, ICoreWebView2*) { return a->newWindowSet = TRUE, S_OK; });
      return v;
    }();
    auto* a = new Args;
    a->lpVtbl = v;
    a->iids = {&IID_ICoreWebView2NewWindowRequestedEventArgs};
    a->uri = in.value("uri", "");
    a->user = in.value("user", false);
    const int n = fire<ICoreWebView2NewWindowRequestedEventHandler>(
        kNewWindowRequested, reinterpret_cast<ICoreWebView2*>(g.webView),
        reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(a));
    // Unhandled, the runtime would open a window of its own.
    return {{"handlers", n}, {"handled", a->handled != FALSE}, {"newWindow", a->newWindowSet != FALSE}};
  }
  if (op == "permission") {
    static auto* v = [] {
      auto* v = newVtbl<ICoreWebView2PermissionRequestedEventArgsVtbl>();
      v->get_Uri = fn<decltype(v->get_Uri)>(&getUri);
      v->get_IsUserInitiated = fn<decltype(v->get_IsUserInitiated)>(&getUser);
      v->get_PermissionKind = fn<decltype(v->get_PermissionKind)>(
          +[](Args* a, COREWEBVIEW2_PERMISSION_KIND* k) { return *k = a->kind, S_OK; });
      v->get_State = fn<decltype(v->get_State)>(+[](Args* a, COREWEBVIEW2_PERMISSION_STATE* s) { return *s = a->state, S_OK; });
      v->put_State = fn<decltype(v->put_State)>(+[](Args* a, COREWEBVIEW2_PERMISSION_STATE s) { return a->state = s, S_OK; });
      return v;
    }();
    auto* a = new Args;
    a->lpVtbl = v;
    a->iids = {&IID_ICoreWebView2PermissionRequestedEventArgs};
    // The request comes from the current document, as if its page had asked. The kind is the
    // number of the permission in the WebView2 enumeration.
    a->uri = g.source;
    a->kind = static_cast<COREWEBVIEW2_PERMISSION_KIND>(in.value("kind", 0));
    const int n = fire<ICoreWebView2PermissionRequestedEventHandler>(
        kPermissionRequested, reinterpret_cast<ICoreWebView2*>(g.webView),
        reinterpret_cast<ICoreWebView2PermissionRequestedEventArgs*>(a));
    // The state starts at DEFAULT, where the browser would ask the user, so "denied" is true only
    // when a handler refused outright.
    return {{"handlers", n}, {"denied", a->state == COREWEBVIEW2_PERMISSION_STATE_DENY}};
  }
  if (op == "download" || op == "externalScheme") {
    // The two operations share this branch because both end in the same question, whether a
    // handler cancelled. Their arguments differ in interface, so each has its own table: the
    // download has a Handled flag, the external scheme an address and a user flag.
    static auto* dv = [] {
      auto* v = newVtbl<ICoreWebView2DownloadStartingEventArgsVtbl>();
      v->get_Cancel = fn<decltype(v->get_Cancel)>(&getCancel);
      v->put_Cancel = fn<decltype(v->put_Cancel)>(&putCancel);
      v->get_Handled = fn<decltype(v->get_Handled)>(&getHandled);
      v->put_Handled = fn<decltype(v->put_Handled)>(&putHandled);
      return v;
    }();
    static auto* ev = [] {
      auto* v = newVtbl<ICoreWebView2LaunchingExternalUriSchemeEventArgsVtbl>();
      v->get_Uri = fn<decltype(v->get_Uri)>(&getUri);
      v->get_IsUserInitiated = fn<decltype(v->get_IsUserInitiated)>(&getUser);
      v->get_Cancel = fn<decltype(v->get_Cancel)>(&getCancel);
      v->put_Cancel = fn<decltype(v->put_Cancel)>(&putCancel);
      return v;
    }();
    auto* a = new Args;
    a->uri = in.value("uri", "");
    int n = 0;
    if (op == "download") {
      a->lpVtbl = dv;
      a->iids = {&IID_ICoreWebView2DownloadStartingEventArgs};
      n = fire<ICoreWebView2DownloadStartingEventHandler>(kDownloadStarting, reinterpret_cast<ICoreWebView2*>(g.webView),
                                                          reinterpret_cast<ICoreWebView2DownloadStartingEventArgs*>(a));
    } else {
      a->lpVtbl = ev;
      a->iids = {&IID_ICoreWebView2LaunchingExternalUriSchemeEventArgs};
      n = fire<ICoreWebView2LaunchingExternalUriSchemeEventHandler>(
          kLaunchingExternalUriScheme, reinterpret_cast<ICoreWebView2*>(g.webView),
          reinterpret_cast<ICoreWebView2LaunchingExternalUriSchemeEventArgs*>(a));
    }
    return {{"handlers", n}, {"cancelled", a->cancel != FALSE}};
  }
  if (op == "processFailed") {
    static auto* v = [] {
      auto* v = newVtbl<ICoreWebView2ProcessFailedEventArgsVtbl>();
      v->get_ProcessFailedKind = fn<decltype(v->get_ProcessFailedKind)>(
          +[](Args* a, COREWEBVIEW2_PROCESS_FAILED_KIND* k) { return *k = a->failedKind, S_OK; });
      return v;
    }();
    auto* a = new Args;
    a->lpVtbl = v;
    a->iids = {&IID_ICoreWebView2ProcessFailedEventArgs};
    // Kind 0 is the browser process, so a command without "kind" ends the whole web view.
    a->failedKind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(in.value("kind", 0));
    // The page is gone with its process; with the browser process, the
    // whole web view.
    g.source.clear();
    // Set before the handlers run, so an app that tries to navigate or post from its ProcessFailed
    // handler is already refused. Only a new environment clears it.
    if (a->failedKind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) g.browserGone = true;
    recordPush("processFailed", static_cast<int>(a->failedKind));
    const int n = fire<ICoreWebView2ProcessFailedEventHandler>(
        kProcessFailed, reinterpret_cast<ICoreWebView2*>(g.webView),
        reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(a));
    return {{"handlers", n}};
  }
  if (op == "message") {
    static auto* v = [] {
      auto* v = newVtbl<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
      v->get_Source = fn<decltype(v->get_Source)>(+[](Args* a, LPWSTR* out) { return *out = coString(a->source), S_OK; });
      v->get_WebMessageAsJson =
          fn<decltype(v->get_WebMessageAsJson)>(+[](Args* a, LPWSTR* out) { return *out = coString(a->message), S_OK; });
      return v;
    }();
    auto* a = new Args;
    a->lpVtbl = v;
    a->iids = {&IID_ICoreWebView2WebMessageReceivedEventArgs};
    // The sender is the current document unless the command names another, which lets a test pose
    // as a foreign page and see whether the app ignores it.
    a->source = in.value("source", g.source);
    // A string that itself holds JSON, handed to the app as it stands, so a test can also send
    // text that is malformed.
    a->message = in.value("json", "");
    const int n = fire<ICoreWebView2WebMessageReceivedEventHandler>(
        kWebMessageReceived, reinterpret_cast<ICoreWebView2*>(g.webView),
        reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(a));
    return {{"handlers", n}};
  }
  // A mistyped operation comes back as an error the test can print.
  return {{"error", "unknown op " + op}};
}

// Runs on the thread that created the message window, which is the window's thread, and so is
// where queued functions and commands from other threads come together.
LRESULT CALLBACK messageProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunLater) {
    // Each function is moved out and removed before it runs. It may queue more work, make a new
    // environment, which clears the queue, or show a message box whose own loop comes back here;
    // in each case the running function must no longer be in the queue. Work queued meanwhile is
    // done in the same pass.
    while (!g.later.empty()) {
      auto f = std::move(g.later.front());
      g.later.pop_front();
      f();
    }
    return 0;
  }
  if (msg == kCommand) {
    // Both pointers lead into the stack of WrenDoubleCommand, which stays put because SendMessageW
    // does not return before this does.
    auto* io = reinterpret_cast<std::pair<const json*, json*>*>(lp);
    *io->second = command(*io->first);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// The runtime's entry point, with the arguments the loaders in the open
// pass: check for a running instance, the runtime's kind, the data folder,
// the options and the completion handler.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // CoGetApartmentType also fails on a thread where COM was not initialised. The check comes
  // before any state is touched, so a refused call leaves an existing environment as it was.
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  if (FAILED(CoGetApartmentType(&type, &qualifier)) || (type != APTTYPE_STA && type != APTTYPE_MAINSTA)) {
    return RPC_E_CHANGED_MODE;
  }
  if (!handler) return E_POINTER;
  // The first call gives the size with the terminator, or 0 when the variable is not set; the
  // second gives the length without it, and the resize drops the extra character. For "{}" that is
  // 3 and then 2.
  std::wstring as(GetEnvironmentVariableW(L"WREN_RUNTIME_DOUBLE_AS", nullptr, 0), L'\0');
  if (!as.empty()) as.resize(GetEnvironmentVariableW(L"WREN_RUNTIME_DOUBLE_AS", as.data(), static_cast<DWORD>(as.size())));
  // Parsing is told not to throw. Malformed text, or JSON that is not an object, is treated like
  // an unset variable, and the double acts as the usual runtime.
  json acting = as.empty() ? json::object() : json::parse(narrow(as.c_str()), nullptr, false);
  if (!acting.is_object()) acting = json::object();
  // A new environment starts from nothing (a test process may open the
  // window more than once, and a window makes a new one after its browser
  // process ended).
  std::lock_guard lock(gate);
  g.record = json::object();
  g.browserGone = false;
  // The counter is not reset with the rest, so the record of a second environment says 2 and a
  // test can tell that the window made a new one.
  g.record["environment"] = ++g.environments;
  for (auto& h : g.handlers) h.clear();
  g.filters.clear();
  g.schemes.clear();
  g.source.clear();
  g.later.clear();
  // From here on onThread() means the caller's thread. The message window must be created on this
  // same thread, as Windows delivers a window's messages to the thread that made it.
  g.thread = GetCurrentThreadId();
  g.version = acting.value("version", "131.0.2903.40");
  g.afterLoad = acting.value("afterLoad", json::array());
  g.recordFile = wide(acting.value("recordFile", ""));
  WNDCLASSW wc{};
  wc.lpfnWndProc = messageProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"WrenRuntimeDoubleMessages";
  RegisterClassW(&wc);
  // A message-only window: it is never shown and is not found when the top-level windows are
  // enumerated, so it does not get in the way of a test looking for the app's window.
  g.messages = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  // What the browser's processes would inherit and be started with.
  g.record["webview2Variables"] = json::array();
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
      // Compares the first eight characters without regard to case, as Windows does for variable
      // names, so WebView2_User_Data_Folder is caught as well. An empty list means the app removed
      // such variables before the call.
      if (_wcsnicmp(e, L"WEBVIEW2", 8) == 0) g.record["webview2Variables"].push_back(narrow(e));
    }
    FreeEnvironmentStringsW(env);
  }
  g.record["commandLine"] = narrow(GetCommandLineW());
  g.record["checkRunningInstance"] = checkRunningInstance;
  g.record["runtimeType"] = runtimeType;
  g.record["userDataFolder"] = narrow(userDataFolder);
  g.record["schemes"] = json::array();
  if (options) {
    ICoreWebView2EnvironmentOptions* o = nullptr;
    if (SUCCEEDED(options->lpVtbl->QueryInterface(options, IID_ICoreWebView2EnvironmentOptions,
                                                  reinterpret_cast<void**>(&o)))) {
      LPWSTR version = nullptr;
      // The options allocate the texts they return, and the receiver frees them. A getter that
      // fails leaves its key out of the record.
      if (SUCCEEDED(o->lpVtbl->get_TargetCompatibleBrowserVersion(o, &version))) {
        g.record["targetVersion"] = narrow(version);
        CoTaskMemFree(version);
      }
      LPWSTR arguments = nullptr;
      if (SUCCEEDED(o->lpVtbl->get_AdditionalBrowserArguments(o, &arguments))) {
        g.record["additionalBrowserArguments"] = narrow(arguments);
        CoTaskMemFree(arguments);
      }
      o->lpVtbl->Release(o);
    }
    ICoreWebView2EnvironmentOptions4* o4 = nullptr;
    // With "schemes": false the newer interface is not even asked for, so g.schemes and the
    // recorded list stay empty and requests for the app's scheme do not fire.
    if (acting.value("schemes", true) && SUCCEEDED(options->lpVtbl->QueryInterface(options, IID_ICoreWebView2EnvironmentOptions4,
                                                  reinterpret_cast<void**>(&o4)))) {
      UINT32 n = 0;
      ICoreWebView2CustomSchemeRegistration** list = nullptr;
      // The array and the registrations in it belong to the receiver: each registration is
      // released in the loop, and the array is freed after it.
      if (SUCCEEDED(o4->lpVtbl->GetCustomSchemeRegistrations(o4, &n, &list))) {
        for (UINT32 i = 0; i < n; ++i) {
          LPWSTR name = nullptr;
          BOOL secure = FALSE, authority = FALSE;
          list[i]->lpVtbl->get_SchemeName(list[i], &name);
          list[i]->lpVtbl->get_TreatAsSecure(list[i], &secure);
          list[i]->lpVtbl->get_HasAuthorityComponent(list[i], &authority);
          // g.schemes decides what request() lets through, while the record next to it keeps the
          // flags for a test to check; the flags have no effect on the double.
          g.schemes.push_back(narrow(name));
          g.record["schemes"].push_back({{"name", narrow(name)}, {"secure", secure != FALSE}, {"authority", authority != FALSE}});
          CoTaskMemFree(name);
          list[i]->lpVtbl->Release(list[i]);
        }
        CoTaskMemFree(list);
      }
      o4->lpVtbl->Release(o4);
    }
  }
  // Written before the handler is called, so the settings of the start are in the file even when
  // the app gives up right afterwards.
  saveRecord();
  handler->lpVtbl->AddRef(handler);
  // Read as unsigned because failing codes have the top bit set: 2147500034 is 0x80004002, which
  // becomes a negative HRESULT in the cast.
  const auto result = static_cast<HRESULT>(acting.value("createResult", std::uint32_t{0}));
  // A failing result is delivered here, through the handler and with a null environment, while the
  // entry point itself still returns S_OK. An app has to check both.
  later([handler, result] {
    handler->lpVtbl->Invoke(handler, result,
                            FAILED(result) ? nullptr : reinterpret_cast<ICoreWebView2Environment*>(newEnvironment()));
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}

// For the tests: one command as JSON, run on the web view's thread; the
// answer as JSON in `out` (cut at outSize). Gives the answer's full length.
extern "C" __declspec(dllexport) int WrenDoubleCommand(const char* in, char* out, int outSize) {
  json request = json::parse(in ? in : "", nullptr, false);
  json answer;
  std::unique_lock lock(gate);
  // True until the first environment has been made; there is no thread to run a command on and no
  // web view for it to act on.
  if (!g.messages) {
    answer = {{"error", "no environment yet"}};
  } else if (onThread() || !IsWindow(g.messages)) {
    // On the window's thread; or that thread has ended and nothing else
    // touches the state until a new environment takes the gate.
    answer = command(request);
  } else {
    // The window's thread runs it (it may be making a new environment,
    // which needs the gate).
    const HWND target = g.messages;
    // SendMessageW waits for the window's thread. If that thread were waiting for the gate at this
    // moment, holding it here would block both for good.
    lock.unlock();
    std::pair<const json*, json*> io{&request, &answer};
    SendMessageW(target, kCommand, 0, reinterpret_cast<LPARAM>(&io));
  }
  if (lock.owns_lock()) lock.unlock();
  const std::string text = answer.dump();
  if (out && outSize > 0) {
    // Leaves room for the terminator: with outSize 5 and an answer of 10 bytes, 4 bytes and a zero
    // are copied and 10 is returned. A result of outSize or more therefore means the answer was
    // cut. Asking again with a larger buffer runs the command a second time, so for commands that
    // change something the buffer should be large from the start.
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(outSize - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return static_cast<int>(text.size());
}
