#include <gtest/gtest.h>

#include <chrono>

#include "base/process.h"

namespace {

using base::Context;
using base::runProcess;

TEST(Process, CollectsStreamsSeparatelyWithEmptyInput) {
  auto r = runProcess(Context::background(), "sh", {"-c", "cat; echo out; echo err >&2; exit 0"});
  EXPECT_TRUE(r.ok()) << r.cause;
  EXPECT_EQ(r.out, "out\n");  // cat read nothing: standard input is empty
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, NonZeroExitIsTheCause) {
  auto r = runProcess(Context::background(), "sh", {"-c", "exit 7"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.cause, "exit status 7");
}

TEST(Process, ArgumentsArePassedVerbatim) {
  auto r = runProcess(Context::background(), "printf", {"%s|", "a b", "\"q\"", "$HOME", ""});
  ASSERT_TRUE(r.ok()) << r.cause;
  EXPECT_EQ(r.out, "a b|\"q\"|$HOME||");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 8 MiB on each stream, more than any pipe buffer holds.
  auto r = runProcess(Context::background(), "sh",
                      {"-c", "head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2"});
  ASSERT_TRUE(r.ok()) << r.cause;
  EXPECT_EQ(r.out.size(), 8388608u);
  EXPECT_EQ(r.err.size(), 8388608u);
}

TEST(Process, EndlessOutputIsCutOffAndTheChildKilled) {
  base::ProcessAttrs attrs;
  attrs.maxOutput = 1 << 20;
  auto r = runProcess(Context::background(), "yes", {}, attrs);
  EXPECT_EQ(r.cause, "output exceeds 1048576 bytes");
  EXPECT_EQ(r.out.size(), 1u << 20);
}

TEST(Process, DeadlineKillsTheWholeProcessGroup) {
  // The grandchild holds the pipes open; the kill must reach it too.
  auto ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto r = runProcess(ctx, "sh", {"-c", "sleep 30 & sleep 30; wait"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.cause, "signal: killed");
}

TEST(Process, ChildLeavingABackgroundHolderDoesNotHang) {
  // The child exits at once but a process it left in the background (in a
  // new session, out of reach of the group kill) keeps the pipe open.
  const auto start = std::chrono::steady_clock::now();
  auto r = runProcess(Context::background(), "sh", {"-c", "setsid sleep 20 & echo done"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.ok()) << r.cause;
  EXPECT_EQ(r.out, "done\n");
}

TEST(Process, AlreadyEndedContextStartsNothing) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto r = runProcess(ctx, "sh", {"-c", "echo ran"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.cause, "context canceled");
}

}  // namespace
