// What the Windows window sets on its web view and keeps from its browser.
#include <gtest/gtest.h>

#include "shell/webview2_options.h"

namespace {

using shell::webview2::WebViewSettings;

// Compares three small decisions with expected answers: the web view settings for each value of
// the developer flag, the environment variable names that count as browser overrides, and when the
// title bar is dark. Each test calls its function directly with plain values and keeps nothing for
// the next one, so their order does not matter.
TEST(WebView2Options, LockedDownUnlessTheDeveloperOptionWasGiven) {
  struct Case {
    bool developer;
    bool inspectable;  // developer tools, context menus, status bar, browser keys
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    const WebViewSettings s = shell::webview2::webViewSettings(c.developer);
    EXPECT_EQ(s.devTools, c.inspectable) << c.developer;
    EXPECT_EQ(s.contextMenus, c.inspectable) << c.developer;
    EXPECT_EQ(s.statusBar, c.inspectable) << c.developer;
    EXPECT_EQ(s.browserAcceleratorKeys, c.inspectable) << c.developer;
    // The rest never changes.
    EXPECT_TRUE(s.webMessages);
    EXPECT_FALSE(s.zoomControl || s.hostObjects || s.pinchZoom || s.swipeNavigation || s.reputationChecking);
  }
  // Configured without -DWREN_DEVTOOLS=ON (as every build here is), and
  // whatever the build type.
  EXPECT_FALSE(shell::webview2::kDeveloperOptions);
}

// A name counts when it starts with WEBVIEW2_ in either case. The underscore is part of the match:
// "WEBVIEW2_" alone counts but "WEBVIEW2" does not, nor does "MY_WEBVIEW2_FOLDER", where the text
// comes later.
TEST(WebView2Options, BrowserOverridesAreTheWebView2Variables) {
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", true}, {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", true},
      {"WEBVIEW2_USER_DATA_FOLDER", true},             {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", true},
      {"webview2_additional_browser_arguments", true}, {"WebView2_Pipe_For_Script_Debugger", true},
      {"WEBVIEW2_", true},                             {"WEBVIEW2", false},
      {"MY_WEBVIEW2_FOLDER", false},                   {"PATH", false},
      {"WREN_USB_CACHE", false},                       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::webview2::isBrowserOverride(c.name), c.removed) << c.name;
  EXPECT_EQ(std::wstring(shell::webview2::kAdditionalBrowserArguments), L"");
}

TEST(WebView2Options, TitleBarTheme) {
  // The number here and in the next line points the other way from the theme, which shows that an
  // explicit theme wins over the system's value.
  EXPECT_TRUE(shell::webview2::darkTitleBar("dark", 1));
  EXPECT_FALSE(shell::webview2::darkTitleBar("light", 0));
  EXPECT_TRUE(shell::webview2::darkTitleBar("system", 0));
  EXPECT_FALSE(shell::webview2::darkTitleBar("system", 1));
  // With no system value to read, "system" falls back to a light title bar.
  EXPECT_FALSE(shell::webview2::darkTitleBar("system", std::nullopt));
}

}  // namespace
