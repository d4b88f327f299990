/*
 * Resolves app addresses to embedded files and builds the headers and navigation decisions that go
 * with them. An address is first reduced to its path, then percent-decoded, checked segment by
 * segment and compared with the asset list. The content policy uses the same lookup to read the
 * start page and hash its inline scripts. It is built on the first request for headers and kept
 * for later ones.
 */
#include "shell/assets.h"

#include <algorithm>
#include <span>

#include "base/sha256.h"
#include "base/text.h"

namespace shell {

namespace {

// The prefix must be given in lower case, because only s is lowered before the comparison.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::toLowerAscii(s.substr(0, prefix.size())) == prefix;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path part of an app address, or nothing when the address is not one.
std::optional<std::string_view> appPath(std::string_view uri) {
  constexpr std::string_view kPrefix = "wren://app";
  if (!startsWithNoCase(uri, kPrefix)) return std::nullopt;
  std::string_view rest = uri.substr(kPrefix.size());
  // The host must end right here: "wren://application/" or "wren://app:1@x/" are not ours.
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
  const auto end = rest.find_first_of("?#");
  return rest.substr(0, end);
}

}  // namespace

bool appURI(std::string_view uri) { return appPath(uri).has_value(); }

const Asset* findAsset(std::string_view uri) {
  auto raw = appPath(uri);
  if (!raw) return nullptr;
  std::string path;
  for (std::size_t i = 0; i < raw->size(); ++i) {
    char c = (*raw)[i];
    if (c == '%') {
      // Both digits must lie inside the path, so one ending in "%4" is rejected before anything is
      // read past its end.
      if (i + 2 >= raw->size()) return nullptr;
      const int hi = hexValue((*raw)[i + 1]), lo = hexValue((*raw)[i + 2]);
      if (hi < 0 || lo < 0) return nullptr;
      // For "%2e" this is 2 * 16 + 14 = 46, a dot. Decoding comes before the segment check, so
      // "%2e%2e" is caught there as "..".
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    path += c;
  }
  if (path.empty() || path == "/") path = "/index.html";
  // Only plain names: no empty, "." or ".." segments, no backslashes or NULs.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return nullptr;
  // Dropping one character removes the leading slash: appPath yields either an empty path,
  // replaced above, or one starting with "/".
  std::string_view rel = std::string_view(path).substr(1);
  for (auto seg : base::split(rel, '/')) {
    if (seg.empty() || seg == "." || seg == "..") return nullptr;
  }
  const auto& all = assets();
  auto it = std::find_if(all.begin(), all.end(), [&](const Asset& a) { return rel == a.path; });
  return it == all.end() ? nullptr : &*it;
}

std::string mimeType(std::string_view path) {
  const auto dot = path.rfind('.');
  // A name without a dot gets an empty extension and falls through to the generic binary type.
  const std::string ext = dot == std::string_view::npos ? "" : base::toLowerAscii(path.substr(dot + 1));
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ttf") return "font/ttf";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  return "application/octet-stream";
}

std::string contentSecurityPolicy() {
  // The start page sets its appearance before the first paint with one
  // inline script; it is allowed by its digest and nothing else inline is.
  std::string hashes;
  if (const Asset* index = findAsset("wren://app/index.html")) {
    const std::string_view html(reinterpret_cast<const char*>(index->data), index->size);
    std::size_t at = 0;
    // Only the exact tag without attributes matches, so a script element with a src gets no
    // digest. The 8 below is the tag's length.
    while ((at = html.find("<script>", at)) != std::string_view::npos) {
      const std::size_t start = at + 8;
      const std::size_t end = html.find("</script>", start);
      if (end == std::string_view::npos) break;
      const auto body = html.substr(start, end - start);
      const std::string hex = base::sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      std::string raw;
      // The policy needs Base64 of the digest's raw bytes, not of its hex text, so each pair of
      // digits becomes one byte again: "a0" gives 160.
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1]));
      hashes += " 'sha256-" + base::base64Encode(raw) + "'";
      at = end;
    }
  }
  // Style attributes carry the page's progress values (custom properties).
  return "default-src 'none'; script-src wren:" + hashes +
         "; style-src wren: 'unsafe-inline'; img-src wren:; font-src wren:; connect-src wren:; "
         "frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'; base-uri 'none'; "
         "form-action 'none'";
}

std::vector<std::pair<std::string, std::string>> pageHeaders(const Asset& a) {
  static const std::string csp = contentSecurityPolicy();
  return {{"Content-Type", mimeType(a.path)}, {"Content-Security-Policy", csp}, {"X-Content-Type-Options", "nosniff"}};
}

Navigation decideNavigation(std::string_view uri, bool mainFrame, bool userLink) {
  // An app address outside the main frame ends in Refuse even for a followed link, since
  // browserURI accepts https only.
  if (mainFrame && appURI(uri)) return Navigation::Allow;
  if (userLink && browserURI(uri)) return Navigation::OpenInBrowser;
  return Navigation::Refuse;
}

bool browserURI(std::string_view uri) { return startsWithNoCase(uri, "https://"); }

}  // namespace shell
