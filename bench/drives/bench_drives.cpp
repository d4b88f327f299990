// Median time of one drive listing on this machine against `lsblk --json`
// (its own process start included, as ours would be when the page asks).
// The page lists every two seconds while the stick list is shown.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "stick/linux/backend.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's samples keep their order. An even count averages the middle
// two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5. The vector must not be empty,
// which main checks before calling.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Gives the command's standard output without trailing newlines. The exit status is dropped, so a
// caller can notice failure only by missing output.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  bool loop = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A trailing --runs with no value falls through to the usage message. Text that atoi reads as
    // 0 is raised to one run.
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--loop") loop = true;
    else {
      std::fprintf(stderr, "usage: bench_drives [--runs N] [--loop]\n");
      return 2;
    }
  }

  std::string image, device;
  if (loop) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "--loop needs root\n");
      return 2;
    }
    image = (std::filesystem::temp_directory_path() / fmt::format("bench-drives-{}.img", ::getpid())).string();
    // truncate sets the length without writing data, so the 16 GiB image takes up little real
    // space.
    run(fmt::format("truncate -s 16G '{0}' && printf 'label: dos\\n1M,64M,c\\n,64M,7\\n' | sfdisk -q '{0}'", image));
    device = run(fmt::format("losetup --find --show --partscan '{}'", image));
    if (device.empty()) {
      std::remove(image.c_str());
      std::fprintf(stderr, "no loop device could be attached\n");
      return 1;
    }
    // The semicolon lets the formatting go ahead even if partx fails, as it may when --partscan
    // has already added the partitions.
    run(fmt::format("partx -a '{0}' 2>/dev/null; mkfs.fat -n WRENBOOT '{0}p1' >/dev/null; mkfs.exfat -L WREN '{0}p2' "
                    ">/dev/null",
                    device));
  }

  stick::LinuxBackend backend;
  std::size_t listed = 0;
  std::vector<double> ours, lsblk;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto disks = backend.listDisks();
    const auto t1 = Clock::now();
    if (!disks) {
      std::fprintf(stderr, "listing failed: %s\n", disks.error().text().c_str());
      // Leaves the loop instead of returning, so the loop device and image are still cleaned up
      // below.
      break;
    }
    listed = disks->size();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    const auto t2 = Clock::now();
    const auto out = base::runProcess(base::Context::background(), "lsblk", {"--json"});
    const auto t3 = Clock::now();
    if (!out.ok()) {
      std::fprintf(stderr, "lsblk --json failed: %s\n", out.cause.c_str());
      break;
    }
    lsblk.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }

  if (loop) {
    // Detach comes first, while the device still has its backing file.
    run(fmt::format("losetup -d '{}'", device));
    std::remove(image.c_str());
  }
  if (ours.empty() || lsblk.empty()) return 1;
  const double a = medianMs(ours), b = medianMs(lsblk);
  std::printf("disks listed: %zu (runs: %zu)\n", listed, ours.size());
  std::printf("listing (sysfs + libblkid + mountinfo): median %.3f ms\n", a);
  std::printf("lsblk --json (process included):        median %.3f ms\n", b);
  // Below 1 the listing is faster: 2 ms against 8 ms prints 0.250.
  std::printf("ratio listing / lsblk: %.3f\n", a / b);
  return 0;
}
