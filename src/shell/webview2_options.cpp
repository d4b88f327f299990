/*
 * Decides the web view's switches, the variables to remove and the title bar's colour from the
 * arguments alone, without calling Windows.
 */
#include "shell/webview2_options.h"

#include "base/text.h"

namespace shell::webview2 {

WebViewSettings webViewSettings(bool developer) {
  WebViewSettings s;
  s.devTools = s.contextMenus = s.statusBar = s.browserAcceleratorKeys = developer;
  return s;
}

bool isBrowserOverride(std::string_view name) {
  // Windows compares variable names without case.
  return base::toLowerAscii(name).starts_with("webview2_");
}

bool darkTitleBar(std::string_view theme, std::optional<std::uint32_t> appsUseLightTheme) {
  if (theme == "dark") return true;
  if (theme == "light") return false;
  // An unset value gives light, as does 1; only 0 gives dark.
  return appsUseLightTheme && *appsUseLightTheme == 0;
}

}  // namespace shell::webview2
