// Throughput of Download (with its digest) against `curl -o` of the same
// address from the same local HTTPS server, first as the machine is, then
// with one busy-looping thread per processor beside it; the peak memory of
// a download; and the cost of re-reading a 90 % partial file on resume
// against HashFile of the same bytes. Prints ratios and the conditions;
// nothing here is a pass or fail.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.h"
#include "stick/copy.h"
#include "stick/release.h"
#include "support/https_server.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBlock = 1u << 20;
// 1 GiB, or WREN_BENCH_MIB MiB.
std::int64_t kSize = std::int64_t{1} << 30;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The image is one 1 MiB block repeated: the server needs no 1 GiB buffer.
std::string makeBlock() {
  std::string s(kBlock, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

void serveImage(const HttpRequest& req, HttpConn& c, const std::string& block) {
  std::int64_t start = 0;
  if (auto r = req.header("Range"); r && r->starts_with("bytes=")) start = std::stoll(r->substr(6));
  if (start > 0) {
    c.head(206, "Partial Content", {{"Content-Length", std::to_string(kSize - start)},
                                    {"Content-Range", fmt::format("bytes {}-{}/{}", start, kSize - 1, kSize)}});
  } else {
    c.head(200, "OK", {{"Content-Length", std::to_string(kSize)}});
  }
  std::int64_t off = start;
  while (off < kSize) {
    const std::size_t in = static_cast<std::size_t>(off % kBlock);
    if (!c.write(std::string_view(block).substr(in))) return;
    off += static_cast<std::int64_t>(kBlock - in);
  }
}

void writePattern(const std::string& path, const std::string& block, std::int64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  for (std::int64_t off = 0; off < size; off += kBlock) {
    std::fwrite(block.data(), 1, static_cast<std::size_t>(std::min<std::int64_t>(kBlock, size - off)), f);
  }
  std::fclose(f);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

// A field of /proc/self/status in MiB ("VmHWM", "VmRSS").
long statusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1)) / 1024;
  }
  return -1;
}

// Starts the peak resident memory afresh from the current size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One busy-looping thread per processor, for as long as it lives.
class Load {
 public:
  Load() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
        sink_ += x;
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::size_t threads() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

struct Times {
  double ours = 1e9, curl = 1e9, curlHash = 1e9;
  long peakMiB = 0, startMiB = 0;
  // Each round's ratio of curl's time to ours, the two taken back to back.
  std::vector<double> ratios;
};

int gRounds = 5;  // or WREN_BENCH_ROUNDS

bool ourDownload(const stick::Release& release, const std::string& dest, Times& t, double& took) {
  t.startMiB = std::max(t.startMiB, statusMiB("VmRSS"));
  resetPeak();
  const auto t0 = Clock::now();
  auto r = stick::Download(base::Context::background(), release, dest, nullptr);
  took = seconds(Clock::now() - t0);
  t.ours = std::min(t.ours, took);
  t.peakMiB = std::max(t.peakMiB, statusMiB("VmHWM"));
  if (!r) std::fprintf(stderr, "download failed: %s\n", r.error().text().c_str());
  std::filesystem::remove(dest);
  return r.has_value();
}

bool curlDownload(const stick::Release& release, const std::string& out, Times& t, double& c) {
  auto t0 = Clock::now();
  const int rc =
      shell(fmt::format("curl -s --http1.1 --cacert '{}' -o '{}' '{}'", TestPki::get().caFile, out, release.URL));
  c = seconds(Clock::now() - t0);
  t.curl = std::min(t.curl, c);
  if (rc != 0) {
    std::fprintf(stderr, "curl failed (%d)\n", rc);
    return false;
  }
  // For reference: curl followed by a separate digest pass.
  t0 = Clock::now();
  (void)stick::HashFile(base::Context::background(), out, nullptr);
  t.curlHash = std::min(t.curlHash, c + seconds(Clock::now() - t0));
  std::filesystem::remove(out);
  return true;
}

// Download and curl -o of the same address, taken in turns (each going
// first in every other round). The machine is shared, and the others' load
// comes and goes within seconds: the best time of each is one figure, the
// median of the rounds' own ratios (two downloads back to back see much the
// same load) the other.
bool race(const stick::Release& release, const std::string& dest, const std::string& curlOut, Times& t) {
  for (int round = 0; round < gRounds; ++round) {
    const bool oursFirst = round % 2 == 0;
    double ours = 0, curl = 0;
    if (oursFirst && !ourDownload(release, dest, t, ours)) return false;
    if (!curlDownload(release, curlOut, t, curl)) return false;
    if (!oursFirst && !ourDownload(release, dest, t, ours)) return false;
    t.ratios.push_back(curl / ours);
  }
  return true;
}

void report(const char* label, Times& t) {
  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("%s: Download %.2f s (%.0f MiB/s), curl -o %.2f s (%.0f MiB/s): ratio %.2f of curl's throughput\n", label,
              t.ours, mib / t.ours, t.curl, mib / t.curl, t.curl / t.ours);
  const int indent = static_cast<int>(std::strlen(label));
  std::sort(t.ratios.begin(), t.ratios.end());
  const std::size_t n = t.ratios.size();
  const double median = n % 2 == 1 ? t.ratios[n / 2] : (t.ratios[n / 2 - 1] + t.ratios[n / 2]) / 2;
  std::printf("%*s  rounds' own ratios: median %.2f, from %.2f to %.2f\n", indent, "", median, t.ratios.front(),
              t.ratios.back());
  std::printf("%*s  curl -o then HashFile %.2f s: ratio %.2f\n", indent, "", t.curlHash, t.curlHash / t.ours);
}

}  // namespace

int main() {
  if (const char* mib = std::getenv("WREN_BENCH_MIB")) kSize = std::int64_t{std::atoi(mib)} << 20;
  if (const char* rounds = std::getenv("WREN_BENCH_ROUNDS")) gRounds = std::max(1, std::atoi(rounds));
  const std::string block = makeBlock();
  base::Sha256 digest;
  for (std::int64_t i = 0; i < kSize / static_cast<std::int64_t>(kBlock); ++i) {
    (void)digest.write(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
  }
  const std::string sha = digest.hexDigest();

  HttpsServer server([&](const HttpRequest& req, HttpConn& c) { serveImage(req, c, block); });
  auto trusted = server.trust();
  TempDir dir;
  const std::string dest = dir.file("1.0/wren-local-live.iso");
  const stick::Release release{"1.0", server.url("/wren-local-live.iso"), sha, kSize, ""};

  const std::string curlOut = dir.file("curl.iso");
  std::printf("%lld MiB over loopback, best of %d rounds, %u processors, load average %s (1 and 5 min) at the start\n",
              static_cast<long long>(kSize >> 20), gRounds, std::thread::hardware_concurrency(), loadAverage().c_str());
  Times quiet, loaded;
  if (!race(release, dest, curlOut, quiet)) return 1;
  report("as the machine is", quiet);
  std::printf("load average %s before the busy threads\n", loadAverage().c_str());
  std::size_t spinners = 0;
  {
    Load load;
    spinners = load.threads();
    if (!race(release, dest, curlOut, loaded)) return 1;
  }
  report(fmt::format("with {} busy threads", spinners).c_str(), loaded);
  std::printf("peak resident memory during a download: %ld MiB (%ld MiB before it; the digest queue holds %zu MiB)\n",
              std::max(quiet.peakMiB, loaded.peakMiB), std::max(quiet.startMiB, loaded.startMiB),
              stick::kDigestQueueBytes >> 20);
  std::printf("load average %s at the end\n", loadAverage().c_str());

  // Resume of a 90 % partial file: the re-read runs until the request
  // reaches the server.
  const std::int64_t held = kSize / 10 * 9;
  const std::string part = dest + ".part";
  writePattern(part, block, held);
  const auto bg = base::Context::background();
  auto t0 = Clock::now();
  auto h = stick::HashFile(bg, part, nullptr);
  const double hash = seconds(Clock::now() - t0);
  const int before = server.requestCount();
  t0 = Clock::now();
  auto resumed = stick::Download(bg, release, dest, nullptr);
  if (!resumed || !h || server.requestCount() != before + 1) {
    std::fprintf(stderr, "resume failed\n");
    return 1;
  }
  const double reread = seconds(server.requests().back().arrived - t0);
  std::printf("resume at 90 %%: re-read %.2f s, HashFile %.2f s, ratio %.2f (HashFile time / re-read time)\n", reread,
              hash, hash / reread);
  return 0;
}
