#include "stick/copy.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/sha256.h"

namespace stick {

void AlignedFree::operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t(alignment)); }

AlignedBuffer allocateAligned(std::size_t size, std::size_t alignment) {
  // Throws std::bad_alloc, as every allocation of the program does.
  auto* p = static_cast<std::uint8_t*>(::operator new(size, std::align_val_t(alignment)));
  return AlignedBuffer(p, AlignedFree{alignment});
}

namespace {

using Clock = std::chrono::steady_clock;

// The progress of one copy: at most one report every kProgressInterval
// while it runs, and always one at its end.
class Pacer {
 public:
  Pacer(const ProgressFn& progress, std::int64_t total) : progress_(progress), total_(total) {}
  void advanced(std::int64_t done) {
    if (!progress_) return;
    if (Clock::now() > next_) {
      progress_(done, total_);
      next_ = Clock::now() + kProgressInterval;
    }
  }
  void ended(std::int64_t done) {
    if (progress_) progress_(done, total_);
  }

 private:
  const ProgressFn& progress_;
  std::int64_t total_;
  Clock::time_point next_ = Clock::time_point::min();  // the first report comes at once
};

}  // namespace

CopyResult copyWithProgress(const Ctx& ctx, base::Writer& dst, base::Reader& src, std::int64_t total,
                            const ProgressFn& progress) {
  auto buffer = allocateAligned(kCopyBufferSize);
  const std::span<std::uint8_t> buf(buffer.get(), kCopyBufferSize);
  CopyResult res;
  Pacer pacer(progress, total);
  for (;;) {
    if (auto e = ctx->err()) {
      res.error = std::move(e);
      return res;
    }
    auto n = src.read(buf);
    if (!n) {
      res.error = std::move(n.error());
      return res;
    }
    if (*n == 0) {
      pacer.ended(res.written);
      return res;
    }
    if (auto w = dst.write(buf.first(*n)); !w) {
      res.error = std::move(w.error());
      return res;
    }
    res.written += static_cast<std::int64_t>(*n);
    pacer.advanced(res.written);
  }
}

CopyResult copyReadAhead(const Ctx& ctx, base::Writer& dst, base::Reader& src, std::int64_t total,
                         const ProgressFn& progress, std::size_t depth, std::size_t bufferSize) {
  depth = std::max<std::size_t>(depth, 1);
  // Buffer i % depth holds read number i; the reader fills read i only once
  // read i - depth was written, so the two threads never share a buffer.
  struct Slot {
    AlignedBuffer buf;
    std::size_t size = 0;
    std::optional<Error> error;
  };
  std::vector<Slot> slots(depth);
  for (auto& s : slots) s.buf = allocateAligned(bufferSize);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t read = 0;     // reads done
  std::size_t written = 0;  // reads written to dst
  bool stop = false;

  std::thread reader([&] {
    for (std::size_t i = 0;; ++i) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || i < written + depth; });
        if (stop) return;
      }
      Slot& s = slots[i % depth];
      auto n = src.read(std::span(s.buf.get(), bufferSize));
      const bool last = !n || *n == 0;
      {
        std::lock_guard lock(mu);
        if (n) s.size = *n;
        else s.error = std::move(n.error());
        read = i + 1;
      }
      cv.notify_all();
      if (last) return;
    }
  });
  // Every way out of here stops the reader and waits for it: it may be in
  // the middle of a read into one of the buffers.
  struct Join {
    std::thread& t;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stop;
    ~Join() {
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      cv.notify_all();
      t.join();
    }
  } join{reader, mu, cv, stop};

  CopyResult res;
  Pacer pacer(progress, total);
  for (std::size_t i = 0;; ++i) {
    if (auto e = ctx->err()) {
      res.error = std::move(e);
      return res;
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return read > i; });
    }
    Slot& s = slots[i % depth];
    if (s.error) {
      res.error = std::move(s.error);
      return res;
    }
    if (s.size == 0) {
      pacer.ended(res.written);
      return res;
    }
    if (auto w = dst.write(std::span<const std::uint8_t>(s.buf.get(), s.size)); !w) {
      res.error = std::move(w.error());
      return res;
    }
    res.written += static_cast<std::int64_t>(s.size);
    {
      std::lock_guard lock(mu);
      written = i + 1;
    }
    cv.notify_all();
    pacer.advanced(res.written);
  }
}

ProgressFn offsetProgress(ProgressFn progress, std::int64_t offset) {
  if (!progress) return {};
  return [progress = std::move(progress), offset](std::int64_t done, std::int64_t total) {
    progress(done + offset, total);
  };
}

Result<std::string> HashFile(const Ctx& ctx, const std::string& path, const ProgressFn& progress) {
  auto file = base::File::open(path, base::File::Mode::Read);
  if (!file) return base::fail(std::move(file.error()));
  auto size = file->size();
  if (!size) return base::fail(std::move(size.error()));
  base::Sha256 digest;
  auto res = copyWithProgress(ctx, digest, *file, *size, progress);
  if (res.error) return base::fail(std::move(*res.error));
  return digest.hexDigest();
}

CloseBehind::~CloseBehind() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : pool_) t.join();
}

Result<void> CloseBehind::firstError() {
  if (!error_) return base::ok();
  return base::fail(*error_);
}

Result<void> CloseBehind::add(CloseFn close, std::string what) {
  if (threads_ == 0) {
    auto r = close();
    if (!r) return base::fail(Error(fmt::format("{}: {}", what, r.error().text()), r.error()));
    return base::ok();
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.size() + busy_ < threads_; });
  queue_.push_back(Item{std::move(close), std::move(what), handed_++});
  if (pool_.size() < threads_ && pool_.size() < queue_.size() + busy_) pool_.emplace_back([this] { run(); });
  cv_.notify_all();
  return firstError();
}

Result<void> CloseBehind::finish() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  return firstError();
}

void CloseBehind::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped, and nothing left to close
    Item item = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    auto r = item.close();
    item.close = nullptr;  // whatever the close owned goes before the count does
    lock.lock();
    --busy_;
    if (!r && (!error_ || item.order < errorOrder_)) {
      error_ = Error(fmt::format("{}: {}", item.what, r.error().text()), r.error());
      errorOrder_ = item.order;
    }
    cv_.notify_all();
  }
}

WriteBehind::~WriteBehind() { (void)finish(); }

Result<void> WriteBehind::write(std::span<const std::uint8_t> buf) {
  if (auto r = file_.write(buf); !r) return r;
  written_ += static_cast<std::int64_t>(buf.size());
  std::unique_lock lock(mu_);
  if (written_ - handed_ < kWriteBehindWindow) return base::ok();
  handed_ = written_;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_all();
  cv_.wait(lock, [&] { return error_ || stop_ || written_ - done_ <= 2 * kWriteBehindWindow; });
  if (error_) return base::fail(*error_);
  return base::ok();
}

void WriteBehind::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || handed_ > done_; });
    if (stop_) return;
    // One window at a time, so that a waiting write goes on as soon as
    // the oldest window is on the device, whatever the stick's pace; the
    // windows handed over after it are sent first, so that the stick has
    // the next one queued while this thread waits and wakes.
    const auto from = done_, to = std::min(handed_, done_ + kWriteBehindWindow), queued = handed_;
    lock.unlock();
    auto r = file_.startWriteOut(from, queued - from);
    if (r) r = file_.writeOut(from, to - from);
    lock.lock();
    if (!r) error_ = std::move(r.error());
    done_ = to;
    cv_.notify_all();
    if (error_) return;
  }
}

Result<void> WriteBehind::finish() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return error_ ? base::fail(*error_) : base::ok();
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (error_) return base::fail(*error_);
  // The rest goes to the device now, not when the system gets round to it:
  // a small file otherwise waits in the cache while the stick has nothing
  // to do, and the copy of the next ones goes on meanwhile.
  return file_.startWriteOut(done_, written_ - done_);
}

Result<void> TeeWriter::write(std::span<const std::uint8_t> buf) {
  if (auto r = first_.write(buf); !r) return r;
  return second_.write(buf);
}

}  // namespace stick
