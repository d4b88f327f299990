#include "base/context.h"

#include <algorithm>
#include <thread>

namespace base {

Error cancelledError() { return Error("context canceled", ErrorKind::Cancelled); }
Error deadlineError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

Ctx Context::background() {
  // Never destroyed: objects with static storage (the platform's backend)
  // still ask for it while the program's statics are being destroyed.
  static const Ctx* root = new Ctx(std::make_shared<Context>(nullptr, std::nullopt));
  return *root;
}

Ctx Context::withCancel(const Ctx& parent) { return std::make_shared<Context>(parent, std::nullopt); }

Ctx Context::withDeadline(const Ctx& parent, Clock::time_point deadline) {
  return std::make_shared<Context>(parent, deadline);
}

Ctx Context::withTimeout(const Ctx& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() { cancelled_.store(true, std::memory_order_release); }

std::optional<Error> Context::err() const {
  // A context ends by its own cancel, its own deadline, or its parent's end,
  // whichever comes first; walking towards the root finds the nearest.
  const auto now = Clock::now();
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->cancelled_.load(std::memory_order_acquire)) return cancelledError();
    if (c->deadline_ && now >= *c->deadline_) return deadlineError();
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->deadline_ && (!earliest || *c->deadline_ < *earliest)) earliest = c->deadline_;
  }
  return earliest;
}

std::optional<Error> Context::sleepFor(Clock::duration d) const {
  const auto until = Clock::now() + d;
  constexpr auto kStep = std::chrono::milliseconds(10);
  for (;;) {
    if (auto e = err()) return e;
    const auto now = Clock::now();
    if (now >= until) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(kStep, until - now));
  }
}

}  // namespace base
