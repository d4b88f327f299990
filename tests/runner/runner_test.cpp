#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#if defined(_WIN32)
#include <windows.h>

#include "base/win32.h"
#endif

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
  // The expected bytes are built by hand, low byte first, so the test does not lean on the encoder
  // it checks. For example U+00E9 gives E9 00.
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
  // The encoded command has to be the last of exactly six arguments, so adding or reordering a
  // switch fails here.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[5], stick::encodeCommand(script));
}

// A script that prints nothing gives an empty string, which callers must not take for a failure.
TEST(PowerShell, EmptyOutputIsSuccess) {
  FakePowerShell fake;
  fake.add({});
  auto out = powershell(Context::background(), "x");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

// The error text is the first non-blank line of standard error, trimmed, followed by the exit
// status in parentheses. With nothing on standard error only the parentheses remain. In the CLIXML
// case the progress record is skipped, the entities are decoded, and _x000D__x000A_ becomes the
// line break that ends the first line.
TEST(PowerShell, FailureTexts) {
  struct Case {
    std::string err;
    int code;
    std::string want;
  } cases[] = {
      {"", 1, "(exit status 1)"},
      {"  \n\nAccess denied.\r\nAt line:3 char:1\n+ Get-Disk\n", 1, "Access denied. (exit status 1)"},
      {"Get-Disk : No MSFT_Disk objects found\n", 3, "Get-Disk : No MSFT_Disk objects found (exit status 3)"},
      // Windows PowerShell with -EncodedCommand and a redirected standard
      // error: its error records come as CLIXML, progress records first.
      {"#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
       "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T></TN>"
       "<MS><I64 N=\"SourceId\">1</I64></MS></Obj>"
       "<S S=\"Error\">Set-Partition : Access &lt;denied&gt; to &quot;E:&quot;_x000D__x000A_</S>"
       "<S S=\"Error\">At line:4 char:1_x000D__x000A_</S><S S=\"Error\">+ Set-Partition_x000D__x000A_</S></Objs>",
       1, "Set-Partition : Access <denied> to \"E:\" (exit status 1)"},
  };
  for (const auto& c : cases) {
    FakePowerShell fake;
    // Standard output is filled in as well, to show that it does not leak into the error text.
    fake.add({.out = "partial output", .err = c.err, .code = c.code});
    auto out = powershell(Context::background(), "x");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.want);
  }
}

// The start-up error of a program that is not found: the system's own text.
std::string notFoundText() {
#if defined(_WIN32)
  // The wording is taken from the system at run time, since Windows may give it in another
  // language.
  return "(exec: \"powershell.exe\": " + base::winErrorText(ERROR_FILE_NOT_FOUND) + ")";
#else
  return "(exec: \"powershell.exe\": No such file or directory)";
#endif
}

TEST(PowerShell, MissingProgramGivesStartErrorInParentheses) {
  testing_support::TempDir empty;
  testing_support::ScopedEnv path("PATH", empty.str());
  auto out = powershell(Context::background(), "x");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), notFoundText());
}

// A powershell.exe in the current folder (and, on Windows, next to the
// program itself) is never started: only PATH is searched.
TEST(PowerShell, RunsOnlyThePowerShellOnThePath) {
  namespace fs = std::filesystem;
  FakePowerShell fake;
  fake.add({.out = "planted"});
  const fs::path planted = fs::path(fake.dir()) / "bin" / "powershell.exe";
  testing_support::TempDir here;
  fs::copy_file(planted, here.path() / "powershell.exe");
  std::vector<fs::path> placed{here.path() / "powershell.exe"};
#if defined(_WIN32)
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // GetModuleFileNameW returns 0 on failure and the buffer size when the path was cut off, so both
  // ends are excluded.
  ASSERT_TRUE(n > 0 && n < MAX_PATH);
  const fs::path besideSelf = fs::path(self).parent_path() / "powershell.exe";
  fs::copy_file(planted, besideSelf, fs::copy_options::overwrite_existing);
  placed.push_back(besideSelf);
#endif
  testing_support::TempDir empty;
  // This comes after the fake is built, so that the folder holding the fake is not on PATH when
  // powershell() searches.
  testing_support::ScopedEnv path("PATH", empty.str());
  const auto before = fs::current_path();
  fs::current_path(here.path());
  auto out = powershell(Context::background(), "x");
  // The folder is restored and the copies are removed before the first assertion on the result. A
  // failing ASSERT returns at once and would otherwise leave later tests in the wrong folder, with
  // a powershell.exe beside the test program.
  fs::current_path(before);
  for (const auto& p : placed) fs::remove(p);
  ASSERT_FALSE(out) << *out;
  EXPECT_EQ(out.error().text(), notFoundText());
  EXPECT_EQ(fake.calls(), 0);
}

// The three bytes EF BB BF are dropped from the start of the output, while the line ending after
// the text stays.
TEST(PowerShell, ByteOrderMarkIsNotOutput) {
  FakePowerShell fake;
  fake.add({.out = "\xEF\xBB\xBF[{\"n\":1}]\r\n"});
  auto out = powershell(Context::background(), "x");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "[{\"n\":1}]\r\n");
  EXPECT_EQ(lastLines("\xEF\xBB\xBFone\r\ntwo\r\n", 2), "one two");
  EXPECT_EQ(lastLines("\xEF\xBB\xBF\\\\?\\USBSTOR#Disk\r\n", 1), "\\\\?\\USBSTOR#Disk");
}

// Text without the CLIXML header comes back as it is. With the header only the Error strings are
// kept, joined without a separator. _x005F_ stands for a plain underscore, two _xHHHH_ escapes may
// form one surrogate pair, and malformed escapes or unknown entities stay as written. A string
// that is never closed gives nothing.
TEST(PowerShell, DecodesClixmlErrorStrings) {
  struct Case {
    std::string err;
    std::string want;
  } cases[] = {
      {"plain text\n", "plain text\n"},
      {"#< CLIXML\n<Objs><S S=\"Error\">a_x000D__x000A_</S><S S=\"Output\">no</S><S S=\"Error\">b</S></Objs>",
       "a\r\nb"},
      {"\xEF\xBB\xBF#< CLIXML\r\n<Objs><S S=\"Error\">Jos_x00E9_ &amp; &#233;&#x1F600; _x005F_x_xD83D__xDE00_</S></Objs>",
       "Jos\u00e9 & \u00e9\U0001F600 _x\U0001F600"},
      {"#< CLIXML\n<Objs><S S=\"Error\">cut off", ""},
      {"#< CLIXML\n<Objs><S S=\"Error\">_x00_ and &bogus; stay</S></Objs>", "_x00_ and &bogus; stay"},
  };
  for (const auto& c : cases) EXPECT_EQ(stick::decodeClixml(c.err), c.want) << c.err;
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
  // Joined before any assertion, because destroying a thread that is still joinable ends the whole
  // program.
  canceller.join();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
#if defined(_WIN32)
  EXPECT_EQ(out.error().text(), "(killed: " + base::cancelledError().text() + ")");
#else
  EXPECT_EQ(out.error().text(), "(signal: killed)");
#endif
  // Killed long before the script's 30 s sleep would have ended.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Lines are trimmed and blank ones dropped before counting, then the last n are joined with
// spaces. In the first case a, b and c remain, and n = 2 gives "b c". A count of zero or less
// gives an empty string, and one that is too large gives every line.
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
