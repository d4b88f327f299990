// The one copy loop of every long stream of bytes (downloads, digests, the
// copy onto the stick and its verification), and the file digest.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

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

// copyWithProgress with the reads on a second thread, up to `depth` 1 MiB
// buffers ahead of the writes, so that a slow source and a busy destination
// (a read past the cache and its digest) take turns no longer. The reads
// stop at the first error, at the end of the source and when the copy ends
// for any other reason; the call returns once the second thread has ended.
CopyResult copyReadAhead(const Ctx& ctx, base::Writer& dst, base::Reader& src, std::int64_t total,
                         const ProgressFn& progress, std::size_t depth = 4);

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
// system's cache: after every window of 4 MiB its write-out starts, and then
// the window before it is waited for. The copy then moves at the stick's own
// pace, its progress with it, and the write-out at the end is short.
class WriteBehind : public base::Writer {
 public:
  explicit WriteBehind(base::File& file) : file_(file) {}
  Result<void> write(std::span<const std::uint8_t> buf) override;

 private:
  base::File& file_;
  std::int64_t written_ = 0;  // bytes written to the file
  std::int64_t started_ = 0;  // bytes whose write-out was started
  std::int64_t waited_ = 0;   // bytes known to be on the device
};

// A page-aligned buffer, for reads that bypass the system cache.
struct AlignedFree {
  std::size_t alignment = 4096;
  void operator()(std::uint8_t* p) const;
};
using AlignedBuffer = std::unique_ptr<std::uint8_t[], AlignedFree>;
AlignedBuffer allocateAligned(std::size_t size, std::size_t alignment = 4096);

}  // namespace stick
