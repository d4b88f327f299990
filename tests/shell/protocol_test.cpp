// The bridge's wire format between the page-side script and every shell.
#include <gtest/gtest.h>

#include "shell/protocol.h"
#include "shell/relay.h"

namespace {

// Checks the JSON messages exchanged between the page script and the shells: parsing calls,
// building replies and events, decoding runtime calls, and the script text for both shells.
// Arguments, results and event payloads cross as JSON text inside a JSON string, which is why the
// expected values are escaped more than once. The tests are independent of one another.
TEST(Protocol, PageCalls) {
  struct Case {
    const char* json;
    bool ok;
    const char* kind;
    std::int64_t id;
    const char* method;
    const char* args;
  } cases[] = {
      {R"({"wren":"call","kind":"app","id":7,"method":"Info","args":"[]"})", true, "app", 7, "Info", "[]"},
      {R"({"kind":"runtime","method":"logError","args":"[\"x\"]"})", true, "runtime", 0, "logError", "[\"x\"]"},
      {R"({"wren":"reply","kind":"app","id":7,"method":"Info","args":"[]"})", false},
      {R"({"wren":"call","kind":"app","id":"7","method":"Info","args":"[]"})", false},
      {R"({"wren":"call","kind":"app","id":1.5,"method":"Info","args":"[]"})", false},
      {R"({"wren":"call","kind":"app","id":7,"method":"Info","args":[]})", false},
      {R"({"wren":"call","kind":"app","id":7,"args":"[]"})", false},
      {R"("Info")", false},
      {R"([1,2])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto call = shell::parsePageCall(c.json);
    // Fatal, because the optional is dereferenced below.
    ASSERT_EQ(call.has_value(), c.ok) << c.json;
    // Refused rows leave their other fields null or zero, so they must not reach the comparisons.
    if (!c.ok) continue;
    EXPECT_EQ(call->kind, c.kind);
    EXPECT_EQ(call->id, c.id);
    EXPECT_EQ(call->method, c.method);
    EXPECT_EQ(call->args, c.args);
  }
}

TEST(Protocol, RepliesAndEvents) {
  // The result stays a string inside the message: {"a":1} is escaped and not nested as an object.
  EXPECT_EQ(shell::replyMessage(3, true, R"({"a":1})"), R"({"wren":"reply","id":3,"ok":true,"value":"{\"a\":1}"})");
  EXPECT_EQ(shell::replyMessage(4, false, "no such method"),
            R"({"wren":"reply","id":4,"ok":false,"value":"no such method"})");
  // The payload is encoded twice: the text first becomes a JSON string with its own quotes, then
  // that string is escaped into the message.
  EXPECT_EQ(shell::eventMessage("log", "Copying \"x\""),
            R"({"wren":"event","name":"log","payload":"\"Copying \\\"x\\\"\""})");
  // Bytes that are not UTF-8 never stop an event.
  EXPECT_EQ(shell::eventMessage("log", std::string("a\xff")), "{\"wren\":\"event\",\"name\":\"log\",\"payload\":\"\\\"a\xEF\xBF\xBD\\\"\"}");
}

// A wrong count, a wrong type, an unlisted theme or an unknown method all end as Unknown with an
// empty argument.
TEST(Protocol, RuntimeCalls) {
  using K = shell::RuntimeCall;
  struct Case {
    const char* method;
    const char* args;
    K::Kind kind;
    const char* arg;
  } cases[] = {
      {"logError", R"(["boom"])", K::LogError, "boom"},
      {"setTheme", R"(["dark"])", K::SetTheme, "dark"},
      {"setTheme", R"(["light"])", K::SetTheme, "light"},
      {"setTheme", R"(["system"])", K::SetTheme, "system"},
      {"setTheme", R"(["purple"])", K::Unknown, ""},
      {"setTheme", R"([])", K::Unknown, ""},
      {"logError", R"([1])", K::Unknown, ""},
      {"logError", R"(["a","b"])", K::Unknown, ""},
      {"quit", R"(["x"])", K::Unknown, ""},
  };
  for (const auto& c : cases) {
    const auto r = shell::parseRuntimeCall(c.method, c.args);
    EXPECT_EQ(r.kind, c.kind) << c.method << c.args;
    EXPECT_EQ(r.arg, c.arg) << c.method << c.args;
  }
  // The line break is escaped, so text from the page cannot start a new log line.
  EXPECT_EQ(shell::pageLogLine("two\nlines"), "page: \"two\\nlines\"");
}

TEST(Protocol, PageScriptsShareOneBody) {
  for (const std::string& s : {shell::gtkPageScript(), shell::webView2PageScript()}) {
    EXPECT_NE(s.find(shell::kPageScriptBody), std::string::npos);
    // The condition is true in a frame or on a page of another scheme; both scripts must contain
    // it.
    EXPECT_NE(s.find("window.top !== window || location.protocol !== 'wren:'"), std::string::npos);
  }
  EXPECT_NE(shell::webView2PageScript().find("window.chrome && window.chrome.webview"), std::string::npos);
  EXPECT_EQ(shell::gtkPageScript().find("chrome"), std::string::npos);
}

}  // namespace
