// The Windows window's own pieces that several of its files share. Windows
// only; the portable decisions are in shell/webview2_runtime.h,
// shell/webview2_options.h and shell/webview2_data_folder.h.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <WebView2.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "shell/log.h"
#include "shell/shell.h"
#include "shell/webview2_data_folder.h"
#include "shell/webview2_options.h"
#include "shell/webview2_runtime.h"

namespace shell::webview2 {

using Microsoft::WRL::ComPtr;

// The runtime's entry point (in its browser DLL).
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(bool checkRunningInstance, int runtimeType,
                                                         PCWSTR userDataFolder, IUnknown* options,
                                                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The facts the runtime choice needs, read from this computer's registry
// and known folders.
RuntimeFacts readRuntimeFacts();

// Why the DLL may not be loaded (missing, or changeable by someone other
// than administrators, through itself or a folder above it), or nothing.
std::optional<std::string> dllProblem(const std::string& dll);

// Chooses the runtime and loads its DLL, which then stays loaded for the
// life of the process (its objects live as long as the window).
base::Result<CreateEnvironmentFn> loadRuntime();

// The web view's data folder, checked (webview2_data_folder.h) and made
// when missing; it and the folders on its way stay open, so that none can
// be renamed or replaced while the browser uses them.
base::Result<std::wstring> prepareUserDataFolder();

// A known folder's path (FOLDERID_…), or nothing.
std::optional<std::string> knownFolder(REFKNOWNFOLDERID id);
// A SID in its "S-1-5-…" form, and an access list's entries (nothing for
// a missing list).
std::string sidText(PSID sid);
std::optional<std::vector<Ace>> aclEntries(PACL dacl);
// Wine keeps no access lists on files (it derives them from the Unix
// permissions) and has no elevation: its programs all run with the one Unix
// user's rights, so there is no boundary an access list could guard.
bool underWine();

// Sets the web view's switches (webViewSettings of webview2_options.h).
void applyWebViewSettings(ICoreWebView2Settings* s, const WebViewSettings& want);

// Removes the WEBVIEW2_* variables from the program's environment, which
// the browser's processes inherit.
void clearBrowserOverrides();

// The environment options: the app's own scheme, registered as secure
// and with a host ("wren://app/…"). `schemesRead` is set when the runtime
// reads the scheme registrations (a runtime too old to know them never
// does).
ComPtr<ICoreWebView2EnvironmentOptions> makeEnvironmentOptions(std::shared_ptr<std::atomic<bool>> schemesRead);

// The object's interface I (named by its IID: MinGW cannot link
// __uuidof for the SDK's interfaces), or null when it lacks it.
template <class I, class From>
ComPtr<I> query(const ComPtr<From>& p, REFIID iid) {
  ComPtr<I> out;
  if (p) p->QueryInterface(iid, reinterpret_cast<void**>(out.GetAddressOf()));
  return out;
}

// QueryInterface of an object with one interface I (named by `iid`).
template <class I>
HRESULT answerQuery(I* self, REFIID iid, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
    *out = self;
    self->AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// A COM object for a WebView2 callback interface (one Invoke method),
// calling a function. The runtime may call it on the window's thread only.
template <class I, class Fn = decltype(&I::Invoke)>
class Callback;
template <class I, class C, class... A>
class Callback<I, HRESULT (STDMETHODCALLTYPE C::*)(A...)> final : public I {
 public:
  Callback(REFIID iid, std::function<HRESULT(A...)> f) : iid_(iid), f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answerQuery<I>(this, iid_, riid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return f_(a...); }

 private:
  IID iid_;
  std::function<HRESULT(A...)> f_;
  ULONG refs_ = 1;  // the creator's reference, handed to a ComPtr by callback()
};

template <class I, class F>
ComPtr<I> callback(REFIID iid, F f) {
  ComPtr<I> p;
  p.Attach(new Callback<I>(iid, std::move(f)));
  return p;
}

// The dialogs and the browser, run on the window's thread.
base::Result<std::string> showQuestion(HWND owner, const QuestionDialog& d);
base::Result<std::string> showOpenFile(HWND owner, const OpenFileDialog& d);
// What showOpenFile sets on the system's dialog before showing it.
void configureOpenFile(IFileOpenDialog* dlg, const OpenFileDialog& d);
// Opens an https address in the system's browser, through the desktop's
// shell so that the browser gets the user's ordinary rights; an error when
// refused or when there is no desktop shell to ask.
base::Result<void> openInBrowser(const std::string& url);
// "light", "dark" or "system" (what the user chose for all apps).
void setTitleBarTheme(HWND window, const std::string& theme);

// UTF-16 to UTF-8, and the runtime's CoTaskMem strings.
std::string narrow(std::wstring_view s);
std::string takeString(LPWSTR s);  // frees s

}  // namespace shell::webview2
