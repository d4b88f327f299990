// The page's files, embedded in the executable at build time, and how an
// address of the app's own scheme finds one of them. Portable: every shell
// serves the page from here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct Asset {
  const char* path;  // relative to the page's root, "/"-separated
  const unsigned char* data;
  std::size_t size;
};

// Every embedded file, sorted by path.
const std::vector<Asset>& assets();

// The app's own scheme and the address of its start page.
inline constexpr const char* kScheme = "wren";
inline constexpr const char* kStartURI = "wren://app/index.html";

// The address belongs to the app's own page: scheme "wren" (any case) and
// host "app", nothing else.
bool appURI(std::string_view uri);

// The embedded file an app address names ("/" gives index.html; query and
// fragment ignored; percent escapes decoded), or nothing when the address
// is not the app's, escapes the root or names no file.
const Asset* findAsset(std::string_view uri);

// The media type of a file, from its extension.
std::string mimeType(std::string_view path);

// The Content-Security-Policy of every page response: nothing but the app's
// own scheme, plus the inline scripts of the start page by digest.
std::string contentSecurityPolicy();

// The headers of a page file's response: its type, the policy and no
// type sniffing.
std::vector<std::pair<std::string, std::string>> pageHeaders(const Asset& a);

// What the shell does with a navigation the page (or a frame of it) starts.
enum class Navigation { Allow, Refuse, OpenInBrowser };
// mainFrame: the top document navigates (not a frame, not a new window);
// userLink: the user followed a link.
Navigation decideNavigation(std::string_view uri, bool mainFrame, bool userLink);

// The external addresses the system's browser may be asked to open.
bool browserURI(std::string_view uri);

}  // namespace shell
