#include "stick/powershell.h"

#include "base/text.h"

namespace stick {

base::ProcessAttrs hidden() {
  constexpr std::uint32_t kCreateNoWindow = 0x08000000;
  return base::ProcessAttrs{.hideWindow = true, .creationFlags = kCreateNoWindow};
}

std::string encodeCommand(std::string_view script) {
  std::string full(kPowerShellPreamble);
  full.append(script);
  const std::u16string units = base::utf8ToUtf16(full);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (const char16_t u : units) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return base::base64Encode(bytes);
}

std::vector<std::string> powershellArgs(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", encodeCommand(script)};
}

std::string processErrorText(const base::ProcessOutcome& outcome) {
  std::string_view err = base::trimSpace(outcome.err);
  // Windows ends lines with CR LF: the first line is trimmed too, so no
  // carriage return is left inside the one-line text.
  if (const auto nl = err.find('\n'); nl != std::string_view::npos) err = base::trimSpace(err.substr(0, nl));
  std::string text(err);
  text.append(" (").append(outcome.cause).append(")");
  return std::string(base::trimSpace(text));
}

Result<std::string> powershell(const Ctx& ctx, std::string_view script) {
  auto outcome = base::runProcess(ctx, "powershell.exe", powershellArgs(script), hidden());
  if (!outcome.ok()) return base::fail(processErrorText(outcome));
  return std::move(outcome.out);
}

std::string lastLines(std::string_view text, int n) {
  if (n <= 0) return {};
  std::string noCr;
  noCr.reserve(text.size());
  for (const char c : text) {
    if (c != '\r') noCr += c;
  }
  const auto lines = base::split(base::trimSpace(noCr), '\n');
  std::vector<std::string_view> kept;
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
