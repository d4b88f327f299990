/*
 * Pins the text helpers and the context errors that messages are built from. The text tests are
 * tables of input and exact output for quoting, UTF-16 conversion and Base64. The error tests
 * build a parent and a child context, end the parent and check what the child reports.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace {

// Control bytes without a short escape, and bytes that are not valid UTF-8, appear as \x with two
// digits; valid UTF-8 such as é passes through.
TEST(Quote, EscapesLikeTheMessageFormats) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\x01\x7f", "\"\\n\\t\\r\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want);
}

// Paths in messages read as Windows writes them; a malformed one still
// shows what it holds.
TEST(Quote, PathsKeepSingleBackslashes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Program Files (x86)\\Microsoft\\EdgeWebView", "\"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\""},
      {"\\\\server\\share\\", "\"\\\\server\\share\\\""},
      {"C:\\bad\"name\n", "\"C:\\bad\\\"name\\n\""},
      {"C:\\caf\xc3\xa9\xff", "\"C:\\caf\xc3\xa9\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quotePath(c.in), c.want) << c.in;
}

TEST(Utf16, InvalidBytesBecomeReplacementCharacters) {
  // The literal is split because a hex escape would otherwise take the b as a further digit.
  EXPECT_EQ(base::utf8ToUtf16("a\xff" "b"), u"a\uFFFDb");
  // Each of the three bytes is replaced on its own, so the result has three characters, not one.
  EXPECT_EQ(base::utf8ToUtf16("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  EXPECT_EQ(base::utf16ToUtf8(base::utf8ToUtf16("\xf0\x9f\x98\x80 ok")), "\xf0\x9f\x98\x80 ok");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& [in, want] : cases) EXPECT_EQ(base::base64Encode(in), want);
}

TEST(Errors, WrappingKeepsCancellationRecognisable) {
  auto ctx = base::Context::withCancel(base::Context::background());
  auto child = base::Context::withCancel(ctx);
  EXPECT_FALSE(child->err());
  ctx->cancel();
  auto e = child->err();
  ASSERT_TRUE(e);
  const auto wrapped = base::wrap("downloading", base::Error("release 1.0 failed: " + e->text(), *e));
  EXPECT_EQ(wrapped.text(), "downloading: release 1.0 failed: context canceled");
  EXPECT_TRUE(base::isCancelled(wrapped));
  EXPECT_FALSE(base::isDeadline(wrapped));
  // The same words without a cancellation as their cause do not count, so recognition goes by the
  // cause and not by the text.
  EXPECT_FALSE(base::isCancelled(base::wrap("x", base::Error("context canceled"))));
}

TEST(Errors, DeadlineEndsChildrenAndIsDistinct) {
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(20));
  auto child = base::Context::withCancel(ctx);
  // The child has no deadline of its own; the parent's 20 ms must cut the five-second sleep short.
  auto e = child->sleepFor(std::chrono::seconds(5));
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::isDeadline(*e));
  EXPECT_EQ(e->text(), "context deadline exceeded");
}

}  // namespace
