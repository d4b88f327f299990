#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstring>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/sha256.h"
#include "stick/copy.h"
#include "support/temp_dir.h"

namespace {

using base::Context;
using stick::copyWithProgress;
using stick::kCopyBufferSize;

// A source that hands out `size` bytes in reads of at most `chunk`, optionally
// failing a given read, and counting the reads made.
class FakeSource : public base::Reader {
 public:
  FakeSource(std::int64_t size, std::size_t chunk = kCopyBufferSize) : size_(size), chunk_(chunk) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    ++reads;
    if (failAt && reads == *failAt) return base::fail("read broke");
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (alignedTo != 0) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.data()) % alignedTo, 0u);
    }
    const auto n = std::min<std::int64_t>({static_cast<std::int64_t>(buf.size()), static_cast<std::int64_t>(chunk_),
                                           size_ - pos_});
    std::memset(buf.data(), static_cast<int>(pos_ / kCopyBufferSize + 1), static_cast<std::size_t>(n));
    pos_ += n;
    return static_cast<std::size_t>(n);
  }
  int reads = 0;
  std::optional<int> failAt;
  std::chrono::milliseconds delay{0};
  std::size_t alignedTo = 0;

 private:
  std::int64_t size_;
  std::size_t chunk_;
  std::int64_t pos_ = 0;
};

class FakeSink : public base::Writer {
 public:
  base::Result<void> write(std::span<const std::uint8_t> buf) override {
    ++writes;
    if (failAt && writes == *failAt) return base::fail("disk full");
    data.insert(data.end(), buf.begin(), buf.end());
    return base::ok();
  }
  std::vector<std::uint8_t> data;
  int writes = 0;
  std::optional<int> failAt;
};

struct Call {
  std::int64_t done, total;
  std::chrono::steady_clock::time_point at;
};

struct Recorder {
  std::vector<Call> calls;
  stick::ProgressFn fn() {
    return [this](std::int64_t d, std::int64_t t) { calls.push_back({d, t, std::chrono::steady_clock::now()}); };
  }
};

TEST(CopyWithProgress, EmptySourceReportsOnceWithZero) {
  FakeSource src(0);
  FakeSink dst;
  Recorder rec;
  auto res = copyWithProgress(Context::background(), dst, src, 42, rec.fn());
  EXPECT_FALSE(res.error);
  EXPECT_EQ(res.written, 0);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].done, 0);
  EXPECT_EQ(rec.calls[0].total, 42);
}

TEST(CopyWithProgress, ThrottlesProgressAndAlwaysReportsTheEnd) {
  // 3 MiB in whole buffers, each read taking 60 ms: a call after the first
  // step, then at most one per 100 ms, and the final one.
  FakeSource src(3 * kCopyBufferSize);
  src.delay = std::chrono::milliseconds(60);
  src.alignedTo = 4096;
  FakeSink dst;
  Recorder rec;
  auto res = copyWithProgress(Context::background(), dst, src, 999, rec.fn());
  ASSERT_FALSE(res.error);
  EXPECT_EQ(res.written, 3 * static_cast<std::int64_t>(kCopyBufferSize));
  EXPECT_EQ(dst.data.size(), 3 * kCopyBufferSize);
  ASSERT_GE(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls.front().done, static_cast<std::int64_t>(kCopyBufferSize));
  EXPECT_EQ(rec.calls.back().done, 3 * static_cast<std::int64_t>(kCopyBufferSize));
  EXPECT_EQ(rec.calls.back().total, 999);
  // Every report but the end's own comes more than 100 ms after the one
  // before it.
  for (std::size_t i = 1; i + 1 < rec.calls.size(); ++i) {
    EXPECT_GT(rec.calls[i].at - rec.calls[i - 1].at, stick::kProgressInterval);
  }
  EXPECT_EQ(src.reads, 4);  // three full reads and the one that finds the end
}

TEST(CopyWithProgress, WriteFailureKeepsCountOfEarlierSteps) {
  FakeSource src(5 * kCopyBufferSize);
  FakeSink dst;
  dst.failAt = 3;
  Recorder rec;
  auto res = copyWithProgress(Context::background(), dst, src, 0, rec.fn());
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->text(), "disk full");
  EXPECT_EQ(res.written, 2 * static_cast<std::int64_t>(kCopyBufferSize));
  for (const auto& c : rec.calls) EXPECT_LE(c.done, 2 * static_cast<std::int64_t>(kCopyBufferSize));
}

TEST(CopyWithProgress, ReadFailureEndsWithoutProgress) {
  FakeSource src(5 * kCopyBufferSize);
  src.failAt = 1;
  FakeSink dst;
  Recorder rec;
  auto res = copyWithProgress(Context::background(), dst, src, 0, rec.fn());
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->text(), "read broke");
  EXPECT_EQ(res.written, 0);
  EXPECT_TRUE(rec.calls.empty());
}

TEST(CopyWithProgress, CancelledContextMakesNoRead) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  FakeSource src(kCopyBufferSize);
  FakeSink dst;
  auto res = copyWithProgress(ctx, dst, src, 0, nullptr);
  ASSERT_TRUE(res.error);
  EXPECT_TRUE(base::isCancelled(*res.error));
  EXPECT_EQ(res.written, 0);
  EXPECT_EQ(src.reads, 0);
}

TEST(CopyWithProgress, CancellationDuringCopyStopsBeforeTheNextRead) {
  // The sink cancels during the second write: that chunk still counts, and
  // the copy ends before the third read.
  auto ctx2 = Context::withCancel(Context::background());
  FakeSource src2(10 * kCopyBufferSize);
  struct CancellingSink : FakeSink {
    base::Ctx ctx;
    base::Result<void> write(std::span<const std::uint8_t> buf) override {
      if (writes == 1) ctx->cancel();
      return FakeSink::write(buf);
    }
  } sink;
  sink.ctx = ctx2;
  auto res2 = copyWithProgress(ctx2, sink, src2, 0, nullptr);
  ASSERT_TRUE(res2.error);
  EXPECT_TRUE(base::isCancelled(*res2.error));
  EXPECT_EQ(res2.written, 2 * static_cast<std::int64_t>(kCopyBufferSize));
  EXPECT_EQ(src2.reads, 2);
}

TEST(CopyWithProgress, TeeWritesFileBeforeDigest) {
  FakeSource src(2 * kCopyBufferSize + 10);
  FakeSink file;
  file.failAt = 2;
  FakeSink digest;
  stick::TeeWriter tee(file, digest);
  auto res = copyWithProgress(Context::background(), tee, src, 0, nullptr);
  ASSERT_TRUE(res.error);
  // The chunk the file refused never reached the digest.
  EXPECT_EQ(digest.data.size(), kCopyBufferSize);
  EXPECT_EQ(digest.writes, 1);
}

// The bytes a plain copy delivers from a source like `src`.
std::vector<std::uint8_t> plainCopy(std::int64_t size, std::size_t chunk) {
  FakeSource src(size, chunk);
  FakeSink dst;
  EXPECT_FALSE(copyWithProgress(Context::background(), dst, src, 0, nullptr).error);
  return dst.data;
}

constexpr auto kMiB = static_cast<std::int64_t>(kCopyBufferSize);

TEST(CopyReadAhead, DeliversTheSameBytesAndProgressAsThePlainLoop) {
  struct Case {
    std::int64_t size;
    std::size_t chunk;
    std::size_t depth;
    std::size_t buffer = stick::kReadAheadBufferSize;
  } cases[] = {
      {0, kCopyBufferSize, 3},
      {1, kCopyBufferSize, 3},
      {3 * kMiB, kCopyBufferSize, 1, kCopyBufferSize},
      {9 * kMiB + 10, kCopyBufferSize, 4, kCopyBufferSize},  // more reads than buffers
      {21 * kMiB + 10, kCopyBufferSize, 3},  // reads shorter than the buffers
      {5 * kMiB, 300000, 2},  // short reads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", chunk " << c.chunk << ", depth " << c.depth
                                    << ", buffer " << c.buffer);
    FakeSource src(c.size, c.chunk);
    src.alignedTo = 4096;
    FakeSink dst;
    Recorder rec;
    auto res = stick::copyReadAhead(Context::background(), dst, src, 77, rec.fn(), c.depth, c.buffer);
    ASSERT_FALSE(res.error) << res.error->text();
    EXPECT_EQ(res.written, c.size);
    EXPECT_TRUE(dst.data == plainCopy(c.size, c.chunk));
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls.back().done, c.size);
    EXPECT_EQ(rec.calls.back().total, 77);
    for (std::size_t i = 1; i < rec.calls.size(); ++i) EXPECT_LE(rec.calls[i - 1].done, rec.calls[i].done);
  }
}

TEST(CopyReadAhead, StopsAtAReadErrorAWriteErrorOrACancellation) {
  // Each fault strikes at the third buffer; two whole buffers reached the
  // sink before it, and the reads ran no further ahead than the queue.
  constexpr std::size_t depth = 3;
  enum class Fault { Read, Write, Cancel };
  for (const auto fault : {Fault::Read, Fault::Write, Fault::Cancel}) {
    SCOPED_TRACE(static_cast<int>(fault));
    auto ctx = Context::withCancel(Context::background());
    FakeSource src(20 * kMiB);
    if (fault == Fault::Read) src.failAt = 3;
    struct Sink : FakeSink {
      base::Ctx ctx;
      bool cancel = false;
      base::Result<void> write(std::span<const std::uint8_t> buf) override {
        if (cancel && writes == 1) ctx->cancel();
        return FakeSink::write(buf);
      }
    } dst;
    dst.ctx = ctx;
    dst.cancel = fault == Fault::Cancel;
    if (fault == Fault::Write) dst.failAt = 3;
    Recorder rec;
    auto res = stick::copyReadAhead(ctx, dst, src, 0, rec.fn(), depth);
    ASSERT_TRUE(res.error);
    switch (fault) {
      case Fault::Read: EXPECT_EQ(res.error->text(), "read broke"); break;
      case Fault::Write: EXPECT_EQ(res.error->text(), "disk full"); break;
      case Fault::Cancel: EXPECT_TRUE(base::isCancelled(*res.error)) << res.error->text(); break;
    }
    EXPECT_EQ(res.written, 2 * kMiB);
    EXPECT_EQ(dst.data.size(), 2 * kCopyBufferSize);
    for (const auto& c : rec.calls) EXPECT_LE(c.done, 2 * kMiB);
    EXPECT_LE(src.reads, 3 + static_cast<int>(depth));
  }
}

TEST(CopyReadAhead, ReadsOnWhileAWriteRuns) {
  // The first write returns only once the source was read further: a loop
  // that reads and writes by turns never gets there.
  struct Source : base::Reader {
    std::atomic<int> reads{0};
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
      if (reads >= 6) return std::size_t{0};
      ++reads;
      std::memset(buf.data(), 1, buf.size());
      return buf.size();
    }
  } src;
  struct Sink : base::Writer {
    Source* src = nullptr;
    bool sawAhead = false;
    int writes = 0;
    base::Result<void> write(std::span<const std::uint8_t>) override {
      if (writes++ == 0) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (src->reads < 3 && std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sawAhead = src->reads >= 3;
      }
      return base::ok();
    }
  } dst;
  dst.src = &src;
  auto res = stick::copyReadAhead(Context::background(), dst, src, 0, nullptr, 4, kCopyBufferSize);
  ASSERT_FALSE(res.error);
  EXPECT_TRUE(dst.sawAhead);
  EXPECT_EQ(res.written, 6 * kMiB);
}

TEST(WriteBehind, TheFileHoldsEveryByteAcrossItsWindows) {
  testing_support::TempDir dir;
  const auto window = stick::kWriteBehindWindow;
  struct Case {
    std::int64_t size;
    std::size_t chunk;
  } cases[] = {{0, kCopyBufferSize}, {window - 1, kCopyBufferSize}, {window, kCopyBufferSize},
               {2 * window + 5, kCopyBufferSize}, {3 * window, 300000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", chunk " << c.chunk);
    auto out = base::File::open(dir.file("out"), base::File::Mode::Create);
    ASSERT_TRUE(out) << out.error().text();
    stick::WriteBehind behind(*out);
    FakeSource src(c.size, c.chunk);
    auto res = copyWithProgress(Context::background(), behind, src, 0, nullptr);
    ASSERT_FALSE(res.error) << res.error->text();
    ASSERT_TRUE(behind.finish());
    ASSERT_TRUE(out->close());
    const auto back = base::readWholeFile(dir.file("out"));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == plainCopy(c.size, c.chunk));
  }
  // The file's own write error, unchanged.
  dir.write("ro", "");
  auto ro = base::File::open(dir.file("ro"), base::File::Mode::Read);
  ASSERT_TRUE(ro);
  stick::WriteBehind behind(*ro);
  const std::vector<std::uint8_t> bytes(10, 1);
  auto w = behind.write(bytes);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().text().starts_with("write " + dir.file("ro") + ": ")) << w.error().text();
}

// Closes handed over run while the copy goes on, up to the given number at
// once; every one runs, also after one failed, and the first failure comes
// back named. Without threads each runs at once, its error with it.
TEST(CloseBehind, EveryCloseRunsAndTheFirstErrorIsKept) {
  constexpr int kThreads = 3;
  stick::CloseBehind closer(kThreads);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, ran = 0;
  // kThreads closes that wait at a gate: all are taken without waiting for
  // one of them to end.
  for (int i = 0; i < kThreads; ++i) {
    auto r = closer.add(
        [&]() -> base::Result<void> {
          std::unique_lock lock(mu);
          ++running;
          cv.notify_all();
          cv.wait(lock, [&] { return open; });
          ++ran;
          return base::ok();
        },
        "writing gate" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().text();
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == kThreads; });
    EXPECT_EQ(ran, 0);
    open = true;
  }
  cv.notify_all();
  // The second and the sixth of these fail; the others still run. The
  // second ends last of all, after the sixth has failed, and is still the
  // one kept: the first handed over.
  std::atomic<int> later{0};
  std::optional<base::Error> seen;
  for (int i = 0; i < 20; ++i) {
    auto r = closer.add(
        [&, i]() -> base::Result<void> {
          ++later;
          if (i == 1) {
            while (later.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return base::fail(base::Error("close b: Input/output error", base::cancelledError()));
          }
          if (i == 5) return base::fail("close f: No space left on device");
          return base::ok();
        },
        "writing " + std::string(1, static_cast<char>('a' + i)) + " to the stick");
    if (!r && !seen) seen = r.error();
  }
  auto done = closer.finish();
  EXPECT_EQ(ran, kThreads);
  EXPECT_EQ(later.load(), 20);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "writing b to the stick: close b: Input/output error");
  EXPECT_TRUE(base::isCancelled(done.error()));
  // An `add` meanwhile gives whichever failure had ended by then.
  if (seen) {
    EXPECT_TRUE(seen->text() == "writing b to the stick: close b: Input/output error" ||
                seen->text() == "writing f to the stick: close f: No space left on device")
        << seen->text();
  }

  stick::CloseBehind inline0(0);
  bool closed = false;
  EXPECT_TRUE(inline0.add([&]() -> base::Result<void> { closed = true; return base::ok(); }, "x"));
  EXPECT_TRUE(closed);
  auto bad = inline0.add([]() -> base::Result<void> { return base::fail("close y: Bad file descriptor"); }, "writing y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "writing y: close y: Bad file descriptor");
}

// A close still under way when the object goes (the copy failed or was
// cancelled meanwhile) ends before the destructor returns.
TEST(CloseBehind, TheDestructorWaitsForEveryClose) {
  std::atomic<int> closes{0};
  {
    stick::CloseBehind closer(2);
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(closer.add(
          [&]() -> base::Result<void> {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++closes;
            return base::ok();
          },
          "f"));
    }
  }
  EXPECT_EQ(closes.load(), 6);
}

TEST(OffsetProgress, ShiftsDoneOnly) {
  Recorder rec;
  auto shifted = stick::offsetProgress(rec.fn(), 5);
  shifted(3, 10);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].done, 8);
  EXPECT_EQ(rec.calls[0].total, 10);
  EXPECT_FALSE(stick::offsetProgress(nullptr, 5));
}

TEST(HashFile, DigestsOfKnownContents) {
  testing_support::TempDir dir;
  struct Case {
    std::string content;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Over one buffer, so the digest spans several steps.
      {std::string(kCopyBufferSize + 1, 'a'), nullptr},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("f", c.content);
    Recorder rec;
    auto digest = stick::HashFile(Context::background(), path, rec.fn());
    ASSERT_TRUE(digest) << digest.error().text();
    if (c.digest) {
      EXPECT_EQ(*digest, c.digest);
    }
    std::vector<std::uint8_t> bytes(c.content.begin(), c.content.end());
    EXPECT_EQ(*digest, base::sha256Hex(bytes));
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls.back().done, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(rec.calls.back().total, static_cast<std::int64_t>(c.content.size()));
    if (c.content.empty()) {
      EXPECT_EQ(rec.calls.size(), 1u);
    }
  }
}

TEST(HashFile, ErrorsPassUnchanged) {
  testing_support::TempDir dir;
  auto missing = stick::HashFile(Context::background(), dir.file("nope"), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir.file("nope") + ": " + testing_support::notFoundText());

  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto cancelled = stick::HashFile(ctx, dir.write("f", "data"), nullptr);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::isCancelled(cancelled.error()));
}

}  // namespace
