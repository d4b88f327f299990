/*
 * Turns the page's messages into typed calls and builds the replies and events sent back. Both
 * parsers run without exceptions, so malformed text becomes an empty result or an Unknown call. An
 * event's payload is JSON text inside a JSON string, so the page parses it a second time.
 */
#include "shell/protocol.h"

#include "base/text.h"

namespace shell {

std::string jsonText(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<PageCall> parsePageCall(std::string_view json) {
  const auto m = nlohmann::json::parse(json, nullptr, false);
  if (!m.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto kind = text("kind"), method = text("method"), args = text("args");
  if (!kind || !method || !args) return std::nullopt;
  // The relay script forwards only kind, method and args, so a missing tag is accepted and just a
  // wrong one is refused.
  if (const auto w = m.find("wren"); w != m.end() && *w != "call") return std::nullopt;
  PageCall c{*kind, 0, *method, *args};
  // Without an id the call keeps 0; one like 1.5 or "7" rejects the whole call.
  if (const auto id = m.find("id"); id != m.end()) {
    if (!id->is_number_integer()) return std::nullopt;
    c.id = id->get<std::int64_t>();
  }
  return c;
}

std::string replyMessage(std::int64_t id, bool ok, const std::string& value) {
  nlohmann::ordered_json m;
  m["wren"] = "reply";
  m["id"] = id;
  m["ok"] = ok;
  m["value"] = value;
  return jsonText(m);
}

std::string eventMessage(const std::string& name, const nlohmann::ordered_json& value) {
  nlohmann::ordered_json m;
  m["wren"] = "event";
  m["name"] = name;
  m["payload"] = jsonText(value);
  return jsonText(m);
}

RuntimeCall parseRuntimeCall(std::string_view method, std::string_view argsJson) {
  const auto a = nlohmann::json::parse(argsJson, nullptr, false);
  // Exactly one string is accepted: ["dark"] passes, while [] or [1] gives Unknown.
  if (!a.is_array() || a.size() != 1 || !a[0].is_string()) return {};
  std::string arg = a[0].get<std::string>();
  if (method == "logError") return {RuntimeCall::LogError, std::move(arg)};
  if (method == "setTheme" && (arg == "light" || arg == "dark" || arg == "system")) {
    return {RuntimeCall::SetTheme, std::move(arg)};
  }
  return {};
}

std::string pageLogLine(const std::string& text) { return "page: " + base::quote(text); }

}  // namespace shell
