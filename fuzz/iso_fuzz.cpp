// Fuzzes the ISO 9660 reader and the walk of an installer image: opening,
// the walk with its refusals, the installer test, the version, and reading
// every listed file. Any crash, hang, sanitizer report or runaway memory is
// a fault; errors are the expected outcome for most inputs.
#include <algorithm>
#include <cstring>
#include <memory>

#include "stick/iso.h"
#include "stick/iso9660.h"

namespace {

class MemorySource : public stick::iso9660::Source {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  stick::Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::int64_t offset) override {
    if (offset < 0 || std::uint64_t(offset) >= size_) return std::size_t{0};
    const auto n = std::min<std::size_t>(buf.size(), size_ - std::size_t(offset));
    std::memcpy(buf.data(), data_ + offset, n);
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  auto src = std::make_unique<MemorySource>(data, size);
  auto fs = stick::iso9660::FileSystem::open(*src, std::int64_t(size), 0, stick::iso9660::kBlockSize);
  if (!fs) return 0;
  stick::ISO iso(nullptr, std::move(src), std::move(*fs));
  (void)iso.walk();
  (void)iso.check();
  (void)iso.Version();
  (void)iso.HasBIOSBoot();
  (void)iso.ReadFile(stick::kBIOSBootPath, stick::kMaxBootCodeBytes);
  (void)iso.fs().list(".");
  // Read every listed file to its end, within a budget: a crafted file may
  // repeat the image in thousands of extents.
  std::int64_t budget = 64 << 20;
  static std::uint8_t buf[1 << 16];
  for (const auto& f : iso.Files) {
    auto r = iso.fs().openFile(f.Path);
    if (!r) continue;
    for (;;) {
      auto n = (*r)->read(buf);
      if (!n || *n == 0) break;
      budget -= std::int64_t(*n);
      if (budget < 0) return 0;
    }
  }
  return 0;
}
