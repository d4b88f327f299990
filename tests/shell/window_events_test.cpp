// The portable decisions of the windows: the restart budget of a web view,
// the bounded events waiting for the page, and the title bar's theme after
// a change of the system's settings.
#include <gtest/gtest.h>

#include "shell/window_events.h"

namespace {

using namespace std::chrono_literals;
using shell::RestartBudget;

TEST(RestartBudget, AFewWithinTheWindowThenNoneUntilTheOldestIsOld) {
  RestartBudget b(3, 5min);
  const auto t0 = RestartBudget::Clock::time_point{} + 1h;
  EXPECT_TRUE(b.take(t0));
  EXPECT_TRUE(b.take(t0 + 1s));
  EXPECT_TRUE(b.take(t0 + 2s));
  EXPECT_FALSE(b.take(t0 + 3s));
  EXPECT_FALSE(b.take(t0 + 4min));  // refusals are not counted...
  EXPECT_TRUE(b.take(t0 + 5min));   // ...and the first restart is old now
  EXPECT_FALSE(b.take(t0 + 5min + 500ms));
  EXPECT_TRUE(b.take(t0 + 10min + 2s));  // a death now and then always restarts
  EXPECT_FALSE(RestartBudget(0, 1min).take(t0));
}

TEST(PendingEvents, KeepsTheNewestInOrder) {
  shell::PendingEvents q(3);
  for (const char* m : {"a", "b"}) q.push(m);
  EXPECT_EQ(q.take(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.size(), 0u);
  for (const char* m : {"1", "2", "3", "4", "5"}) q.push(m);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.take(), (std::vector<std::string>{"3", "4", "5"}));
  // A long wait (a page that does not load during a whole preparation)
  // stays at its bound.
  shell::PendingEvents big;
  for (int i = 0; i < 100000; ++i) big.push(std::to_string(i));
  EXPECT_EQ(big.size(), 512u);
  EXPECT_EQ(big.take().front(), std::to_string(100000 - 512));
}

TEST(TitleBar, FollowsOnlyColourChangesAndOnlyInSystemAppearance) {
  struct Case {
    const char* theme;
    const char* setting;
    bool follows;
  } cases[] = {
      {"system", "ImmersiveColorSet", true}, {"dark", "ImmersiveColorSet", false},
      {"light", "ImmersiveColorSet", false}, {"system", "intl", false},
      {"system", "", false},                 {"system", "immersivecolorset", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::themeFollowsSettingChange(c.theme, c.setting), c.follows) << c.theme << " " << c.setting;
  }
}

}  // namespace
