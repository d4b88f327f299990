// The download cache and the resumable, verified download, against a real
// local HTTPS server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/sha256.h"
#include "stick/release.h"
#include "base/fs.h"
#include "support/https_server.h"

using namespace stick;
using testing_support::HttpConn;
using testing_support::HttpRequest;
using testing_support::HttpsServer;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

// An image of a few MiB, so the copy loop goes round more than once.
std::string makeImage(std::size_t size, char seed = 'a') {
  std::string s(size, '\0');
  // Unsigned 32-bit arithmetic wraps, so the same size and seed give the same bytes on every run,
  // and digests and comparisons can be repeated.
  std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low byte of this generator repeats every 256 steps; data
    // misplaced by a multiple of 256 would then look right.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string digestOf(std::string_view s) {
  return base::sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Read by ImageServer::handle for each request, so a test can change the mode between two
// downloads against the same server.
enum class Mode {
  Honest,         // honours Range
  IgnoreRange,    // always 200 with the whole file
  WrongStart,     // 206 starting one byte later than asked
  Refuse416,      // 416 to every Range request
  CutShort,       // announces the whole length, sends half and closes
  ShortLength,    // announces and sends half the file, cleanly
  Endless,        // no length, never stops sending
  LongLength,     // announces and sends the file and 3 MiB more
  Slow,           // sends 64 KiB every 50 ms
  NotFound,
};

struct ImageServer {
  explicit ImageServer(std::string image) : data(std::move(image)) {}
  // Declared before server, whose handler reads data and mode: members are built in this order and
  // destroyed in reverse, so both outlive the server.
  std::string data;
  Mode mode = Mode::Honest;
  // The handler captures this, so an ImageServer must stay at one address for its whole life.
  HttpsServer server{[this](const HttpRequest& req, HttpConn& c) { handle(req, c); }};
  // Needs the server to exist first, and is held as a member so that the setting lasts as long as
  // the fixture.
  std::unique_ptr<ScopedEnv> trusted = server.trust();

  void handle(const HttpRequest& req, HttpConn& c) {
    const auto range = req.header("Range");
    switch (mode) {
      case Mode::Honest: return testing_support::serveFile(req, c, data);
      case Mode::IgnoreRange: c.respond(200, "OK", data); return;
      case Mode::WrongStart: {
        if (!range) return void(c.respond(200, "OK", data));
        // Skips the six characters of "bytes="; stoull then stops at the dash. "bytes=2621440-"
        // gives 2621440, and the answer starts at 2621441, with a Content-Range that honestly says
        // so.
        const auto start = std::stoull(range->substr(6)) + 1;
        c.respond(206, "Partial Content", std::string_view(data).substr(start),
                  {{"Content-Range", fmt::format("bytes {}-{}/{}", start, data.size() - 1, data.size())}});
        return;
      }
      case Mode::Refuse416:
        if (range) return void(c.respond(416, "Requested Range Not Satisfiable", ""));
        return void(c.respond(200, "OK", data));
      case Mode::CutShort:
        // Returning after half the announced bytes makes the client see a broken transfer, unlike
        // ShortLength, where the response itself is complete and the shortfall shows against the
        // release size.
        c.head(200, "OK", {{"Content-Length", std::to_string(data.size())}});
        c.write(std::string_view(data).substr(0, data.size() / 2));
        return;
      case Mode::ShortLength: c.respond(200, "OK", std::string_view(data).substr(0, data.size() / 2)); return;
      case Mode::Endless: {
        c.head(200, "OK", {});
        // Ends when a write fails, which happens once the client has stopped reading and closed
        // the connection.
        while (c.write(data)) {
        }
        return;
      }
      case Mode::LongLength: c.respond(200, "OK", data + std::string(3u << 20, 'z')); return;
      case Mode::Slow: {
        c.head(200, "OK", {{"Content-Length", std::to_string(data.size())}});
        // A 5 MiB image takes 80 chunks, about four seconds, which leaves time to cancel midway. A
        // failed write or an interrupted sleep ends the answer early.
        for (std::size_t off = 0; off < data.size(); off += 65536) {
          if (!c.write(std::string_view(data).substr(off, 65536)) || !c.sleep(std::chrono::milliseconds(50))) return;
        }
        return;
      }
      case Mode::NotFound: c.respond(404, "Not Found", ""); return;
    }
  }

  std::int64_t size() const { return static_cast<std::int64_t>(data.size()); }
  // Computes the digest from data at each call, so size and digest describe the bytes the honest
  // server sends.
  Release release() const { return Release{"1.0", server.url("/wren-local-live.iso"), digestOf(data),
                                           static_cast<std::int64_t>(data.size()), ""}; }
};

using Call = std::pair<std::int64_t, std::int64_t>;

struct Progress {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  // The returned function points at this object, which must therefore outlive the download it is
  // passed to.
  ProgressFn fn() {
    return [this](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); };
  }
  // Compares neighbouring reports; equal values are not a step back. Counts of 2621440 and then
  // 65536 make it true, which is how a restart from zero shows.
  bool wentBack() const {
    for (std::size_t i = 1; i < calls.size(); ++i) {
      if (calls[i].first < calls[i - 1].first) return true;
    }
    return false;
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  TempDir dir;
  // dir, dest and part build on one another, so their order of declaration matters. The cache
  // directories do not exist yet; a fresh download has to create them.
  const std::string dest = dir.file("cache/1.0/wren-local-live.iso");
  const std::string part = dest + ".part";
  const Ctx bg = base::Context::background();
  // 5242880 bytes, so half() is 2621440.
  ImageServer srv{makeImage(5u << 20)};
  std::size_t half() const { return srv.data.size() / 2; }

  // Creates the directories first, because a test may plant a partial file before any download has
  // made them.
  void writePart(std::string_view bytes) {
    fs::create_directories(fs::path(part).parent_path());
    writeFile(part, bytes);
  }
};

}  // namespace

TEST_F(DownloadTest, FreshDownloadVerifiesAndMovesIntoPlace) {
  Progress p;
  // Pins the process-wide umask so that the modes checked below do not depend on the caller's:
  // 0666 becomes 0644 and 0777 becomes 0755. It is restored before the first assertion can leave
  // the test.
  const ::mode_t old = ::umask(022);
  auto r = Download(bg, srv.release(), dest, p.fn());
  ::umask(old);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(dest), srv.data);
  EXPECT_FALSE(fs::exists(part));
  ASSERT_EQ(srv.server.requestCount(), 1);
  EXPECT_FALSE(srv.server.requests()[0].header("Range"));
  ASSERT_FALSE(p.calls.empty());
  EXPECT_EQ(p.calls.back(), (Call{srv.size(), srv.size()}));
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(fs::path(dest).parent_path()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
#endif
}

TEST_F(DownloadTest, IntactCachedImageNeedsNoNetwork) {
  fs::create_directories(fs::path(dest).parent_path());
  writeFile(dest, srv.data);
  // Planted beside a good image to show that the finished file is checked first and success
  // returns before the partial file is touched.
  writePart("stale part");
  Progress p;
  auto r = Download(bg, srv.release(), dest, p.fn());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(srv.server.requestCount(), 0);
  EXPECT_EQ(readFile(part), "stale part");  // left alone
  ASSERT_FALSE(p.calls.empty());
  EXPECT_EQ(p.calls.back(), (Call{srv.size(), srv.size()}));

  // A cancelled check is the context's error itself and touches nothing.
  auto ctx = base::Context::withCancel(bg);
  // Cancelled before the call, since dest is still intact and the check would otherwise succeed.
  ctx->cancel();
  auto c = Download(ctx, srv.release(), dest, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "context canceled");
  EXPECT_EQ(srv.server.requestCount(), 0);
  EXPECT_EQ(readFile(part), "stale part");
}

TEST_F(DownloadTest, DamagedCachedImageIsDownloadedAgain) {
  fs::create_directories(fs::path(dest).parent_path());
  std::string damaged = srv.data;
  // Flipping one bit keeps the size, so the damage shows only in the digest.
  damaged[100] ^= 1;
  writeFile(dest, damaged);
  auto r = Download(bg, srv.release(), dest, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(srv.server.requestCount(), 1);
  EXPECT_EQ(readFile(dest), srv.data);
}

TEST_F(DownloadTest, ResumesAPartialFile) {
  writePart(std::string_view(srv.data).substr(0, half()));
  Progress p;
  auto r = Download(bg, srv.release(), dest, p.fn());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(dest), srv.data);
  ASSERT_EQ(srv.server.requestCount(), 1);
  EXPECT_EQ(srv.server.requests()[0].header("Range"), fmt::format("bytes={}-", half()));
  // Hashing runs from 0 to N against the size, the transfer from N on.
  EXPECT_FALSE(p.wentBack());
  // The exact pair (2621440, 5242880) must be reported: it marks the point where hashing the kept
  // bytes hands over to the transfer.
  const auto atN = std::find(p.calls.begin(), p.calls.end(),
                             Call{static_cast<std::int64_t>(half()), srv.size()});
  EXPECT_NE(atN, p.calls.end());
  for (const auto& [done, total] : p.calls) EXPECT_EQ(total, static_cast<std::int64_t>(srv.data.size()));
}

TEST_F(DownloadTest, EmptyOrOverlongPartialStartsWithoutRange) {
  // Zero bytes leave nothing to resume, and 5242885 bytes cannot be the start of a 5242880-byte
  // image, so both must be fetched from the first byte.
  for (const std::string& content : {std::string(), srv.data + "extra"}) {
    writePart(content);
    auto r = Download(bg, srv.release(), dest, nullptr);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readFile(dest), srv.data);
    EXPECT_FALSE(srv.server.requests().back().header("Range"));
    // Otherwise the next round would find an intact image and send no request.
    fs::remove(dest);
  }
}

TEST_F(DownloadTest, CompletePartialIsVerifiedWithoutARequest) {
  // A partial file of the full size leaves no bytes to ask for, so the digest alone decides
  // whether it is moved into place.
  writePart(srv.data);
  auto r = Download(bg, srv.release(), dest, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(dest), srv.data);
  EXPECT_FALSE(fs::exists(part));

  // Without this the valid image would satisfy the second call before the damaged partial file was
  // looked at.
  fs::remove(dest);
  std::string wrong = srv.data;
  wrong[0] ^= 1;
  writePart(wrong);
  auto d = Download(bg, srv.release(), dest, nullptr);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), fmt::format("the downloaded file is damaged (SHA256 {}, expected {}); please try again",
                                          digestOf(wrong), srv.release().SHA256));
  // A damaged file of full size has to go: if kept, the next attempt would again skip the request
  // and fail on the same bytes.
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(srv.server.requestCount(), 0);
}

TEST_F(DownloadTest, ServerIgnoringRangeRestartsFromZero) {
  srv.mode = Mode::IgnoreRange;
  writePart(std::string_view(srv.data).substr(0, half()));
  Progress p;
  auto r = Download(bg, srv.release(), dest, p.fn());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(dest), srv.data);
  // Progress reaches half while the kept bytes are hashed, then drops when the 200 answer brings
  // the whole file. Appending that body instead would leave 7864320 bytes.
  EXPECT_TRUE(p.wentBack());
}

TEST_F(DownloadTest, RefusedResumeDeletesThePartialFile) {
  struct Case {
    Mode mode;
    std::string status;
  } cases[] = {{Mode::Refuse416, "416 Requested Range Not Satisfiable"},
               {Mode::WrongStart, "206 Partial Content"},
               {Mode::NotFound, "404 Not Found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    srv.mode = c.mode;
    // Half a file makes the download send a Range, which is what Refuse416 and WrongStart react
    // to.
    writePart(std::string_view(srv.data).substr(0, half()));
    auto r = Download(bg, srv.release(), dest, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "download failed: server answered " + c.status);
    // Keeping it would make the next attempt send the same Range and be refused again.
    EXPECT_FALSE(fs::exists(part));
    // The next attempt starts from nothing.
    srv.mode = Mode::Honest;
    ASSERT_TRUE(Download(bg, srv.release(), dest, nullptr));
    EXPECT_FALSE(srv.server.requests().back().header("Range"));
    EXPECT_EQ(readFile(dest), srv.data);
    // Clears the finished image so that the next case has to contact the server.
    fs::remove(dest);
  }
  // Without a partial file a refusal keeps the (empty) partial file.
  srv.mode = Mode::NotFound;
  // The last round moved its partial file into place and dest was removed, so this attempt starts
  // with neither file.
  auto r = Download(bg, srv.release(), dest, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download failed: server answered 404 Not Found");
  EXPECT_TRUE(fs::exists(part));
}

TEST_F(DownloadTest, TransferEndingEarlyKeepsTheBytesForTheNextAttempt) {
  srv.mode = Mode::CutShort;
  auto r = Download(bg, srv.release(), dest, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("download failed: ")) << r.error().text();
  // Bytes received before the break must reach the disk, or there would be nothing to resume from.
  EXPECT_EQ(fs::file_size(part), half());

  srv.mode = Mode::ShortLength;
  // Starts the second case from nothing, so that the half found afterwards comes from this
  // transfer.
  fs::remove(part);
  auto s = Download(bg, srv.release(), dest, nullptr);
  ASSERT_FALSE(s);
  // The response ended cleanly, so there is no transfer error to report; comparing the count with
  // the release size catches it.
  EXPECT_EQ(s.error().text(), fmt::format("download incomplete: got {} of {} bytes", half(), srv.data.size()));
  EXPECT_EQ(fs::file_size(part), half());

  srv.mode = Mode::Honest;
  auto t = Download(bg, srv.release(), dest, nullptr);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(srv.server.requests().back().header("Range"), fmt::format("bytes={}-", half()));
  EXPECT_EQ(readFile(dest), srv.data);
}

TEST_F(DownloadTest, MoreBytesThanTheSizeStopReading) {
  // Endless gives no length to check beforehand, while LongLength announces 8388608 bytes; both
  // must stop at the same point.
  for (Mode mode : {Mode::Endless, Mode::LongLength}) {
    srv.mode = mode;
    auto r = Download(bg, srv.release(), dest, nullptr);
    ASSERT_FALSE(r);
    // Reading stops one byte past the size: the disk is not filled.
    EXPECT_EQ(r.error().text(),
              fmt::format("download incomplete: got {} of {} bytes", srv.data.size() + 1, srv.data.size()));
    // The one extra byte, 5242881 in all, tells an overlong body from an exact one, and it marks
    // the partial file as too long to resume.
    EXPECT_EQ(fs::file_size(part), srv.data.size() + 1);
    // The next attempt starts over.
    srv.mode = Mode::Honest;
    ASSERT_TRUE(Download(bg, srv.release(), dest, nullptr));
    EXPECT_FALSE(srv.server.requests().back().header("Range"));
    fs::remove(dest);
  }
}

TEST_F(DownloadTest, DigestMismatchDeletesThePartialFile) {
  Release r = srv.release();
  // Only the expected digest changes; the bytes and their count still match, so the failure comes
  // from the final check.
  r.SHA256 = std::string(64, '0');
  auto d = Download(bg, r, dest, nullptr);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), fmt::format("the downloaded file is damaged (SHA256 {}, expected {}); please try again",
                                          digestOf(srv.data), r.SHA256));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadTest, CancellationKeepsThePartialFile) {
  srv.mode = Mode::Slow;
  auto ctx = base::Context::withCancel(bg);
  std::int64_t seen = 0;
  // Cancels from inside the progress callback after at least 262144 bytes, four of the server's
  // chunks, while most of the image is still unsent.
  auto r = Download(ctx, srv.release(), dest, [&](std::int64_t done, std::int64_t) {
    seen = done;
    if (done >= 256 * 1024) ctx->cancel();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("download failed: ")) << r.error().text();
  // The added prefix must not hide the cause: callers still need to tell a cancellation from a
  // network failure.
  EXPECT_TRUE(base::isCancelled(r.error()));
  // The exact count depends on how reads and cancellation fall, so it is bounded here and reused
  // below for the expected Range.
  const auto kept = fs::file_size(part);
  EXPECT_GE(kept, 256u * 1024);
  EXPECT_LT(kept, srv.data.size());

  // Cancelled while the partial file is read back: the error unchanged.
  auto c = Download(ctx, srv.release(), dest, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "context canceled");
  EXPECT_EQ(fs::file_size(part), kept);

  // The next attempt resumes from the bytes kept and verifies the whole.
  srv.mode = Mode::Honest;
  auto d = Download(bg, srv.release(), dest, nullptr);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(srv.server.requests().back().header("Range"), fmt::format("bytes={}-", kept));
  EXPECT_EQ(readFile(dest), srv.data);
}

TEST_F(DownloadTest, NoResponseAndBadAddress) {
  Release r = srv.release();
  // This server would answer 200 with one byte. Had that answer been accepted, the error would
  // speak of an incomplete download and "abc" would be overwritten.
  HttpsServer rogue([](const HttpRequest&, HttpConn& c) { c.respond(200, "OK", "x"); },
                    HttpsServer::Options{.untrusted = true});
  r.URL = rogue.url("/x");
  writePart("abc");
  auto d = Download(bg, r, dest, nullptr);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with("download failed: ")) << d.error().text();
  // With no HTTP answer there was no refusal of the resume, so the partial file stays, unlike
  // after a 416 or 404.
  EXPECT_EQ(readFile(part), "abc");

  // The space in the host makes the address fail to parse, so the error comes before any
  // connection and has no "download failed" prefix.
  r.URL = "https://bad host/";
  auto b = Download(bg, r, dest, nullptr);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().text().starts_with("parse \"")) << b.error().text();
  EXPECT_EQ(readFile(part), "abc");
}

TEST(Cache, SafeVersion) {
  // The result must be a single directory name: separators and colons turn into underscores, and
  // "." and ".." are replaced because they would name other directories. Three dots and inner
  // spaces are ordinary names and stay.
  const std::pair<std::string, std::string> cases[] = {
      {"1.0/beta", "1.0_beta"}, {"a:b\\c", "a_b_c"}, {"", "_"},          {".", "_"},
      {"..", "_"},              {"1 0", "1 0"},      {"...", "..."},      {"/", "_"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(safeVersion(in), out) << in;
}

TEST(Cache, Root) {
  TempDir d;
  {
    ScopedEnv c("WREN_USB_CACHE", d.str());
    // The override is used as it stands, with no "Wren USB" folder added.
    EXPECT_EQ(cacheDir(), d.str());
    EXPECT_EQ(CachePath(Release{.Version = "1/2"}),
              base::fromPath(base::u8path(d.str()) / "1_2" / "wren-local-live.iso"));
  }
  // Stays in force to the end of the test, where the platform's own variables decide the
  // directory.
  ScopedEnv c("WREN_USB_CACHE", std::string());
#if defined(_WIN32)
  {
    ScopedEnv x("LocalAppData", std::string("C:\\x\\cache"));
    EXPECT_EQ(cacheDir(), "C:\\x\\cache\\Wren USB");
    // Hides x within the same block; destruction in reverse order puts back x's value first and
    // then the original one.
    ScopedEnv none("LocalAppData", nullptr);
    EXPECT_FALSE(cacheDir());
  }
#else
  {
    ScopedEnv x("XDG_CACHE_HOME", std::string("/x/cache"));
    EXPECT_EQ(cacheDir(), "/x/cache/Wren USB");
  }
  {
    ScopedEnv x("XDG_CACHE_HOME", nullptr);
    ScopedEnv h("HOME", std::string("/home/u"));
    EXPECT_EQ(cacheDir(), "/home/u/.cache/Wren USB");
    // With neither variable left there is no place for a cache, and CachePath passes that failure
    // on instead of building a relative path.
    ScopedEnv noHome("HOME", nullptr);
    EXPECT_FALSE(cacheDir());
    EXPECT_FALSE(CachePath(Release{.Version = "1"}));
  }
  // Working out the path must not create it.
  EXPECT_FALSE(fs::exists("/x/cache"));
#endif
}

TEST(Cache, Prune) {
  TempDir d;
  ScopedEnv c("WREN_USB_CACHE", d.file("root"));
  // Kept versions are matched by their directory names, so "1/1" protects root/1_1.
  const std::vector<Release> keep{Release{.Version = "2.0"}, Release{.Version = "1/1"}};
  EXPECT_TRUE(PruneCache(keep));  // no root yet

  d.write("root/loose.iso", "x");
  d.write("root/2.0/wren-local-live.iso", "keep");
  d.write("root/1_1/wren-local-live.iso.part", "keep");
  d.write("root/0.9/wren-local-live.iso", "old");
  d.write("root/0.9/wren-local-live.iso.part", "old");
  d.write("root/0.8/wren-local-live.iso", "old");
  // A file the cache did not write: the old image beside it is removed, but the file and therefore
  // its directory stay. In 0.9 nothing is left, so the directory goes too.
  d.write("root/0.8/notes.txt", "foreign");
  ASSERT_TRUE(PruneCache(keep));
  // Lies directly in the root and not in a version directory, so pruning passes over it.
  EXPECT_TRUE(fs::exists(d.file("root/loose.iso")));
  EXPECT_TRUE(fs::exists(d.file("root/2.0/wren-local-live.iso")));
  EXPECT_TRUE(fs::exists(d.file("root/1_1/wren-local-live.iso.part")));
  EXPECT_FALSE(fs::exists(d.file("root/0.9")));
  EXPECT_FALSE(fs::exists(d.file("root/0.8/wren-local-live.iso")));
  EXPECT_TRUE(fs::exists(d.file("root/0.8/notes.txt")));

  // A root that cannot be listed is the one failure.
  ScopedEnv f("WREN_USB_CACHE", d.file("root/loose.iso"));
  EXPECT_FALSE(PruneCache(keep));
}
