// Throughput of Download (with its digest) against `curl -o` of the same
// address from the same local HTTPS server, and the cost of re-reading a
// 90 % partial file on resume against HashFile of the same bytes. Prints
// ratios; nothing here is a pass or fail.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/sha256.h"
#include "stick/copy.h"
#include "stick/release.h"
#include "support/https_server.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBlock = 1u << 20;
constexpr std::int64_t kSize = std::int64_t{1} << 30;  // 1 GiB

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

}  // namespace

int main() {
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
  const auto bg = base::Context::background();

  // Download with its digest, and curl -o of the same address, taken in
  // turns; the best of three rounds counts, as the machine is shared.
  const std::string curlOut = dir.file("curl.iso");
  double ours = 1e9, curl = 1e9, curlHash = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    auto r = stick::Download(bg, release, dest, nullptr);
    ours = std::min(ours, seconds(Clock::now() - t0));
    if (!r) {
      std::fprintf(stderr, "download failed: %s\n", r.error().text().c_str());
      return 1;
    }
    std::filesystem::remove(dest);

    t0 = Clock::now();
    const int rc = shell(fmt::format("curl -s --http1.1 --cacert '{}' -o '{}' '{}'", TestPki::get().caFile, curlOut,
                                     release.URL));
    const double c = seconds(Clock::now() - t0);
    curl = std::min(curl, c);
    if (rc != 0) {
      std::fprintf(stderr, "curl failed (%d)\n", rc);
      return 1;
    }
    // For reference: curl followed by a separate digest pass.
    t0 = Clock::now();
    (void)stick::HashFile(bg, curlOut, nullptr);
    curlHash = std::min(curlHash, c + seconds(Clock::now() - t0));
    std::filesystem::remove(curlOut);
  }
  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("download 1 GiB:  Download %.2f s (%.0f MiB/s), curl -o %.2f s (%.0f MiB/s): ratio %.2f of curl's "
              "throughput\n",
              ours, mib / ours, curl, mib / curl, curl / ours);
  std::printf("                 curl -o then HashFile %.2f s: ratio %.2f\n", curlHash, curlHash / ours);

  // Resume of a 90 % partial file: the re-read runs until the request
  // reaches the server.
  const std::int64_t held = kSize / 10 * 9;
  const std::string part = dest + ".part";
  writePattern(part, block, held);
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

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory of the whole run (server included): %ld MiB\n", ru.ru_maxrss / 1024);
  return 0;
}
