/*
 * Bounds what the window keeps with two queues, one of restart times and one of messages, and
 * matches a setting's name; nothing here takes a lock.
 */
#include "shell/window_events.h"

#include <cctype>

namespace shell {

bool RestartBudget::take(Clock::time_point now) {
  while (!taken_.empty() && now - taken_.front() >= window_) taken_.pop_front();
  // A refused attempt is not recorded: with a budget of 2 in 60 s, starts at 0 and 10 s refuse 59
  // s but allow 60 s.
  if (taken_.size() >= max_) return false;
  taken_.push_back(now);
  return true;
}

void PendingEvents::push(std::string message) {
  // With a limit of zero the loop below would pop from an empty queue.
  if (max_ == 0) {
    ++dropped_;
    return;
  }
  while (queue_.size() >= max_) {
    queue_.pop_front();
    ++dropped_;
  }
  queue_.push_back(std::move(message));
}

std::vector<std::string> PendingEvents::take() {
  std::vector<std::string> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

bool themeFollowsSettingChange(std::string_view theme, std::string_view setting) {
  constexpr std::string_view kColours = "ImmersiveColorSet";
  if (theme != "system" || setting.size() != kColours.size()) return false;
  // Windows compares setting names without regard to case.
  for (std::size_t i = 0; i < setting.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(setting[i])) != std::tolower(static_cast<unsigned char>(kColours[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace shell
