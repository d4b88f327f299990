// The bridge dispatch: method names, argument decoding and replies as the
// page receives them, and calls that overlap on their own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/bridge.h"
#include "shell/fakes.h"

using namespace std::chrono_literals;
using shelltest::FakeShell;

namespace {

// Sends page calls by method name and JSON argument text to a real app::App and compares the
// replies. The stick functions in fns are stubs, and FakeShell answers dialogs from its queues and
// records events. Tests replace entries of fns before make(), which builds the App from them; the
// shell is passed by address, so its answers and failures can still be scripted afterwards. Most
// tests call app::dispatch directly, while the last goes through app::Bridge to let calls overlap.
struct BridgeTest : ::testing::Test {
  FakeShell shell;
  app::StickFunctions fns;
  std::vector<stick::Drive> confirmedDrives;

  void SetUp() override {
    // A fixed answer, since Info puts it into a reply that is compared as a whole.
    fns.HostIsARM = [] { return false; };
    fns.ListDrives = [](bool all) -> base::Result<std::vector<stick::Drive>> {
      // The flag comes from the page's argument: Drives with [false] gives an empty list, with
      // [true] the one drive below.
      if (!all) return std::vector<stick::Drive>{};
      stick::Drive d;
      d.ID = "7";
      d.Name = "Stick \xff";  // not UTF-8: the reply still goes out
      return std::vector<stick::Drive>{d};
    };
    fns.Prepare = [](const stick::Options&) -> base::Result<stick::PrepareResult> {
      return stick::PrepareResult{};
    };
  }

  // Starts the App with a background context. It holds the address of the fixture's shell, so it
  // must not be used after the fixture is gone.
  std::shared_ptr<app::App> make() {
    auto a = std::make_shared<app::App>(fns);
    a->startup({base::Context::background(), &shell});
    return a;
  }
};

// Covers unknown names, text that is no array, a wrong count and a wrong type. Names are case
// sensitive, so "info" is unknown. Arguments are numbered from 1, and an empty object passes as a
// drive: [{}, 3] is faulted at argument 2.
TEST_F(BridgeTest, BadCallsGetErrorTexts) {
  auto a = make();
  struct Case {
    const char* method;
    const char* args;
    const char* error;
  } cases[] = {
      {"Nope", "[]", "unknown method \"Nope\""},
      {"startJob", "[]", "unknown method \"startJob\""},
      {"info", "[]", "unknown method \"info\""},
      {"Info", "[1]", "Info takes 0 arguments, not 1"},
      {"Download", "[]", "Download takes 1 argument, not 0"},
      {"Prepare", "[{}]", "Prepare takes 2 arguments, not 1"},
      {"Running", "[false]", "Running takes 0 arguments, not 1"},
      {"Info", "{}", "the arguments of Info are not a JSON array"},
      {"Info", "[", "the arguments of Info are not a JSON array"},
      {"Download", "[5]", "argument 1 must be a string"},
      {"Drives", "[\"yes\"]", "argument 1 must be true or false"},
      {"ConfirmErase", "[\"3\"]", "argument 1 must be a drive object"},
      {"ConfirmErase", "[{\"size\":\"big\"}]", "argument 1: the value of \"size\" is a string, not an integer"},
      {"Prepare", "[{}, 3]", "argument 2 must be a string"},
      {"Prepare", "[{\"volumes\":{}}, \"fresh\"]", "argument 1: the value of \"volumes\" is an object, not an array"},
  };
  for (const auto& c : cases) {
    auto r = app::dispatch(*a, c.method, c.args);
    EXPECT_FALSE(r.ok) << c.method << " " << c.args;
    // With ok false, value carries the error as plain text and not as JSON.
    EXPECT_EQ(r.value, c.error) << c.method << " " << c.args;
  }
}

TEST_F(BridgeTest, ResultsAsThePageSeesThem) {
  auto a = make();
  auto info = app::dispatch(*a, "Info", "[]");
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(info.value,
            R"({"version":"usb-v1.1","os":"linux","guideUrl":"https://downloads.wrenlocal.com/setup","arm":false})");
  EXPECT_EQ(app::dispatch(*a, "Steps", "[]").value,
            R"(["Prepare the stick","Copy the installer","Verify the copy","Make it bootable","Finish"])");
  // An empty argument text counts as no arguments, and a method without a result answers "null".
  // PrepareProblem belongs here because the fixture sets no function for it.
  for (const char* m : {"Cancel", "OpenGuide", "Running", "PrepareProblem"}) {
    auto r = app::dispatch(*a, m, "");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, "null");
  }
  // A guide that cannot be opened (no unelevated way to the browser): the
  // page gets the reason.
  shell.openFails = "the browser can only be started through Windows Explorer";
  auto guide = app::dispatch(*a, "OpenGuide", "[]");
  EXPECT_FALSE(guide.ok);
  EXPECT_EQ(guide.value, "the browser can only be started through Windows Explorer");
  shell.openFails.clear();
  EXPECT_EQ(app::dispatch(*a, "Drives", "[false]").value, "[]");
  auto all = app::dispatch(*a, "Drives", "[true]");
  ASSERT_TRUE(all.ok);
  // The byte 0xFF arrives as U+FFFD, which is EF BF BD in UTF-8; the rest of the name is kept.
  EXPECT_NE(all.value.find("\"name\":\"Stick \xEF\xBF\xBD\""), std::string::npos) << all.value;
  // The dialog was closed without a choice: null, no error.
  auto none = app::dispatch(*a, "ChooseISO", "[]");
  // No file is scripted, so FakeShell::OpenFile returns an empty string without an error, and the
  // page sees null.
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.value, "null");
  // Missing keys and nulls leave fields empty; unknown keys are ignored.
  shell.answers = {"Erase"};
  // The scripted "Erase" is what makes the answer true; with an empty queue Question would fail.
  auto yes = app::dispatch(*a, "ConfirmErase", R"([{"id":"3","serial":null,"name":"Flash Disk","size":5,"extra":[1]}])");
  ASSERT_TRUE(yes.ok) << yes.value;
  EXPECT_EQ(yes.value, "true");
  // Id, serial, name and size joined by bars. The null serial became empty, hence the two bars
  // after the 3.
  EXPECT_EQ(a->confirmedForTest(), "3||Flash Disk|5");
  // Controller errors pass as plain text.
  auto r = app::dispatch(*a, "Download", "[null]");
  EXPECT_FALSE(r.ok);
  // A null argument is taken as an empty text, unlike the number 5, which is refused. The empty
  // version leaves the two spaces in the message.
  EXPECT_EQ(r.value, "release  is not known yet");
  auto p = app::dispatch(*a, "Prepare", R"([{"id":"3"}, "fresh"])");
  EXPECT_EQ(p.value, "no installer ISO has been chosen");
}

// Error texts carry what the system said (a drive's name, a file's name,
// PowerShell's error): the page gets them as valid UTF-8, like results.
// The page reads what stands in the way of preparing as a text, and the
// drives beside it.
TEST_F(BridgeTest, PrepareProblemIsATextBesideTheDrives) {
  fns.PrepareProblem = [] { return std::optional<std::string>("preparing a stick needs \"udisks2\""); };
  auto a = make();
  auto r = app::dispatch(*a, "PrepareProblem", "[]");
  EXPECT_TRUE(r.ok);
  // The text travels as a JSON string, so its inner quotes are escaped.
  EXPECT_EQ(r.value, R"("preparing a stick needs \"udisks2\"")");
  auto all = app::dispatch(*a, "Drives", "[true]");
  EXPECT_TRUE(all.ok);
  EXPECT_NE(all.value, "[]");
}

TEST_F(BridgeTest, ErrorTextsReachThePageAsValidUtf8) {
  fns.ListDrives = [](bool) -> base::Result<std::vector<stick::Drive>> {
    return base::fail("listing drives: Stick \xff\xfe caf\xc3\xa9");
  };
  auto a = make();
  auto r = app::dispatch(*a, "Drives", "[true]");
  EXPECT_FALSE(r.ok);
  // Each invalid byte gets its own replacement character, so FF FE becomes two, while the valid
  // pair C3 A9 stays as it was.
  EXPECT_EQ(r.value, "listing drives: Stick \uFFFD\uFFFD caf\u00e9");
}

TEST_F(BridgeTest, AResultBesideAnErrorIsNotDelivered) {
  auto a = make();
  // FakeShell::Question turns this entry into a failure, and the reply must then hold the error
  // text instead of "false".
  shell.answers = {"!error"};  // ConfirmErase gives false together with the error
  auto r = app::dispatch(*a, "ConfirmErase", "[{}]");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "the dialog failed");
}

TEST_F(BridgeTest, CallsRunOnTasksOfTheirOwn) {
  // Set on the download's thread and polled on the test's, hence atomic. It is declared before the
  // App and the bridge, so it outlives them.
  std::atomic<bool> downloading{false};
  fns.FetchRelease = [](const base::Ctx&, const std::string&) -> base::Result<stick::Release> {
    return stick::Release{.Version = "1", .URL = "https://x.test/1.iso", .SHA256 = std::string(64, 'a'), .Size = 9};
  };
  fns.CachePath = [](const stick::Release&) -> base::Result<std::string> { return std::string("/nonexistent/x.iso"); };
  // Never ends by itself: it reports progress and sleeps until the sleep returns an error, which
  // Cancel brings about.
  fns.Download = [&](const base::Ctx& ctx, const stick::Release&, const std::string&,
                     const stick::ProgressFn& p) -> base::Result<void> {
    while (true) {
      // Reported before the flag is set, so once the test moves on, at least one progress call has
      // been made.
      p(1, 9);
      downloading = true;
      if (auto e = ctx->sleepFor(5ms)) return base::fail(base::wrap("reading", *e));
    }
  };
  auto a = make();
  app::Bridge bridge(a);
  // Turns the callback into a future. The promise cannot be copied, so a shared pointer holds it;
  // that keeps the lambda copyable and the promise alive until the reply.
  auto call = [&](std::string m, std::string args) {
    auto done = std::make_shared<std::promise<app::Reply>>();
    auto f = done->get_future();
    bridge.call(std::move(m), std::move(args), [done](app::Reply r) { done->set_value(std::move(r)); });
    return f;
  };
  // Must finish first, since Download refuses a version that no release lookup has made known.
  ASSERT_TRUE(call("Release", "[]").get().ok);
  auto download = call("Download", R"(["1"])");
  while (!downloading) std::this_thread::sleep_for(1ms);
  // Served while the download still runs.
  EXPECT_EQ(call("Drives", "[false]").get().value, "[]");
  // A second download is turned away at once and does not wait for the first.
  EXPECT_EQ(call("Download", R"(["1"])").get().value, "another task is still running");
  EXPECT_EQ(call("Cancel", "[]").get().value, "null");
  auto r = download.get();
  EXPECT_FALSE(r.ok);
  // The page gets this one word and not the wrapped "reading" error that the stub returned.
  EXPECT_EQ(r.value, "cancelled");
  ASSERT_TRUE(shell.waitFor("bytes"));
  EXPECT_EQ(shell.named("bytes").front().value.dump(), R"({"done":1,"total":9,"phase":"download"})");
}

}  // namespace
