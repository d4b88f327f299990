// Benchmarks of the installer image code, each printed as a ratio against a
// baseline measured in the same run:
//  1. CopyTo (with its SHA-256 digests) of a generated image of a few
//     thousand files and one large squashfs-sized file into a directory on
//     tmpfs, against `xorriso -osirrox on -indev IMG -extract / DIR` of the
//     same image into the same file system. Target: at most 1.1x.
//  2. OpenISO of a 4 GiB image against a 40 MiB image holding the same
//     tree (opening reads metadata only). Target: at most 1.2x.
//  3. Opening (or refusing) crafted 1 MiB images whose records point at
//     overlapping metadata, against opening the sound 40 MiB image of 2.:
//     the bytes and reads that reach the image, and the time. Target: the
//     bytes within the metadata budget, the time well under a second.
// Usage: bench_iso [--size-mib N] [--dir DIR]   (defaults 2048, /dev/shm)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "iso_builder.h"
#include "stick/iso.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  if (rc != 0) {
    fmt::print(stderr, "command failed ({}): {}\n", rc, cmd);
    std::exit(1);
  }
  return rc;
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void writeBytes(const fs::path& p, std::int64_t size, std::mt19937_64& rng, const std::vector<char>& block) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  while (size > 0) {
    const auto n = std::min<std::int64_t>(size, std::int64_t(block.size()) - 4096);
    out.write(block.data() + rng() % 4096, n);  // shifted so files differ
    size -= n;
  }
}

// The installer's layout: the four required files, a few thousand small
// files in nested folders, and one large file (`big` bytes; sparse when
// `sparse`, so a 4 GiB tree costs no disk).
void makeTree(const fs::path& root, std::int64_t big, bool sparse) {
  std::mt19937_64 rng(42);
  std::vector<char> block((1 << 20) + 4096);
  for (auto& c : block) c = char(rng());
  if (sparse) {
    fs::create_directories(root / "live");
    std::ofstream(root / "live/filesystem.squashfs").close();
    fs::resize_file(root / "live/filesystem.squashfs", std::uintmax_t(big));
  } else {
    writeBytes(root / "live/filesystem.squashfs", big, rng, block);
  }
  writeBytes(root / "EFI/boot/bootx64.efi", 3 << 20, rng, block);
  writeBytes(root / "boot/grub/grub.cfg", 400, rng, block);
  writeBytes(root / ".disk/info", 50, rng, block);
  for (int i = 0; i < 3000; ++i) {
    const auto dir = fmt::format("pool/d{:02}/sub{}", i % 60, i % 7);
    writeBytes(root / dir / fmt::format("file-{:04}.bin", i), std::int64_t(rng() % (16 << 10)) + 1, rng, block);
  }
}

void makeImage(const fs::path& tree, const fs::path& iso) {
  // Through a sparse copy, so that the zeros of a sparse tree stay holes.
  run(fmt::format("xorriso -as mkisofs -quiet -R -J -iso-level 3 -o - '{}' 2>/dev/null | cp --sparse=always /dev/stdin '{}'",
                  tree.string(), iso.string()));
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t sizeMiB = 2048;
  fs::path base = "/dev/shm";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size-mib") sizeMiB = std::atoll(argv[i + 1]);
    else if (a == "--dir") base = argv[i + 1];
  }
  const fs::path work = base / fmt::format("wren-bench-iso-{}", ::getpid());
  fs::create_directories(work);
  const auto ctx = base::Context::background();

  // 1. CopyTo against xorriso's extraction.
  {
    const auto tree = work / "tree";
    const auto img = work / "copy.iso";
    makeTree(tree, (sizeMiB << 20) - (80ll << 20), false);
    makeImage(tree, img);
    fs::remove_all(tree);
    fmt::print("image: {} MiB\n", fs::file_size(img) >> 20);
    double best[3] = {1e9, 1e9, 1e9};
    for (int round = 0; round < 3; ++round) {
      // The floor of any copy that digests what it writes: SHA-256 alone.
      auto th = Clock::now();
      run(fmt::format("openssl dgst -sha256 '{}' >/dev/null", img.string()));
      best[2] = std::min(best[2], seconds(th));

      const auto dirA = work / "out-xorriso";
      auto t0 = Clock::now();
      run(fmt::format("xorriso -osirrox on -indev 'stdio:{}' -extract / '{}' >/dev/null 2>&1", img.string(), dirA.string()));
      best[0] = std::min(best[0], seconds(t0));
      fs::remove_all(dirA);

      const auto dirB = work / "out-copyto";
      fs::create_directories(dirB);
      t0 = Clock::now();
      auto iso = stick::OpenISO(img.string());
      if (!iso) return fmt::print(stderr, "{}\n", iso.error().text()), 1;
      auto sums = iso->CopyTo(ctx, dirB.string(), {});
      if (!sums) return fmt::print(stderr, "{}\n", sums.error().text()), 1;
      (void)iso->Close();
      best[1] = std::min(best[1], seconds(t0));
      fs::remove_all(dirB);
    }
    fmt::print("xorriso -extract: {:.3f} s   CopyTo with digests: {:.3f} s   ratio {:.2f} (target <= 1.1)\n", best[0],
               best[1], best[1] / best[0]);
    fmt::print("openssl dgst -sha256 of the image alone: {:.3f} s ({:.2f} of xorriso's time)\n", best[2],
               best[2] / best[0]);
    fs::remove(img);
  }

  // 2. OpenISO of a 4 GiB image against a 40 MiB image of the same tree.
  {
    const auto small = work / "small.iso";
    const auto large = work / "large.iso";
    makeTree(work / "t-small", 12ll << 20, true);
    makeImage(work / "t-small", small);
    fs::remove_all(work / "t-small");
    makeTree(work / "t-large", (4ll << 30) - 1 - (40ll << 20), true);
    makeImage(work / "t-large", large);
    fs::remove_all(work / "t-large");
    fmt::print("images: {} MiB and {} MiB\n", fs::file_size(small) >> 20, fs::file_size(large) >> 20);
    double best[2] = {1e9, 1e9};
    for (int round = 0; round < 20; ++round) {
      for (int which = 0; which < 2; ++which) {
        const auto t0 = Clock::now();
        auto iso = stick::OpenISO((which ? large : small).string());
        if (!iso) return fmt::print(stderr, "{}\n", iso.error().text()), 1;
        (void)iso->Close();
        best[which] = std::min(best[which], seconds(t0));
      }
    }
    fmt::print("OpenISO: {:.2f} ms ({} MiB image)   {:.2f} ms ({} MiB image)   ratio {:.2f} (target <= 1.2)\n",
               best[0] * 1e3, fs::file_size(small) >> 20, best[1] * 1e3, fs::file_size(large) >> 20, best[1] / best[0]);

    // 3. Crafted images against the sound one.
    const struct {
      const char* name;
      isotest::Image (*make)();
    } crafted[] = {{"overlapping continuation areas", [] { return isotest::overlappingContinuations(); }},
                   {"small overlapping continuation areas", isotest::smallContinuations},
                   {"overlapping directories", isotest::overlappingDirectories}};
    for (const auto& c : crafted) {
      const auto img = c.make();
      const auto path = work / "crafted.iso";
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.bytes().data()),
                                                  std::streamsize(img.bytes().size()));
      // Reads and bytes counted through the reader's source.
      struct Counting : stick::iso9660::Source {
        const std::vector<std::uint8_t>& b;
        std::int64_t reads = 0, bytes = 0;
        explicit Counting(const std::vector<std::uint8_t>& v) : b(v) {}
        stick::Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::int64_t off) override {
          ++reads;
          if (off < 0 || std::size_t(off) >= b.size()) return std::size_t{0};
          const auto n = std::min(buf.size(), b.size() - std::size_t(off));
          std::copy_n(b.begin() + off, n, buf.begin());
          bytes += std::int64_t(n);
          return n;
        }
      };
      auto owned = std::make_unique<Counting>(img.bytes());
      auto* src = owned.get();
      auto fsys = stick::iso9660::FileSystem::open(*src, std::int64_t(img.bytes().size()), 0, stick::iso9660::kBlockSize);
      std::string outcome;
      if (!fsys) {
        outcome = fsys.error().text();
      } else {
        stick::ISO iso(nullptr, std::move(owned), std::move(*fsys));
        auto r = iso.walk();
        outcome = r ? "opened" : r.error().text();
        owned.reset();
        fmt::print("{}: {} reads, {:.1f} MiB read from a {} KiB image; {}\n", c.name, src->reads,
                   double(src->bytes) / (1 << 20), img.bytes().size() >> 10, outcome.substr(0, 80));
      }
      double t = 1e9;
      for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        auto iso = stick::OpenISO(path.string());
        t = std::min(t, seconds(t0));
      }
      fmt::print("  OpenISO: {:.2f} ms   sound {} MiB image: {:.2f} ms   ratio {:.2f}\n", t * 1e3,
                 fs::file_size(small) >> 20, best[0] * 1e3, t / best[0]);
    }
  }
  fs::remove_all(work);
  return 0;
}
