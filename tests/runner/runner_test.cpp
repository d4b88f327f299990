#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"
#include "stick/powershell.h"
#include "support/fake_powershell.h"

namespace {

using base::Context;
using stick::lastLines;
using stick::powershell;
using testing_support::FakeAnswer;
using testing_support::FakePowerShell;

TEST(PowerShell, PreambleIsThreeLinesOf123Characters) {
  EXPECT_EQ(stick::kPowerShellPreamble.size(), 123u);
  EXPECT_EQ(std::count(stick::kPowerShellPreamble.begin(), stick::kPowerShellPreamble.end(), '\n'), 3);
}

TEST(PowerShell, EncodesPreambleAndScriptAsUtf16LeBase64) {
  // "$ProgressPreference" ... then "x": the encoding of a known short text.
  const std::string encoded = stick::encodeCommand("A\u00e9\U0001F600");
  std::string expectBytes;
  for (char16_t u : base::utf8ToUtf16(std::string(stick::kPowerShellPreamble) + "A\u00e9\U0001F600")) {
    expectBytes += static_cast<char>(u & 0xFF);
    expectBytes += static_cast<char>(u >> 8);
  }
  EXPECT_EQ(encoded, base::base64Encode(expectBytes));
  // The tail: 'A' 00 E9 00 3D D8 00 DE (surrogate pair of U+1F600).
  EXPECT_EQ(expectBytes.substr(expectBytes.size() - 8), std::string("A\0\xe9\0\x3d\xd8\x00\xde", 8));
}

TEST(PowerShell, HiddenAsksForNoWindowTwice) {
  const auto attrs = stick::hidden();
  EXPECT_TRUE(attrs.hideWindow);
  EXPECT_EQ(attrs.creationFlags, 0x08000000u);
}

TEST(PowerShell, RunsScriptAndReturnsOutputUnchanged) {
  FakePowerShell fake;
  const std::string script = "Get-Disk | ConvertTo-Json \"quoted\" 'é'\n";
  fake.add({.out = "[1,2]\r\n", .expect = script});
  auto out = powershell(Context::background(), script);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "[1,2]\r\n");
  ASSERT_EQ(fake.calls(), 1);
  EXPECT_EQ(fake.script(1), script);
  const auto args = fake.args(1);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[5], stick::encodeCommand(script));
}

TEST(PowerShell, EmptyOutputIsSuccess) {
  FakePowerShell fake;
  fake.add({});
  auto out = powershell(Context::background(), "x");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

TEST(PowerShell, FailureTexts) {
  struct Case {
    std::string err;
    int code;
    std::string want;
  } cases[] = {
      {"", 1, "(exit status 1)"},
      {"  \n\nAccess denied.\r\nAt line:3 char:1\n+ Get-Disk\n", 1, "Access denied. (exit status 1)"},
      {"Get-Disk : No MSFT_Disk objects found\n", 3, "Get-Disk : No MSFT_Disk objects found (exit status 3)"},
  };
  for (const auto& c : cases) {
    FakePowerShell fake;
    fake.add({.out = "partial output", .err = c.err, .code = c.code});
    auto out = powershell(Context::background(), "x");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.want);
  }
}

TEST(PowerShell, MissingProgramGivesStartErrorInParentheses) {
  testing_support::TempDir empty;
  testing_support::ScopedEnv path("PATH", empty.str());
  auto out = powershell(Context::background(), "x");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "(exec: \"powershell.exe\": No such file or directory)");
}

TEST(PowerShell, CancellingKillsTheProcessAndFailsAtOnce) {
  FakePowerShell fake;
  fake.add({.out = "late", .sleepSeconds = 30});
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = powershell(ctx, "x");
  canceller.join();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "(signal: killed)");
  // Killed long before the script's 30 s sleep would have ended.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(LastLines, Cases) {
  struct Case {
    std::string text;
    int n;
    std::string want;
  } cases[] = {
      {"a\r\nb\r\n\r\n  c  \r\n", 2, "b c"},
      {"x", 5, "x"},
      {"", 3, ""},
      {" \r\n\n\t\n", 3, ""},
      {"a\nb", 0, ""},
      {"a\nb", -1, ""},
      {"one\n  \ntwo\nthree\n", 4, "one two three"},
      {"DiskPart succeeded\n\nLeaving DiskPart...\n", 1, "Leaving DiskPart..."},
  };
  for (const auto& c : cases) EXPECT_EQ(lastLines(c.text, c.n), c.want) << c.text;
}

}  // namespace
