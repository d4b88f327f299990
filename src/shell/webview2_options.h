// What the Windows window sets on its web view and hands to the browser it
// starts: the web view's switches, the title bar's theme and which
// inherited environment variables the browser must not see. Portable, so
// it is tested everywhere; webview2_options_win32.cpp applies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace shell::webview2 {

// Whether the build was configured with the developer option
// (-DWREN_DEVTOOLS=ON): only then may the page be inspected. The build
// type does not matter, so every build the README describes is locked down.
#if defined(WREN_DEVTOOLS) && WREN_DEVTOOLS
inline constexpr bool kDeveloperOptions = true;
#else
inline constexpr bool kDeveloperOptions = false;
#endif

// The web view's switches. The page is an app, not a site: no browser keys
// (reload, find, print, history), no zoom, no swipe navigation, no host
// objects; the fraudulent-website check has nothing to look at, as the page
// never leaves the app's own scheme.
struct WebViewSettings {
  // On only with the developer option.
  bool devTools = false;
  bool contextMenus = false;
  bool statusBar = false;
  bool browserAcceleratorKeys = false;
  // Always so.
  bool webMessages = true;
  bool zoomControl = false;
  bool hostObjects = false;
  bool pinchZoom = false;
  bool swipeNavigation = false;
  bool reputationChecking = false;
};
WebViewSettings webViewSettings(bool developer);

// The browser's own switches that the environment options give: none. The
// runtime adds what it reads from WEBVIEW2_* variables; those are removed
// from the program's environment first (see isBrowserOverride).
inline constexpr const wchar_t* kAdditionalBrowserArguments = L"";

// Whether an environment variable (its name) is one the WebView2 runtime
// reads to choose another browser, data folder, channel or command line.
// The browser's processes inherit the program's environment, so these are
// removed before the web view is created.
bool isBrowserOverride(std::string_view name);

// Whether the title bar is dark for the page's theme choice; "system"
// follows the user's choice for apps (the AppsUseLightTheme value, 0 for
// dark; light when it is not set).
bool darkTitleBar(std::string_view theme, std::optional<std::uint32_t> appsUseLightTheme);

}  // namespace shell::webview2
