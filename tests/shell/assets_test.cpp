// The page's embedded files and the address rules of the window.
#include <gtest/gtest.h>

#include <cstring>

#include "shell/assets.h"
#include "support/temp_dir.h"

namespace {

TEST(Assets, EveryPageFileIsEmbeddedByteForByte) {
  const char* names[] = {"index.html", "usb.js",  "app.css", "usb.css", "favicon.svg", "fonts/OFL.txt",
                         "fonts/BarlowCondensed-Light.ttf", "fonts/BarlowSemiCondensed-SemiBold.ttf"};
  for (const char* n : names) {
    const shell::Asset* a = shell::findAsset(std::string("wren://app/") + n);
    ASSERT_NE(a, nullptr) << n;
    const std::string disk = testing_support::readFile(std::string(WREN_PAGE_DIR) + "/" + n);
    // Fatal, because memcmp below reads disk.size() bytes from the embedded data and would run
    // past its end if that were shorter.
    ASSERT_EQ(a->size, disk.size()) << n;
    EXPECT_EQ(std::memcmp(a->data, disk.data(), disk.size()), 0) << n;
  }
}

TEST(Assets, AddressLookup) {
  struct Case {
    const char* uri;
    const char* want;  // nullptr: no file
  } cases[] = {
      {"wren://app/index.html", "index.html"},
      {"wren://app/", "index.html"},
      {"wren://app", "index.html"},
      {"WREN://APP/usb.js", "usb.js"},
      {"wren://app/usb.js?v=2#top", "usb.js"},
      {"wren://app/fonts/OFL.txt", "fonts/OFL.txt"},
      {"wren://app/fonts%2FOFL.txt", "fonts/OFL.txt"},
      {"wren://app/%75sb.js", "usb.js"},
      {"wren://app/Usb.js", nullptr},
      {"wren://app/../index.html", nullptr},
      {"wren://app/fonts/../usb.js", nullptr},
      {"wren://app/%2e%2e/index.html", nullptr},
      {"wren://app//usb.js", nullptr},
      {"wren://app/./usb.js", nullptr},
      {"wren://app/fonts\\OFL.txt", nullptr},
      {"wren://app/usb.js%00", nullptr},
      {"wren://app/usb.js%", nullptr},
      {"wren://app/usb.js%4", nullptr},
      {"wren://app/nothing.html", nullptr},
      {"wren://application/index.html", nullptr},
      {"wren://app.evil/index.html", nullptr},
      {"wren://app@evil/index.html", nullptr},
      {"wren:app/index.html", nullptr},
      {"https://app/index.html", nullptr},
      {"file:///etc/passwd", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const shell::Asset* a = shell::findAsset(c.uri);
    if (c.want) {
      ASSERT_NE(a, nullptr) << c.uri;
      // Compares the stored path, so that different spellings of an address are shown to reach the
      // same entry.
      EXPECT_STREQ(a->path, c.want) << c.uri;
    } else {
      EXPECT_EQ(a, nullptr) << c.uri;
    }
  }
}

// Both predicates are asked about each address. No row has both true, and plain http, mailto and
// file belong to neither.
TEST(Assets, AllowLists) {
  struct Case {
    const char* uri;
    bool app, browser;
  } cases[] = {
      {"wren://app/index.html", true, false},
      {"wren://app?x", true, false},
      {"wren://other/", false, false},
      {"about:blank", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"https://downloads.wrenlocal.com/setup", false, true},
      {"HTTPS://example.test/", false, true},
      {"http://example.test/", false, false},
      {"mailto:a@b.c", false, false},
      {"ftp://x/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::appURI(c.uri), c.app) << c.uri;
    EXPECT_EQ(shell::browserURI(c.uri), c.browser) << c.uri;
  }
}

// A page address is allowed in the main frame whether or not the user clicked. An https address
// goes to the browser only for a user's link, and then the frame does not matter.
TEST(Assets, NavigationPolicy) {
  using shell::Navigation;
  struct Case {
    const char* uri;
    bool mainFrame, userLink;
    Navigation want;
  } cases[] = {
      {"wren://app/index.html", true, false, Navigation::Allow},
      {"wren://app/index.html", true, true, Navigation::Allow},
      {"wren://app/index.html", false, false, Navigation::Refuse},  // a frame or a new window
      {"wren://application/", true, false, Navigation::Refuse},
      {"https://downloads.wrenlocal.com/setup", true, true, Navigation::OpenInBrowser},
      {"https://downloads.wrenlocal.com/setup", false, true, Navigation::OpenInBrowser},
      {"https://downloads.wrenlocal.com/setup", true, false, Navigation::Refuse},  // not the user's doing
      {"http://example.test/", true, true, Navigation::Refuse},
      {"mailto:a@example.test", true, true, Navigation::Refuse},
      {"file:///C:/Windows/win.ini", true, true, Navigation::Refuse},
      {"about:blank", true, false, Navigation::Refuse},
      {"javascript:alert(1)", true, true, Navigation::Refuse},
  };
  for (const auto& c : cases) {
    // The flags are printed too, because the same address stands in several rows.
    EXPECT_EQ(shell::decideNavigation(c.uri, c.mainFrame, c.userLink), c.want)
        << c.uri << " main " << c.mainFrame << " link " << c.userLink;
  }
}

TEST(Assets, ResponseHeaders) {
  const shell::Asset* a = shell::findAsset("wren://app/usb.js");
  ASSERT_NE(a, nullptr);
  const auto h = shell::pageHeaders(*a);
  // Fatal, because the lines below index three entries. The order is fixed as well, so an added
  // header has to be entered here.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], std::make_pair(std::string("Content-Type"), std::string("text/javascript; charset=utf-8")));
  EXPECT_EQ(h[1], std::make_pair(std::string("Content-Security-Policy"), shell::contentSecurityPolicy()));
  EXPECT_EQ(h[2], std::make_pair(std::string("X-Content-Type-Options"), std::string("nosniff")));
}

TEST(Assets, TypesAndPolicy) {
  EXPECT_EQ(shell::mimeType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(shell::mimeType("usb.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(shell::mimeType("app.css"), "text/css; charset=utf-8");
  EXPECT_EQ(shell::mimeType("favicon.svg"), "image/svg+xml");
  // The ending is compared without regard to case; a name without one falls back to the general
  // binary type.
  EXPECT_EQ(shell::mimeType("fonts/X.TTF"), "font/ttf");
  EXPECT_EQ(shell::mimeType("README"), "application/octet-stream");

  const std::string csp = shell::contentSecurityPolicy();
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(csp.rfind("default-src 'none'; script-src wren: 'sha256-", 0), 0u) << csp;
  // Cuts the policy after the script-src directive; the search for "unsafe" covers that part and
  // not the directives behind it.
  const auto script = csp.substr(0, csp.find(';', csp.find("script-src")));
  EXPECT_EQ(script.find("unsafe"), std::string::npos) << csp;
  for (const char* d : {"frame-src 'none'", "object-src 'none'", "base-uri 'none'", "connect-src wren:"}) {
    EXPECT_NE(csp.find(d), std::string::npos) << d;
  }
  // Searched in the whole policy: "http" also catches https, so no web origin may appear in any
  // directive.
  EXPECT_EQ(csp.find("http"), std::string::npos);
  EXPECT_EQ(csp.find('*'), std::string::npos);
}

}  // namespace
