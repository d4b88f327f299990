/*
 * Converts text between UTF-8 and UTF-16 and renders bytes as quoted text, base64 or hex. The
 * quoting and the conversion to UTF-16 share one UTF-8 decoder that steps over a bad byte by
 * itself, so malformed input is shown or replaced, not rejected. trimSpace and split return views
 * into the caller's text, which has to outlive them; the other public functions return strings of
 * their own.
 */
#include "base/text.h"

#include <cstdlib>

namespace base {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or nothing (length 1) for a byte that does not start a valid sequence.
std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Every failure below leaves 1 here, so the caller moves on by one byte and tries again from the
  // next.
  len = 1;
  const unsigned char c = b(0);
  if (c < 0x80) return c;
  std::size_t n;
  char32_t cp;
  // The smallest code point that needs n bytes. It rejects overlong forms: C0 80 decodes to 0,
  // below 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return std::nullopt;
    // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  len = n;
  return cp;
}

// The reverse of decodeUtf8, without its checks: the caller passes no surrogate and nothing above
// 0x10FFFF.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

namespace {

// With escapeBackslash off, C:\tmp stays as it is instead of turning into C:\\tmp. Quotes are
// escaped either way.
std::string quoted(std::string_view s, bool escapeBackslash) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    auto cp = decodeUtf8(s, i, len);
    if (!cp) {
      const auto c = static_cast<unsigned char>(s[i]);
      // A byte that is not valid UTF-8 shows as its value, FF as \xff.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (*cp == '"' || (*cp == '\\' && escapeBackslash)) {
      out += '\\';
      out += static_cast<char>(*cp);
    } else if (*cp >= 0x20 && *cp < 0x7F) {
      out += static_cast<char>(*cp);
    } else if (*cp < 0x20 || *cp == 0x7F) {
      switch (*cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          out += kHex[*cp >> 4];
          out += kHex[*cp & 0xF];
      }
    } else if (*cp >= 0x80 && *cp < 0xA0) {
      // C1 control characters are not printable.
      out += "\\u00";
      out += kHex[*cp >> 4];
      out += kHex[*cp & 0xF];
    } else {
      // Everything else is valid text and keeps its original bytes.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

std::string quote(std::string_view s) { return quoted(s, true); }

std::string quotePath(std::string_view path) { return quoted(path, false); }

std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  // For blank input both ends meet and the view is empty.
  return s.substr(b, e - b);
}

// n separators give n + 1 parts, empty ones included: "a,,b" splits into a, an empty part and b,
// and empty input into one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Bytes of multi-byte UTF-8 sequences lie outside this range and stay untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t cp = decodeUtf8(s, i, len).value_or(0xFFFD);
    if (cp > 0xFFFF) {
      // U+1F600 leaves v = 0xF600, whose upper ten bits give D83D and lower ten DE00.
      const char32_t v = cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate at the very end of the input has no partner and falls to the next branch.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // an unpaired surrogate
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Plain char may be signed, and a negative value would set bits of the neighbouring bytes in v.
  const auto u = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // A lone byte fills one digit and two bits of the next: M (0x4D) gives 19 and 16, so TQ==.
    const unsigned v = u(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = (u(i) << 16) | (u(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string hexLower(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // Both halves are written, so 0x0A gives 0a and n bytes give 2n characters.
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

}  // namespace base
