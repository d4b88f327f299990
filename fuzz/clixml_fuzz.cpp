// Fuzzes the reading of PowerShell's standard error: the CLIXML decoding of
// its error strings and the one-line error text of a failed run. Beyond
// crashes, it holds them to their contract:
// - standard error that is not CLIXML comes back as it is;
// - valid UTF-8 in gives valid UTF-8 out;
// - any text, written as PowerShell writes an error record (its lines as
//   separate error strings, XML and _xHHHH_ escapes), decodes to itself;
// - the error text of a run is one line that ends with the cause in
//   parentheses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "stick/powershell.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "clixml_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool validUtf8(std::string_view s) { return base::utf16ToUtf8(base::utf8ToUtf16(s)) == s; }

// One error string's content as PowerShell's serializer writes it: XML's
// three escapes, control characters as _xHHHH_, and an underscore that
// would start such an escape as _x005F_.
std::string clixmlString(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '_' && i + 1 < text.size() && text[i + 1] == 'x') out += "_x005F_";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += fmt::format("_x{:04X}_", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

// The whole of standard error for an error record whose text is `text`:
// progress first, then each line (with its line break) as an error string.
std::string clixmlStream(std::string_view text) {
  std::string out =
      "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
      "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T></TN>"
      "<MS><I64 N=\"SourceId\">1</I64></MS></Obj>";
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    nl = nl == std::string_view::npos ? text.size() : nl + 1;
    out += "<S S=\"Error\">" + clixmlString(text.substr(start, nl - start)) + "</S>";
    start = nl;
  }
  return out + "</Objs>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view err(reinterpret_cast<const char*>(data), size);
  const bool utf8 = validUtf8(err);

  const std::string decoded = stick::decodeClixml(err);
  if (!base::trimSpace(stick::withoutBom(err)).starts_with("#< CLIXML") && decoded != err) {
    fault("text that is not CLIXML changed", err);
  }
  if (utf8 && !validUtf8(decoded)) fault("valid UTF-8 decoded to invalid UTF-8", err);

  if (utf8) {
    const std::string stream = clixmlStream(err);
    if (const auto back = stick::decodeClixml(stream); back != err) fault("an error record does not decode to its text", stream);
  }

  base::ProcessOutcome outcome;
  outcome.err = std::string(err);
  outcome.started = true;
  outcome.exitCode = 1;
  outcome.cause = "exit status 1";
  const std::string line = stick::processErrorText(outcome);
  if (line.find('\n') != std::string::npos) fault("the error text has more than one line", line);
  if (!line.ends_with("(exit status 1)")) fault("the error text does not end with its cause", line);
  if (utf8 && !validUtf8(line)) fault("the error text is not valid UTF-8", line);
  return 0;
}
