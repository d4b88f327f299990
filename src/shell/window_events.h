// What a window does about the events that befall it, decided without the
// toolkit: how often a web view that died is started again, how many events
// wait for a page that is not ready, and whether a change of the system's
// settings touches the title bar. Both shells use these.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Allows at most `max` restarts within any `window` of time, so that a web
// view that dies again at once is given up instead of restarted forever,
// while one that dies now and then over a long run is always restarted.
class RestartBudget {
 public:
  using Clock = std::chrono::steady_clock;
  RestartBudget(std::size_t max, Clock::duration window) : max_(max), window_(window) {}
  // True, and counted, when one more restart at `now` is within the budget.
  bool take(Clock::time_point now);

 private:
  std::size_t max_;
  Clock::duration window_;
  std::deque<Clock::time_point> taken_;
};

// Events waiting for the page to be ready, at most `max`: when more come,
// the oldest go. A page that loads again reads the running preparation back
// from the controller, so nothing it needs is lost with them.
class PendingEvents {
 public:
  explicit PendingEvents(std::size_t max = 512) : max_(max) {}
  void push(std::string message);
  // The waiting events, oldest first; none wait afterwards.
  std::vector<std::string> take();
  std::size_t size() const { return queue_.size(); }
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t max_;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
};

// Whether the title bar's theme must be set again after the system's
// setting `setting` changed (Windows names the change in WM_SETTINGCHANGE):
// only the colour settings ("ImmersiveColorSet", in any case) matter, and only while the
// page follows the system (`theme` "system").
bool themeFollowsSettingChange(std::string_view theme, std::string_view setting);

}  // namespace shell
