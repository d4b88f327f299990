/*
 * Turns a script into an encoded PowerShell command line, runs it, and reduces what comes back to
 * plain text. On the way in, the preamble and script are joined, converted and passed as the last
 * argument. On success, standard output is returned; on failure, standard error is decoded from
 * CLIXML if need be and cut to one line with the cause. The functions share no state, so they may
 * be called in any order.
 */
#include "stick/powershell.h"

#include "base/text.h"

namespace stick {

base::ProcessAttrs hidden() {
  constexpr std::uint32_t kCreateNoWindow = 0x08000000;
  return base::ProcessAttrs{.hideWindow = true, .creationFlags = kCreateNoWindow};
}

std::string encodeCommand(std::string_view script) {
  // The preamble ends with a newline, so the script's first statement starts on its own line.
  std::string full(kPowerShellPreamble);
  full.append(script);
  const std::u16string units = base::utf8ToUtf16(full);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (const char16_t u : units) {
    // Low byte first, whatever the host's byte order: U+20AC becomes AC 20.
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return base::base64Encode(bytes);
}

std::vector<std::string> powershellArgs(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", encodeCommand(script)};
}

std::string_view withoutBom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

namespace {

// XML character references and the _xHHHH_ escapes of CLIXML strings
// (UTF-16 code units, so a pair of them may form one character).
std::string unescapeClixml(std::string_view s) {
  std::u16string units;
  std::string out;
  // Escaped units wait here until something else follows, because half a surrogate pair cannot be
  // converted alone: _xD83D__xDE00_ has to reach the converter as one pair.
  const auto flush = [&] {
    if (!units.empty()) out += base::utf16ToUtf8(units);
    units.clear();
  };
  const auto hex = [](std::string_view h, unsigned& v) {
    v = 0;
    if (h.empty()) return false;
    for (const char c : h) {
      const int d = c >= '0' && c <= '9' ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      // Checked before the multiplication, so v cannot overflow however many digits follow; the
      // result may still exceed 0x10FFFF, and the caller checks that.
      if (d < 0 || v > 0x10FFFF) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
  };
  for (std::size_t i = 0; i < s.size();) {
    unsigned v = 0;
    if (s.substr(i, 2) == "_x" && i + 7 <= s.size() && s[i + 6] == '_' && hex(s.substr(i + 2, 4), v)) {
      units += static_cast<char16_t>(v);
      i += 7;
      continue;
    }
    // Pending units go out before the next ordinary character, which keeps the output in order.
    flush();
    if (s[i] == '&') {
      static constexpr std::pair<std::string_view, char> kNamed[] = {
          {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool done = false;
      for (const auto& [name, c] : kNamed) {
        if (s.substr(i, name.size()) == name) {
          out += c;
          i += name.size();
          done = true;
          break;
        }
      }
      if (done) continue;
      const auto semi = s.find(';', i);
      if (s.substr(i, 2) == "&#" && semi != std::string_view::npos) {
        const auto body = s.substr(i + 2, semi - i - 2);
        bool good = false;
        if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
          good = hex(body.substr(1), v);
        } else if (!body.empty() && body.size() < 8 && body.find_first_not_of("0123456789") == std::string_view::npos) {
          v = static_cast<unsigned>(std::stoul(std::string(body)));
          good = true;
        }
        if (good && v > 0 && v <= 0x10FFFF) {
          std::u16string u;
          if (v > 0xFFFF) {
            // Beyond the 16-bit range a pair is needed: 0x1F600 leaves 0xF600, giving 0xD83D and
            // 0xDE00.
            u += static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
            u += static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
          } else {
            u += static_cast<char16_t>(v);
          }
          out += base::utf16ToUtf8(u);
          i = semi + 1;
          continue;
        }
      }
    }
    // Also reached by an unknown, zero or out-of-range reference: its ampersand is copied
    // literally and the scan goes on behind it.
    out += s[i++];
  }
  flush();
  return out;
}

}  // namespace

std::string decodeClixml(std::string_view err) {
  const std::string_view text = base::trimSpace(withoutBom(err));
  if (!text.starts_with("#< CLIXML")) return std::string(err);
  static constexpr std::string_view kOpen = "<S S=\"Error\">";
  std::string out;
  for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at)) {
    at += kOpen.size();
    const auto end = text.find("</S>", at);
    // An error string without its closing tag ends the search; those already gathered are kept.
    if (end == std::string_view::npos) break;
    out += unescapeClixml(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string processErrorText(const base::ProcessOutcome& outcome) {
  const std::string decoded = decodeClixml(outcome.err);
  // A view into decoded, which therefore has to live until text is built.
  std::string_view err = base::trimSpace(decoded);
  // Windows ends lines with CR LF: the first line is trimmed too, so no
  // carriage return is left inside the one-line text.
  if (const auto nl = err.find('\n'); nl != std::string_view::npos) err = base::trimSpace(err.substr(0, nl));
  std::string text(err);
  text.append(" (").append(outcome.cause).append(")");
  // With no error text this trim removes the leading space, leaving just "(exit status 1)".
  return std::string(base::trimSpace(text));
}

Result<std::string> powershell(const Ctx& ctx, std::string_view script) {
  auto outcome = base::runProcess(ctx, "powershell.exe", powershellArgs(script), hidden());
  if (!outcome.ok()) return base::fail(processErrorText(outcome));
  if (withoutBom(outcome.out).size() != outcome.out.size()) outcome.out.erase(0, 3);
  return std::move(outcome.out);
}

std::string lastLines(std::string_view text, int n) {
  if (n <= 0) return {};
  text = withoutBom(text);
  std::string noCr;
  noCr.reserve(text.size());
  for (const char c : text) {
    if (c != '\r') noCr += c;
  }
  const auto lines = base::split(base::trimSpace(noCr), '\n');
  std::vector<std::string_view> kept;
  // Walks back from the end, so kept is in reverse order and the loop below turns it round:
  // "a\n\nb\nc" with n = 2 gives "b c".
  for (auto it = lines.rbegin(); it != lines.rend() && static_cast<int>(kept.size()) < n; ++it) {
    const auto line = base::trimSpace(*it);
    if (!line.empty()) kept.push_back(line);
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out.append(*it);
  }
  return out;
}

}  // namespace stick
