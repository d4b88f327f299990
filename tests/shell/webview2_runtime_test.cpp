// Which WebView2 runtime the Windows window loads, and its failure texts.
#include <gtest/gtest.h>

#include "shell/webview2_runtime.h"

namespace {

using shell::webview2::Ace;
using shell::webview2::Arch;
using shell::webview2::RuntimeFacts;

// Feeds made-up installation facts to the code that picks a WebView2 runtime, and compares the DLL
// path or the error text that comes back. The choice depends on the version, the folder and the
// architecture, and then on a callback that judges the DLL at the resulting path; a lambda plays
// that part here, so the files need not exist. The version comparison, the architecture folder,
// the access list rule and the error wording also have tests of their own. The tests share only
// constants.
constexpr const char* kFolder = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\131.0.2903.40";
// The folder must lie below one of these, compared by whole path parts. "C:\Program Files Evil\x"
// begins with the same characters and "C:\Program Files\..\Users\me" begins with the right folder,
// yet both are refused, as is "C:\Program Files" itself.
const std::vector<std::string> kProgramFiles = {"C:\\Program Files (x86)", "C:\\Program Files"};

TEST(WebView2Runtime, Choice) {
  struct Case {
    const char* name;
    RuntimeFacts facts;
    // No value means that the check found nothing wrong; a text must come back inside the error.
    std::optional<std::string> dllProblem;  // what the DLL check says
    const char* want;                       // the DLL, or a piece of the error
    bool ok;
  } cases[] = {
      {"installed", {"131.0.2903.40", kFolder, std::nullopt, kProgramFiles}, std::nullopt,
       "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\131.0.2903.40\\EBWebView\\x64\\"
       "EmbeddedBrowserWebView.dll",
       true},
      {"this x64 build on ARM64",
       {"131.0.2903.40", std::string(kFolder) + "\\", std::nullopt, kProgramFiles, Arch::x64, Arch::arm64},
       std::nullopt,
       "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\131.0.2903.40\\EBWebView\\x64\\"
       "EmbeddedBrowserWebView.dll",
       true},
      {"an ARM64 build",
       {"131.0.2903.40", kFolder, std::nullopt, kProgramFiles, Arch::arm64, Arch::arm64}, std::nullopt,
       "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\131.0.2903.40\\EBWebView\\arm64\\"
       "EmbeddedBrowserWebView.dll",
       true},
      {"the oldest that serves the page", {"110.0.1587.40", kFolder, std::nullopt, kProgramFiles}, std::nullopt,
       "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\131.0.2903.40\\EBWebView\\x64\\"
       "EmbeddedBrowserWebView.dll",
       true},
      {"too old", {"110.0.1587.39", kFolder, std::nullopt, kProgramFiles}, std::nullopt,
       "the installed version is 110.0.1587.39", false},
      {"too old, per user current", {"99.0.1150.38", kFolder, "131.0.2903.40", kProgramFiles}, std::nullopt,
       "the installed version is 99.0.1150.38", false},
      {"none", {std::nullopt, std::nullopt, std::nullopt, kProgramFiles}, std::nullopt, "it is not installed",
       false},
      {"uninstalled", {"0.0.0.0", kFolder, std::nullopt, kProgramFiles}, std::nullopt, "it is not installed",
       false},
      {"empty version", {"", kFolder, std::nullopt, kProgramFiles}, std::nullopt, "it is not installed", false},
      {"garbled version", {"131.0.x.40", kFolder, std::nullopt, kProgramFiles}, std::nullopt,
       "it is not installed", false},
      {"per user only", {std::nullopt, std::nullopt, "131.0.2903.40", kProgramFiles}, std::nullopt,
       "installed for this user only", false},
      {"per user, machine uninstalled", {"0.0.0.0", kFolder, "131.0.2903.40", kProgramFiles}, std::nullopt,
       "installed for this user only", false},
      {"no folder", {"131.0.2903.40", std::nullopt, std::nullopt, kProgramFiles}, std::nullopt,
       "its folder is not registered", false},
      {"relative folder", {"131.0.2903.40", "EdgeWebView\\131", std::nullopt, kProgramFiles}, std::nullopt,
       "is not a full path", false},
      {"network folder", {"131.0.2903.40", "\\\\server\\share\\131", std::nullopt, kProgramFiles},
       std::nullopt, "is not a full path", false},
      {"user's folder", {"131.0.2903.40", "C:\\Users\\me\\AppData\\Local\\EdgeWebView", std::nullopt, kProgramFiles},
       std::nullopt, "\"C:\\Users\\me\\AppData\\Local\\EdgeWebView\" is not inside Program Files", false},
      {"climbing out", {"131.0.2903.40", "C:\\Program Files\\..\\Users\\me", std::nullopt, kProgramFiles},
       std::nullopt, "is not inside Program Files", false},
      {"look-alike", {"131.0.2903.40", "C:\\Program Files Evil\\x", std::nullopt, kProgramFiles},
       std::nullopt, "is not inside Program Files", false},
      {"Program Files itself", {"131.0.2903.40", "C:\\Program Files", std::nullopt, kProgramFiles},
       std::nullopt, "is not inside Program Files", false},
      {"missing DLL", {"131.0.2903.40", kFolder, std::nullopt, kProgramFiles}, "its browser DLL is missing",
       "its browser DLL is missing", false},
      {"writable by users", {"131.0.2903.40", kFolder, std::nullopt, kProgramFiles},
       "\"x\" can be changed by users who are not administrators", "can be changed by users", false},
  };
  for (const auto& c : cases) {
    std::string asked;
    // Records the path it is asked about, so that the test can tell that the DLL checked is the
    // very one returned. Checking one path and loading another would make the check worthless.
    auto r = shell::webview2::chooseRuntime(c.facts, [&](const std::string& dll) {
      asked = dll;
      return c.dllProblem;
    });
    if (c.ok) {
      // The message is only evaluated when the assertion fails, so error() is not called on a
      // result that holds a path.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.name;
      EXPECT_EQ(asked, c.want) << c.name;
      continue;
    }
    // An ASSERT rather than an EXPECT, because the next line reads the error, which exists only
    // when there is no value.
    ASSERT_FALSE(r.has_value()) << c.name;
    const std::string text = r.error().text();
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the text begins with this sentence.
    EXPECT_EQ(text.rfind("Wren USB needs the Microsoft Edge WebView2 Runtime 110.0.1587.40 or later installed for all "
                         "users of this computer: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(shell::webview2::kDownloadPage), std::string::npos) << text;
  }
}

// The DLL's folder follows the process, never the host: an x64 program on
// an ARM64 PC runs emulated and cannot load an ARM64 DLL.
TEST(WebView2Runtime, FolderOfTheProcessArchitecture) {
  struct Case {
    // The pair matters when the two differ: an x64 process on an arm64 host must still get "x64".
    Arch process, host;
    const char* folder;
  } cases[] = {
      {Arch::x64, Arch::x64, "x64"},     {Arch::x64, Arch::arm64, "x64"},     {Arch::arm64, Arch::arm64, "arm64"},
      {Arch::x86, Arch::x64, "x86"},     {Arch::x86, Arch::arm64, "x86"},     {Arch::x86, Arch::x86, "x86"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::webview2::runtimeArchFolder(c.process, c.host), c.folder)
        << static_cast<int>(c.process) << " on " << static_cast<int>(c.host);
    EXPECT_EQ(shell::webview2::runtimeDll("C:\\R", c.process, c.host),
              std::string("C:\\R\\EBWebView\\") + c.folder + "\\EmbeddedBrowserWebView.dll");
  }
  // What this build loads.
  EXPECT_EQ(RuntimeFacts{}.process, shell::webview2::kProcessArch);
#if defined(__x86_64__)
  // Pins the architecture for x86-64 builds; on other targets only the default of RuntimeFacts is
  // compared with the build's own.
  EXPECT_EQ(shell::webview2::kProcessArch, Arch::x64);
#endif
}

// Parts compare as numbers from the left: 99 is older than 110 although it sorts after it as text,
// and 110.0.1588.0 is newer than 110.0.1587.40 because the third part decides. A channel name
// after a space is ignored. A version that cannot be read, including one with three parts, is not
// called old; in Choice an empty or garbled one ends as "not installed" instead.
TEST(WebView2Runtime, MinimumVersion) {
  struct Case {
    const char* version;
    bool old;
  } cases[] = {
      {"110.0.1587.40", false},    {"110.0.1587.39", true},      {"110.0.1588.0", false},
      {"109.9.9999.99", true},     {"99.0.1150.38", true},       {"1000.0.0.0", false},
      {"131.0.2903.40", false},    {"109.0.1518.0 beta", true},  {"111.0.1661.0 canary", false},
      {"", false},                 {"110.0.1587", false},        {"garbled", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::webview2::olderThanMinimum(c.version), c.old) << c.version;
}

TEST(WebView2Runtime, UnusableRuntimeTexts) {
  // Head and tail are written out in full here, so a change to the minimum version or the download
  // address must be made in this test too.
  const std::string tail =
      ". Install the current runtime from https://developer.microsoft.com/microsoft-edge/webview2/ and start Wren USB "
      "again";
  const std::string head =
      "Wren USB needs the Microsoft Edge WebView2 Runtime 110.0.1587.40 or later installed for all users of this "
      "computer: ";
  EXPECT_EQ(shell::webview2::oldRuntimeText("109.0.1518.78"), head + "the installed version is 109.0.1518.78" + tail);
  EXPECT_EQ(shell::webview2::schemeRefusedText(),
            head + "the installed runtime ignored the page's own address scheme, as older versions do" + tail);
  // The part in brackets has the same wording that FailureTexts expects for this code, wrapped in
  // the advice to install a current runtime.
  EXPECT_EQ(shell::webview2::environmentFailedText(static_cast<std::int32_t>(0x80004002)),
            head +
                "the installed runtime did not start (creating the web view environment: the WebView2 runtime is too "
                "old for this program (0x80004002))" +
                tail);
}

// An entry holds whether it allows, whether it applies to children only, whom it names and the
// rights. Only an allowing entry that applies to the object itself counts, and only if it gives
// someone outside the system's own accounts a right to change things.
TEST(WebView2Runtime, ProtectedFromUsers) {
  const std::string admins = "S-1-5-32-544", system = "S-1-5-18",
                    installer = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                    users = "S-1-5-32-545", me = "S-1-5-21-1-2-3-1001", creatorOwner = "S-1-3-0";
  // For ordinary users kReadExecute is harmless while kModify is not; the single write bit 0x2 is
  // already enough to count.
  constexpr std::uint32_t kReadExecute = 0x1200A9, kFull = 0x1F01FF, kModify = 0x1301BF;
  struct Case {
    const char* name;
    // No value stands for a missing access list, which on Windows grants everyone full access, so
    // it counts as writable.
    std::optional<std::vector<Ace>> dacl;
    // Windows lets an owner change the access list, so a file owned by the user counts as writable
    // even if the list names administrators alone.
    std::string owner;
    bool writable;
  } cases[] = {
      {"Program Files", std::vector<Ace>{{true, false, installer, kFull}, {true, false, system, kModify},
                                         {true, false, admins, kModify}, {true, false, users, kReadExecute},
                                         {true, true, creatorOwner, 0x10000000}},
       installer, false},
      {"no access list", std::nullopt, admins, true},
      {"users may modify", std::vector<Ace>{{true, false, admins, kFull}, {true, false, users, kModify}}, admins, true},
      {"the user may write", std::vector<Ace>{{true, false, admins, kFull}, {true, false, me, 0x2}}, admins, true},
      {"the user may change the list", std::vector<Ace>{{true, false, me, 0x40000}}, system, true},
      {"generic write", std::vector<Ace>{{true, false, users, 0x40000000}}, system, true},
      {"owned by the user", std::vector<Ace>{{true, false, admins, kFull}}, me, true},
      {"a denial is no grant", std::vector<Ace>{{false, false, users, kFull}, {true, false, admins, kFull}}, admins,
       false},
      {"for children only", std::vector<Ace>{{true, true, users, kFull}, {true, false, admins, kFull}}, admins, false},
      {"read only for users", std::vector<Ace>{{true, false, users, kReadExecute}}, system, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::webview2::writableByOthers(c.dacl, c.owner), c.writable) << c.name;
  }
}

TEST(WebView2Runtime, FailureTexts) {
  struct Case {
    // The codes are written as unsigned hexadecimal above the signed range, so each needs its
    // cast: a braced initializer rejects the narrowing.
    std::int32_t hr;
    const char* want;
  } cases[] = {
      {static_cast<std::int32_t>(0x80070002), "creating the web view environment: the WebView2 runtime's files were "
                                              "not found (0x80070002)"},
      {static_cast<std::int32_t>(0x80070005), "creating the web view environment: access was denied (0x80070005)"},
      {static_cast<std::int32_t>(0x8007139F),
       "creating the web view environment: the web view's data folder is in use by another program with other "
       "settings (0x8007139F)"},
      {static_cast<std::int32_t>(0x80010106),
       "creating the web view environment: the window's thread is not a single-threaded COM apartment (0x80010106)"},
      {static_cast<std::int32_t>(0x80004002),
       "creating the web view environment: the WebView2 runtime is too old for this program (0x80004002)"},
      {static_cast<std::int32_t>(0x8007023E),
       "creating the web view environment: the web view's browser process ended (0x8007023E)"},
      {static_cast<std::int32_t>(0x80041234), "creating the web view environment: failed (0x80041234)"},
  };
  // The text is the step given, a reason and the code in eight hexadecimal digits. A code without
  // a reason of its own, such as 0x80041234, just says "failed" and keeps the number for looking
  // up.
  for (const auto& c : cases) EXPECT_EQ(shell::webview2::failureText("creating the web view environment", c.hr), c.want);
}

}  // namespace
