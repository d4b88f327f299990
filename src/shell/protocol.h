// The bridge's wire format between the page-side script and a shell, the
// same for every shell. The page sends
//   {"wren":"call","kind":"app"|"runtime","id":N,"method":"Info","args":"[...]"}
// (args is the JSON text of the argument array) and receives
//   {"wren":"reply","id":N,"ok":true|false,"value":"<JSON text or error text>"}
//   {"wren":"event","name":"bytes","payload":"<JSON text>"}
// The shell answers "runtime" calls itself and hands "app" calls to the
// bridge dispatch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

struct PageCall {
  std::string kind;  // "app" or "runtime"
  std::int64_t id = 0;
  std::string method;
  std::string args;  // JSON text of the argument array
};

// A call as the page sent it, or nothing when the text is not one. The id
// is optional (a shell whose transport pairs replies itself sends none).
std::optional<PageCall> parsePageCall(std::string_view json);

// The JSON text of a reply to call `id`.
std::string replyMessage(std::int64_t id, bool ok, const std::string& value);

// The JSON text of an event; the payload is the value's JSON text.
std::string eventMessage(const std::string& name, const nlohmann::ordered_json& value);

// JSON text of a value; invalid UTF-8 is replaced, never thrown on.
std::string jsonText(const nlohmann::ordered_json& v);

// The page-side calls the shell answers itself.
struct RuntimeCall {
  enum Kind { LogError, SetTheme, Unknown } kind = Unknown;
  std::string arg;  // the text to log, or "light", "dark" or "system"
};
RuntimeCall parseRuntimeCall(std::string_view method, std::string_view argsJson);

// The line the shell's error log gets for a page's logError call: one
// line whatever the page sends.
std::string pageLogLine(const std::string& text);

}  // namespace shell
