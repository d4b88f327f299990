// The eject retry against scripted device operations and a wait that does
// not sleep.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "stick/eject.h"

namespace {

using stick::ConfigRet;
using stick::DevInst;

constexpr DevInst kDevice = 0x100, kParent = 0x200;

// One scripted answer to an eject request. Left at its defaults (code 0, veto 0, no name) it
// counts as acceptance; a veto other than 0 makes it a refusal even with code 0.
struct Reply {
  ConfigRet code = 0;
  std::uint32_t veto = 0;
  std::u16string name;
};

// Answers every request from `reply`, given the node and the request's
// number (1-based); records the order of all calls.
struct ScriptedOps : stick::DeviceOps {
  // Codes the two lookups return. A failing locate ends the run, while a failing parent lookup
  // only leaves the device as the sole candidate.
  ConfigRet locateCode = 0;
  ConfigRet parentCode = 0;
  std::function<Reply(DevInst node, int n)> reply = [](DevInst, int) { return Reply{}; };
  std::u16string located;
  std::vector<std::string> calls;

  ConfigRet locate(DevInst& node, const std::u16string& path) override {
    calls.push_back("locate");
    located = path;
    node = kDevice;
    return locateCode;
  }
  ConfigRet parent(DevInst& up, DevInst node) override {
    calls.push_back(fmt::format("parent {:#x}", node));
    up = kParent;
    return parentCode;
  }
  // The checks on veto and name hold the caller to clearing both before each request, so that a
  // refusal cannot leak its reason into the next one. requests is raised before its value is
  // passed on, hence n is 1 at the first call, and it counts device and parent requests together.
  ConfigRet requestEject(DevInst node, std::uint32_t& veto, std::u16string& name) override {
    EXPECT_EQ(veto, 0u);
    EXPECT_TRUE(name.empty());
    calls.push_back(fmt::format("eject {:#x}", node));
    const Reply r = reply(node, ++requests);
    veto = r.veto;
    name = r.name;
    return r.code;
  }
  int requests = 0;
};

// Records the pauses; cancels the context during pause number `cancelAt`.
struct Waits {
  int count = 0;
  int cancelAt = 0;
  std::vector<std::chrono::milliseconds> lengths;
  // The returned function keeps `this` and a reference to calls, so both must outlive the
  // ejectDevice call. Given the list of ScriptedOps, it puts each pause in its place between the
  // requests.
  stick::WaitFn fn(std::vector<std::string>& calls) {
    return [this, &calls](const stick::Ctx& ctx, std::chrono::milliseconds d) -> std::optional<base::Error> {
      lengths.push_back(d);
      calls.push_back("wait");
      // Counting comes before the comparison, so a cancelAt of 0 matches no pause. Cancelling
      // before err() is read lets this same pause return the error.
      if (++count == cancelAt) ctx->cancel();
      return ctx->err();
    };
  }
};

// 0x17 is 23 in decimal, which is how the messages below print it: "CONFIGRET 23".
Reply refuse(std::uint32_t veto, std::u16string name = u"") { return {0x17, veto, std::move(name)}; }

// Expected calls for n passes: both lookups happen once, and a wait stands between passes, not
// before the first or after the last. passes(2, true) gives locate, parent, eject 0x100, eject
// 0x200, wait, eject 0x100, eject 0x200.
std::vector<std::string> passes(int n, bool withParent) {
  std::vector<std::string> out = {"locate", "parent 0x100"};
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back("wait");
    out.push_back("eject 0x100");
    if (withParent) out.push_back("eject 0x200");
  }
  return out;
}

TEST(EjectDevice, RetriesOverDeviceAndParent) {
  struct Case {
    const char* name;
    ConfigRet parentCode;
    std::function<Reply(DevInst, int)> reply;
    std::string error;  // empty: ejected
    std::vector<std::string> calls;
  };
  // When both candidates refuse, the message carries the reason of the one asked last, the parent:
  // N, not D. In rows without a parent each pass makes one request, so n equals the pass number
  // and n == 3 means the third pass.
  const Case cases[] = {
      {"the device accepts at once: no wait, no parent request", 0, [](DevInst, int) { return Reply{}; }, "",
       {"locate", "parent 0x100", "eject 0x100"}},
      {"the device refuses, the parent accepts in the first pass", 0,
       [](DevInst n, int) { return n == kDevice ? Reply{0, 5, u""} : Reply{}; }, "", passes(1, true)},
      {"both refuse every time: five passes, four waits, the parent's reason", 0,
       [](DevInst n, int) { return n == kDevice ? refuse(5, u"D") : refuse(3, u"N"); },
       "Windows could not eject it because a program is using it (N)", passes(5, true)},
      {"a veto without a text of its own", 0, [](DevInst, int) { return Reply{23, 8, u""}; },
       "Windows could not eject it because CONFIGRET 23, veto 8", passes(5, true)},
      {"success code with a veto is a refusal", 0x1, [](DevInst, int) { return Reply{0, 12, u""}; },
       "Windows could not eject it because of missing rights", passes(5, false)},
      {"no parent: the device alone, five requests", 0x1, [](DevInst, int) { return refuse(6, u"USB\\ROOT"); },
       "Windows could not eject it because another device depends on it (USB\\ROOT)", passes(5, false)},
      {"accepted in the third pass", 0x1, [](DevInst, int n) { return n == 3 ? Reply{} : refuse(2); }, "",
       passes(3, false)},
      {"a veto name beyond ASCII", 0x1, [](DevInst, int) { return refuse(13, u"Gerät \u00e9"); },
       "Windows could not eject it because CONFIGRET 23, veto 13 (Gerät é)", passes(5, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOps ops;
    ops.parentCode = c.parentCode;
    ops.reply = c.reply;
    Waits waits;
    const auto ctx = base::Context::withCancel(base::Context::background());
    auto r = stick::ejectDevice(ctx, "USBSTOR\\DISK&VEN_X\\7&1", ops, waits.fn(ops.calls));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(ops.calls, c.calls);
    for (const auto& d : waits.lengths) EXPECT_EQ(d, std::chrono::milliseconds(1000));
    EXPECT_EQ(ops.located, u"USBSTOR\\DISK&VEN_X\\7&1");
  }
}

TEST(EjectDevice, EndsBeforeAnyRequest) {
  ScriptedOps ops;
  ops.locateCode = 13;
  auto r = stick::ejectDevice(base::Context::background(), "USB\\GONE", ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not find device USB\\GONE (CONFIGRET 13)");
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"locate"}));

  // The explicit length 7 keeps the zero character and the B after it in the view; a plain literal
  // would end at the zero. Such an ID is refused before locate is called.
  ScriptedOps none;
  r = stick::ejectDevice(base::Context::background(), std::string_view("USB\\A\0B", 7), none);
  ASSERT_FALSE(r);
  EXPECT_TRUE(none.calls.empty());
}

TEST(EjectDevice, CancelledDuringTheSecondWait) {
  ScriptedOps ops;
  ops.reply = [](DevInst, int) { return refuse(5); };
  Waits waits;
  waits.cancelAt = 2;
  const auto ctx = base::Context::withCancel(base::Context::background());
  auto r = stick::ejectDevice(ctx, "USB\\X", ops, waits.fn(ops.calls));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isCancelled(r.error()));
  // Two requests on each candidate, then the second wait ends it.
  auto expected = passes(2, true);
  expected.push_back("wait");
  EXPECT_EQ(ops.calls, expected);
}

TEST(EjectDevice, TheContextsOwnWaitWatchesIt) {
  ScriptedOps ops;
  ops.reply = [](DevInst, int) { return refuse(5); };
  const auto ctx = base::Context::withCancel(base::Context::background());
  // Cancelled up front and with no wait function passed: the built-in wait has to notice it. The
  // first pass still asks device and parent, hence 2 requests.
  ctx->cancel();
  auto r = stick::ejectDevice(ctx, "USB\\X", ops);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isCancelled(r.error()));
  EXPECT_EQ(ops.requests, 2);
}

TEST(EjectDevice, VetoTableHasExactlyNineRows) {
  const std::map<std::uint32_t, std::string> rows = {
      {1, "a legacy device is in the way"}, {2, "a close is still pending"},
      {3, "a program is using it"},         {4, "a Windows service is using it"},
      {5, "a file on it is still open"},    {6, "another device depends on it"},
      {7, "its driver refused"},            {9, "of insufficient power"},
      {12, "of missing rights"},
  };
  // The range also covers the gaps 8, 10 and 11 and the codes past 12, which must give no text.
  for (std::uint32_t code = 0; code <= 40; ++code) {
    SCOPED_TRACE(code);
    const auto text = stick::vetoText(code);
    if (rows.contains(code)) {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, rows.at(code));
    } else {
      EXPECT_FALSE(text);
    }
  }
  EXPECT_FALSE(stick::vetoText(0xFFFFFFFF));
}

}  // namespace
