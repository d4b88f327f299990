// Cancellation contexts: a tree of contexts, each with an optional deadline.
// Cancelling a context ends it and every context derived from it. Long work
// looks at `err()` between steps; waits use `sleepFor`, which wakes early
// when the context ends.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

class Context;
using Ctx = std::shared_ptr<Context>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Ctx background();
  // A child that can be cancelled by itself and ends with its parent.
  static Ctx withCancel(const Ctx& parent);
  // A child that also ends when `deadline` passes.
  static Ctx withDeadline(const Ctx& parent, Clock::time_point deadline);
  static Ctx withTimeout(const Ctx& parent, Clock::duration timeout);

  void cancel();

  // The reason this context has ended, or nothing while it is alive:
  // "context canceled" (kind Cancelled) or "context deadline exceeded"
  // (kind DeadlineExceeded).
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  // The earliest deadline on the way to the root, if any.
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` or until the context ends; returns the context's error
  // when it ended.
  std::optional<Error> sleepFor(Clock::duration d) const;

  Context(Ctx parent, std::optional<Clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

 private:
  Ctx parent_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
};

Error cancelledError();
Error deadlineError();

}  // namespace base
