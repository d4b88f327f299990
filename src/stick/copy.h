// The one copy loop of every long stream of bytes (downloads, digests, the
// copy onto the stick and its verification), and the file digest.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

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

// A page-aligned buffer, for reads that bypass the system cache.
struct AlignedFree {
  std::size_t alignment = 4096;
  void operator()(std::uint8_t* p) const;
};
using AlignedBuffer = std::unique_ptr<std::uint8_t[], AlignedFree>;
AlignedBuffer allocateAligned(std::size_t size, std::size_t alignment = 4096);

}  // namespace stick
