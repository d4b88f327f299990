// HashFile against `openssl dgst -sha256` over the same file in the page
// cache, measured in one run. Prints throughput, the ratio and HashFile's
// peak memory growth.
//
//   bench_hashfile [SIZE_MIB]   (default 1024)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "stick/copy.h"

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

long maxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  char tmpl[] = "/tmp/wren-hashbench-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return 1;
  close(fd);
  const std::string path = tmpl;
  const std::string make = "head -c " + std::to_string(mib) + "M /dev/urandom > " + path;
  if (std::system(make.c_str()) != 0) return 1;
  // Warm the page cache.
  std::system(("cat " + path + " > /dev/null").c_str());

  // One tiny digest first, so OpenSSL's own start-up memory is not counted.
  (void)stick::HashFile(base::Context::background(), "/dev/null", nullptr);
  const long rssBefore = maxRssKiB();
  double best = 1e9, bestSsl = 1e9;
  std::string digest;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto d = stick::HashFile(base::Context::background(), path, nullptr);
    best = std::min(best, seconds(std::chrono::steady_clock::now() - t0));
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().text().c_str());
      return 1;
    }
    digest = *d;
    t0 = std::chrono::steady_clock::now();
    if (std::system(("openssl dgst -sha256 " + path + " > /dev/null").c_str()) != 0) return 1;
    bestSsl = std::min(bestSsl, seconds(std::chrono::steady_clock::now() - t0));
  }
  const long rssGrowth = maxRssKiB() - rssBefore;
  std::remove(path.c_str());

  const double mb = static_cast<double>(mib) * 1048576 / 1e6;
  std::printf("HashFile:            %8.1f MB/s (%s)\n", mb / best, digest.c_str());
  std::printf("openssl dgst:        %8.1f MB/s\n", mb / bestSsl);
  std::printf("ratio (ours/openssl): %.3f  (target >= 0.95)\n", bestSsl / best);
  std::printf("peak memory growth during HashFile: %ld KiB (buffer 1024 KiB)\n", rssGrowth);
  return 0;
}
