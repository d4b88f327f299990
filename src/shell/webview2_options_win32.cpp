// What the window hands to the runtime: the environment options it reads
// while it creates the web view environment, the environment the browser's
// processes inherit, and the web view's switches. The SDK's own options
// implementation needs a template library that MinGW lacks, so this is a
// small one of ours: defaults everywhere, no browser arguments, the
// compatible version of the SDK we build with, and the app's own scheme.
#include <atomic>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "base/win32.h"
#include "shell/assets.h"
#include "shell/webview2_win32.h"

namespace shell::webview2 {

namespace {

// Hands out a copy from CoTaskMemAlloc, which the caller frees with CoTaskMemFree, as COM expects
// of returned strings. The extra character is the terminating null: "abc" takes (3 + 1) * 2 = 8
// bytes. An empty string still yields an allocation and not a null pointer.
HRESULT copyOut(const std::wstring& s, LPWSTR* out) {
  if (!out) return E_POINTER;
  const std::size_t bytes = (s.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::memcpy(*out, s.c_str(), bytes);
  return S_OK;
}

// Reference counting of the objects below.
template <class Self>
class Counted {
 protected:
  ULONG addRef() { return ++refs_; }
  // The new count is kept in a local because refs_ is gone after the delete. Deleting through Self
  // destroys the whole object; Counted has no virtual destructor to do that.
  ULONG release(Self* self) {
    const ULONG n = --refs_;
    if (n == 0) delete self;
    return n;
  }

 private:
  // Starts at one: whoever calls new owns that reference and passes it to a ComPtr with Attach.
  // Adding another there would keep the object alive forever.
  std::atomic<ULONG> refs_{1};
};

// Describes one custom scheme to the runtime. Options holds a reference in schemes_, and each
// caller of GetCustomSchemeRegistrations gets its own, so a registration may outlive the Options
// that made it.
class SchemeRegistration final : public ICoreWebView2CustomSchemeRegistration,
                                 Counted<SchemeRegistration> {
 public:
  explicit SchemeRegistration(std::wstring name) : name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answerQuery<ICoreWebView2CustomSchemeRegistration>(this, IID_ICoreWebView2CustomSchemeRegistration, riid,
                                                               out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(this); }
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* out) override { return copyOut(name_, out); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* out) override { return get(secure_, out); }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL v) override { return put(secure_, v); }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    // No other origin may request the app's files.
    if (!count || !origins) return E_POINTER;
    *count = 0;
    *origins = nullptr;
    return S_OK;
  }
  // The list of origins is fixed, so a change is refused openly instead of being dropped while
  // reporting success.
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* out) override { return get(authority_, out); }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL v) override { return put(authority_, v); }

 private:
  static HRESULT get(BOOL v, BOOL* out) { return out ? (*out = v, S_OK) : E_POINTER; }
  static HRESULT put(BOOL& field, BOOL v) { return field = v, S_OK; }
  std::wstring name_;
  BOOL secure_ = TRUE;     // like https: local storage and secure contexts work
  BOOL authority_ = TRUE;  // "wren://app/…" has a host
};

// Answers the runtime's questions while the environment is created. The schemes are offered
// through the separate interface Options4, which a runtime may not ask for; schemesRead_ records
// whether it fetched them. The flag is shared, so the maker can read it even after this object is
// released.
class Options final : public ICoreWebView2EnvironmentOptions,
                      public ICoreWebView2EnvironmentOptions4,
                      Counted<Options> {
 public:
  explicit Options(std::shared_ptr<std::atomic<bool>> schemesRead) : schemesRead_(std::move(schemesRead)) {
    schemes_.emplace_back().Attach(new SchemeRegistration(base::toWide(kScheme)));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // Both base interfaces derive from IUnknown, so one of them must be picked, and it must be the
    // same one each time: COM compares IUnknown pointers to tell whether two objects are one. The
    // casts matter as well, since the two interfaces sit at different addresses within the object.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      // COM requires a null result with E_NOINTERFACE, so that a caller does not release a stray
      // pointer.
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(this); }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override {
    return copyOut(kAdditionalBrowserArguments, v);
  }
  // This and the other setters refuse, as the options are settled when the object is built.
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return copyOut(L"", v); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override {
    return copyOut(WREN_WEBVIEW2_TARGET_VERSION, v);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
    return v ? (*v = FALSE, S_OK) : E_POINTER;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    if (!count || !out) return E_POINTER;
    auto** list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(schemes_.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
    // Returns before any output is written, so after a failure the flag still says that the
    // schemes were not read.
    if (!list) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < schemes_.size(); ++i) {
      list[i] = schemes_[i].Get();
      list[i]->AddRef();  // the caller releases each and frees the array
    }
    *count = static_cast<UINT32>(schemes_.size());
    *out = list;
    *schemesRead_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes_;
  std::shared_ptr<std::atomic<bool>> schemesRead_;
};

}  // namespace

// The returned pointer holds the only reference. schemesRead must not be null, because
// GetCustomSchemeRegistrations writes through it unchecked.
ComPtr<ICoreWebView2EnvironmentOptions> makeEnvironmentOptions(std::shared_ptr<std::atomic<bool>> schemesRead) {
  ComPtr<ICoreWebView2EnvironmentOptions> p;
  p.Attach(new Options(std::move(schemesRead)));
  return p;
}

// Works in two passes: the matching names are collected from the block, and the variables are
// removed only after it is freed, so the environment does not change during the walk.
void clearBrowserOverrides() {
  std::vector<std::wstring> names;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings closed by an empty one. The + 1 steps over
    // each terminator, and *e is zero at the closing string.
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      // "NAME=value"; the hidden per-drive variables start with "=".
      const std::wstring entry(e);
      // Starting at 1 skips a leading "=": for "=C:=C:\dir" the separator found is at 3 and the
      // name is "=C:". Starting at 0 would give an empty name.
      const auto eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      const std::wstring name = entry.substr(0, eq);
      if (isBrowserOverride(narrow(name))) names.push_back(name);
    }
    FreeEnvironmentStringsW(block);
  }
  // A null value deletes the variable; an empty string would not say the same.
  for (const auto& n : names) SetEnvironmentVariableW(n.c_str(), nullptr);
}

// The first six switches belong to the base interface. The others came with later interfaces, so
// each is set only if the runtime answers the query for its interface.
void applyWebViewSettings(ICoreWebView2Settings* s, const WebViewSettings& want) {
  const auto b = [](bool v) { return v ? TRUE : FALSE; };
  s->put_AreDefaultContextMenusEnabled(b(want.contextMenus));
  s->put_AreDevToolsEnabled(b(want.devTools));
  s->put_IsStatusBarEnabled(b(want.statusBar));
  s->put_IsZoomControlEnabled(b(want.zoomControl));
  s->put_AreHostObjectsAllowed(b(want.hostObjects));
  s->put_IsWebMessageEnabled(b(want.webMessages));
  ComPtr<ICoreWebView2Settings> p(s);
  if (auto s3 = query<ICoreWebView2Settings3>(p, IID_ICoreWebView2Settings3)) {
    s3->put_AreBrowserAcceleratorKeysEnabled(b(want.browserAcceleratorKeys));
  }
  if (auto s5 = query<ICoreWebView2Settings5>(p, IID_ICoreWebView2Settings5)) s5->put_IsPinchZoomEnabled(b(want.pinchZoom));
  if (auto s6 = query<ICoreWebView2Settings6>(p, IID_ICoreWebView2Settings6)) {
    s6->put_IsSwipeNavigationEnabled(b(want.swipeNavigation));
  }
  // Older runtimes without the switch keep their default.
  if (auto s8 = query<ICoreWebView2Settings8>(p, IID_ICoreWebView2Settings8)) {
    s8->put_IsReputationCheckingRequired(b(want.reputationChecking));
  }
}

}  // namespace shell::webview2
