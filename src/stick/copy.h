// The one copy loop of every long stream of bytes (downloads, digests, the
// copy onto the stick and its verification), and the file digest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/io.h"
#include "stick/common.h"

namespace stick {

inline constexpr std::size_t kCopyBufferSize = 1u << 20;  // 1 MiB
inline constexpr auto kProgressInterval = std::chrono::milliseconds(100);

struct CopyResult {
  std::int64_t written = 0;     // bytes that reached the destination
  std::optional<Error> error;   // the context's, the read's or the write's
};

// Moves bytes from src to dst through one page-aligned 1 MiB buffer. The
// context is looked at before every read; progress is reported at most
// every 100 ms and always once after the end of the source. `total` only
// feeds the progress calls.
CopyResult copyWithProgress(const Ctx& ctx, base::Writer& dst, base::Reader& src, std::int64_t total,
                            const ProgressFn& progress);

// copyWithProgress with the reads on a second thread, up to `depth`
// page-aligned buffers of `bufferSize` bytes ahead of the writes, so that a
// slow source and a busy destination (a read past the cache and its digest)
// take turns no longer. Reads of 4 MiB reach a disk as several requests, so
// that its queue holds the next while one is served. The reads stop at the
// first error, at the end of the source and when the copy ends for any
// other reason; the call returns once the second thread has ended.
inline constexpr std::size_t kReadAheadBufferSize = 4u << 20;  // 4 MiB
CopyResult copyReadAhead(const Ctx& ctx, base::Writer& dst, base::Reader& src, std::int64_t total,
                         const ProgressFn& progress, std::size_t depth = 3,
                         std::size_t bufferSize = kReadAheadBufferSize);

// A callback that reports (done + offset, total) to `progress`; empty when
// `progress` is.
ProgressFn offsetProgress(ProgressFn progress, std::int64_t offset);

// SHA-256 of a file as 64 lower-case hexadecimal characters.
Result<std::string> HashFile(const Ctx& ctx, const std::string& path, const ProgressFn& progress);

// Writes each chunk into `first`, then into `second`; a chunk that `first`
// refuses never reaches `second` (a file first, then its digest).
class TeeWriter : public base::Writer {
 public:
  TeeWriter(base::Writer& first, base::Writer& second) : first_(first), second_(second) {}
  Result<void> write(std::span<const std::uint8_t> buf) override;

 private:
  base::Writer& first_;
  base::Writer& second_;
};

inline constexpr std::int64_t kWriteBehindWindow = 4 << 20;  // 4 MiB

// Writes a new file front to back and keeps little of it waiting in the
// system's cache: every 4 MiB written are handed to a second thread that
// sends them to the device and waits until they are there, and a write
// waits while more than two such windows are not on the device yet. The
// copy then moves at the stick's own pace, its progress with it, the stick
// always has the next window queued, and the write-out at the end is
// short. `finish` (or the destructor) ends the second thread; the file is
// closed after it.
class WriteBehind : public base::Writer {
 public:
  explicit WriteBehind(base::File& file) : file_(file) {}
  ~WriteBehind() override;
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  Result<void> write(std::span<const std::uint8_t> buf) override;
  // Ends the second thread once its current write-out returns, starts the
  // write-out of the rest without waiting for it, and gives the first
  // error of the write-outs. The write-out at the end of the copy waits
  // for all of it.
  Result<void> finish();

 private:
  void run();

  base::File& file_;
  std::int64_t written_ = 0;  // bytes written to the file; the writing thread's own
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t handed_ = 0;  // bytes handed to the second thread
  std::int64_t done_ = 0;    // bytes it wrote out
  bool stop_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

// Closes finished files on threads of its own while the copy goes on, for
// a file system whose every close waits for the stick (vfat mounted with
// `flush` pauses a tenth of a second per closed file): with up to
// `threads` closes under way at once, a copy of many small files is not
// held up by them. `add` hands one close over and waits while `threads`
// are still under way; with no threads it closes at once. Every close
// handed over runs, also after one failed; its error is kept, as
// "<what>: <error>", and given by the next `add` or by `finish`, which
// waits until every file is closed. Of several failed closes, the one
// handed over first is kept, whichever thread ended first, so `finish`
// names the same file on every run. The destructor waits too.
class CloseBehind {
 public:
  using CloseFn = std::move_only_function<Result<void>()>;
  explicit CloseBehind(int threads) : threads_(threads > 0 ? threads : 0) {}
  ~CloseBehind();
  CloseBehind(const CloseBehind&) = delete;
  CloseBehind& operator=(const CloseBehind&) = delete;

  Result<void> add(CloseFn close, std::string what);
  Result<void> finish();

 private:
  void run();
  Result<void> firstError();

  const std::size_t threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Item {
    CloseFn close;
    std::string what;
    std::uint64_t order;  // place in the order of handing over
  };
  std::deque<Item> queue_;
  std::uint64_t handed_ = 0;
  std::size_t busy_ = 0;  // closes under way
  bool stop_ = false;
  std::optional<Error> error_;
  std::uint64_t errorOrder_ = 0;  // order of the close whose error is kept
  std::vector<std::thread> pool_;
};

// A page-aligned buffer, for reads that bypass the system cache.
struct AlignedFree {
  std::size_t alignment = 4096;
  void operator()(std::uint8_t* p) const;
};
using AlignedBuffer = std::unique_ptr<std::uint8_t[], AlignedFree>;
AlignedBuffer allocateAligned(std::size_t size, std::size_t alignment = 4096);

}  // namespace stick
