#include "stick/copy.h"

#include <cstdlib>
#include <new>

#include "base/fs.h"
#include "base/sha256.h"

namespace stick {

void AlignedFree::operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t(alignment)); }

AlignedBuffer allocateAligned(std::size_t size, std::size_t alignment) {
  // Throws std::bad_alloc, as every allocation of the program does.
  auto* p = static_cast<std::uint8_t*>(::operator new(size, std::align_val_t(alignment)));
  return AlignedBuffer(p, AlignedFree{alignment});
}

CopyResult copyWithProgress(const Ctx& ctx, base::Writer& dst, base::Reader& src, std::int64_t total,
                            const ProgressFn& progress) {
  using Clock = std::chrono::steady_clock;
  auto buffer = allocateAligned(kCopyBufferSize);
  const std::span<std::uint8_t> buf(buffer.get(), kCopyBufferSize);
  CopyResult res;
  std::optional<Clock::time_point> noted;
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
      if (progress) progress(res.written, total);
      return res;
    }
    if (auto w = dst.write(buf.first(*n)); !w) {
      res.error = std::move(w.error());
      return res;
    }
    res.written += static_cast<std::int64_t>(*n);
    if (progress) {
      const auto now = Clock::now();
      if (!noted || now - *noted > kProgressInterval) {
        progress(res.written, total);
        noted = Clock::now();
      }
    }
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

Result<void> TeeWriter::write(std::span<const std::uint8_t> buf) {
  if (auto r = first_.write(buf); !r) return r;
  return second_.write(buf);
}

}  // namespace stick
