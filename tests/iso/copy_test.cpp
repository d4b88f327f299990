// Copying an image's files onto the stick, verifying them past the cache,
// and emptying a partition.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/sha256.h"
#include "helpers.h"
#include "stick/copy.h"
#include "stick/iso.h"
#include "stick/uncached.h"

using namespace isotest;
namespace fs = std::filesystem;

namespace {

// One progress report, recorded so that a test can check the order and the numbers after the copy
// or verification has returned.
struct Call {
  // Bytes done over all files so far, not within the current file.
  std::int64_t done;
  std::int64_t total;
  std::string path;
};

// Turns the hex digest into the raw bytes that the copy's sums hold. Byte i comes from hex digits
// 2i and 2i+1, so byte 5 is read from digits 10 and 11.
stick::Digest digestOf(const std::string& data) {
  const auto hex = base::sha256Hex({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  stick::Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return d;
}

}  // namespace

// Copies a tree, verifies it, then damages the stick step by step. The order matters: the damage
// is not undone, so later checks run on a stick that already holds a changed deep.bin.
TEST(IsoCopy, CopiesEveryFileAndVerifiesIt) {
  Tree t;
  const std::string big(3 << 20, 'b');
  // The tree mixes a file of 3 MiB deep in folders, an empty file, a folder without files and a
  // small file at the root.
  t.installer().file("a/b/c/deep.bin", big).file("empty.txt").folder("hollow/inner").file("z.txt", "last");
  auto iso = stick::OpenISO(t.image("rr"));
  ASSERT_TRUE(iso) << iso.error().text();
  TempDir stickDir;
  const auto ctx = base::Context::background();
  std::vector<Call> calls;
  auto sums = iso->CopyTo(ctx, stickDir.str(), [&](std::int64_t d, std::int64_t tot, const std::string& p) {
    calls.push_back({d, tot, p});
  });
  ASSERT_TRUE(sums) << sums.error().text();
  ASSERT_EQ(sums->size(), iso->Files.size());
  for (const auto& f : iso->Files) {
    const auto onStick = testing_support::readFile(stickDir.file(f.Path));
    // Compared with the source tree, not with the image, so a mistake in reading the image would
    // show here too.
    EXPECT_EQ(onStick, testing_support::readFile(t.root() + "/" + f.Path)) << f.Path;
    EXPECT_EQ(sums->at(f.Path), digestOf(onStick)) << f.Path;
  }
  // Directories exist only as parents of files; permission bits 0755.
  EXPECT_FALSE(fs::exists(stickDir.file("hollow")));
#if !defined(_WIN32)
  struct stat st {};
  ASSERT_EQ(::stat(stickDir.file("a/b/c").c_str(), &st), 0);
  // umask returns the mask in force before the call, the one the folders were made under; with 027
  // the expected mode would be 0750.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~::umask(022));
#endif
  // The empty file: created, digest of no data, one progress call with the
  // running total unchanged.
  EXPECT_EQ(fs::file_size(stickDir.file("empty.txt")), 0u);
  EXPECT_EQ(sums->at("empty.txt"), digestOf(""));
  std::vector<std::int64_t> emptyCalls;
  // Files are copied in list order, so the sizes listed ahead of empty.txt add up to the total its
  // single report must carry.
  std::int64_t beforeEmpty = 0;
  for (const auto& f : iso->Files) {
    if (f.Path == "empty.txt") break;
    beforeEmpty += f.Size;
  }
  for (const auto& c : calls) {
    if (c.path == "empty.txt") emptyCalls.push_back(c.done);
  }
  EXPECT_EQ(emptyCalls, std::vector<std::int64_t>{beforeEmpty});
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().done, iso->Total);

  std::vector<Call> verified;
  // The verification reports on the same scale as the copy and also ends at the image's total.
  auto ok = stick::VerifyCopy(ctx, stickDir.str(), iso->Files, *sums, iso->Total,
                              [&](std::int64_t d, std::int64_t tot, const std::string& p) { verified.push_back({d, tot, p}); });
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_FALSE(verified.empty());
  EXPECT_EQ(verified.back().done, iso->Total);

  // One changed byte: that file fails, naming it; later files are not read.
  {
    fs::path p = stickDir.file("a/b/c/deep.bin");
    std::string data = testing_support::readFile(p.string());
    // Flipping one bit keeps the size the same, so only the digest can reveal it.
    data[12345] ^= 1;
    testing_support::writeFile(p.string(), data);
  }
  // Without this, the last entry could be left over from the good run.
  verified.clear();
  auto bad = stick::VerifyCopy(ctx, stickDir.str(), iso->Files, *sums, iso->Total,
                               [&](std::int64_t d, std::int64_t tot, const std::string& p) { verified.push_back({d, tot, p}); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "a/b/c/deep.bin on the stick does not match the ISO; the stick may be faulty");
  EXPECT_EQ(verified.back().path, "a/b/c/deep.bin");

  // A Sums table without a file's entry fails that file although its content is right.
  auto partial = *sums;
  partial.erase("z.txt");
  // deep.bin is still damaged, so a list of just z.txt, with the 4 bytes of "last", keeps that
  // failure out of the next checks.
  std::vector<stick::ISOFile> onlyZ = {{"z.txt", 4}};
  EXPECT_EQ(stick::VerifyCopy(ctx, stickDir.str(), onlyZ, partial, 4, {}).error().text(),
            "z.txt on the stick does not match the ISO; the stick may be faulty");
  // A shorter file on the stick fails too, and a missing one names the file.
  testing_support::writeFile(stickDir.file("z.txt"), "las");
  EXPECT_EQ(stick::VerifyCopy(ctx, stickDir.str(), onlyZ, *sums, 4, {}).error().text(),
            "z.txt on the stick does not match the ISO; the stick may be faulty");
  fs::remove(stickDir.file("z.txt"));
  // A file that cannot be opened gives the system's error, not the mismatch text that blames the
  // stick.
  EXPECT_EQ(stick::VerifyCopy(ctx, stickDir.str(), onlyZ, *sums, 4, {}).error().text(),
            "verifying z.txt: open " + stickDir.file("z.txt") + ": " + testing_support::notFoundText());
}

TEST(IsoCopy, VerificationFindsAWrongByteAnywhereInALargeFile) {
  // A file over several write-out windows and more buffers than the
  // verification reads ahead; after it, a file that must not be read.
  Tree t;
  // 18 MiB and 3 bytes, 18,874,371 in all, so the last read is a short one.
  std::string big((18 << 20) + 3, '\0');
  // i * 7 alone would repeat every 256 bytes. Adding i / 4093 shifts the pattern by one every 4093
  // bytes, so neighbouring 4 KiB blocks differ and blocks put in the wrong order would change the
  // contents.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4093);
  t.file("big.bin", big).file("z.txt", "last");
  // This tree is built without installer(), so it goes through openImage; the tests that use
  // OpenISO call installer() first.
  auto iso = stick::openImage(t.image("rr"));
  ASSERT_TRUE(iso) << iso.error().text();
  TempDir stickDir;
  const auto ctx = base::Context::background();
  auto sums = iso->CopyTo(ctx, stickDir.str(), {});
  ASSERT_TRUE(sums) << sums.error().text();
  EXPECT_EQ(testing_support::readFile(stickDir.file("big.bin")), big);
  ASSERT_TRUE(stick::VerifyCopy(ctx, stickDir.str(), iso->Files, *sums, iso->Total, {}));

  // The first byte, the last byte of the first MiB, the first byte after 4 MiB, a place off any
  // round boundary, and the last byte, which lies in the 3-byte tail.
  const std::size_t at[] = {0, (1 << 20) - 1, 4 << 20, (13 << 20) + 17, big.size() - 1};
  for (const auto pos : at) {
    SCOPED_TRACE(pos);
    // Each round starts from the good contents, so there is one wrong byte at a time.
    std::string changed = big;
    changed[pos] ^= 0x40;
    testing_support::writeFile(stickDir.file("big.bin"), changed);
    std::vector<std::string> paths;
    auto bad = stick::VerifyCopy(ctx, stickDir.str(), iso->Files, *sums, iso->Total,
                                 [&](std::int64_t, std::int64_t, const std::string& p) { paths.push_back(p); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "big.bin on the stick does not match the ISO; the stick may be faulty");
    // Verification ends at the bad file; z.txt comes later and must not be reported at all.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "z.txt"), 0);
  }
}

TEST(IsoCopy, CancellationInTheMiddleOfAFileEndsTheCopyAndTheVerification) {
  // Cancelled once 9 MiB of an 18 MiB file went by: the copy (with its
  // write-behind running) and the verification (with its read-ahead
  // running) both end with the cancellation, before the next file.
  Tree t;
  t.file("big.bin", std::string(18 << 20, 'x')).file("z.txt", "last");
  auto iso = stick::openImage(t.image("rr"));
  ASSERT_TRUE(iso) << iso.error().text();
  TempDir stickDir;
  // A complete copy made beforehand, which the verify round reads; the copy round writes to a
  // folder of its own.
  auto sums = iso->CopyTo(base::Context::background(), stickDir.str(), {});
  ASSERT_TRUE(sums) << sums.error().text();
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "copy");
    TempDir other;
    // Made anew for each round, since the round before has cancelled its own.
    auto ctx = base::Context::withCancel(base::Context::background());
    std::vector<std::string> paths;
    const stick::FileProgressFn progress = [&](std::int64_t done, std::int64_t, const std::string& p) {
      paths.push_back(p);
      // Reports come in steps and may pass 9 MiB without hitting it, hence the comparison with >=.
      // The cancellation comes from inside the callback, while the work is under way.
      if (done >= 9 << 20) ctx->cancel();
    };
    base::Result<void> r = base::ok();
    if (verify) {
      r = stick::VerifyCopy(ctx, stickDir.str(), iso->Files, *sums, iso->Total, progress);
    } else if (auto copied = iso->CopyTo(ctx, other.str(), progress); !copied) {
      // CopyTo returns sums and VerifyCopy returns nothing, so just the error is carried over for
      // the shared checks below.
      r = base::fail(std::move(copied.error()));
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::isCancelled(r.error())) << r.error().text();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "z.txt"), 0);
  }
}

// Two files of 3 MiB and 1 MiB show that the count goes on from one file to the next instead of
// starting over.
TEST(IsoCopy, ProgressRunsOverAllFiles) {
  Tree two;
  two.file("first.bin", std::string(3 << 20, '1')).file("second.bin", std::string(1 << 20, '2'));
  auto iso = stick::openImage(two.image("rr"));
  ASSERT_TRUE(iso) << iso.error().text();
  // The total is the sum of the file sizes, not the size of the image.
  ASSERT_EQ(iso->Total, 4 << 20);
  TempDir stickDir;
  std::vector<Call> calls;
  auto sums = iso->CopyTo(base::Context::background(), stickDir.str(),
                          [&](std::int64_t d, std::int64_t tot, const std::string& p) { calls.push_back({d, tot, p}); });
  ASSERT_TRUE(sums) << sums.error().text();
  std::vector<Call> second;
  for (const auto& c : calls) {
    EXPECT_EQ(c.total, 4 << 20);
    if (c.path == "second.bin") second.push_back(c);
  }
  ASSERT_FALSE(second.empty());
  for (const auto& c : second) {
    // Even the first report for second.bin must already include the 3 MiB of first.bin and some
    // bytes of its own.
    EXPECT_GT(c.done, 3 << 20);
    EXPECT_LE(c.done, 4 << 20);
  }
  EXPECT_EQ(second.back().done, 4 << 20);
}

// Files closed on other threads while the copy goes on: every one is whole
// and closed when the copy returns, and reads back as written.
TEST(IsoCopy, ClosingBehindTheCopy) {
  Tree t;
  t.installer();
  // Sizes run from 1000 to 1039 bytes. The letters repeat after 26, but f0 and f26, both full of
  // 'a', still differ in length, so swapped files would be noticed.
  for (int i = 0; i < 40; ++i) t.file("many/f" + std::to_string(i) + ".txt", std::string(1000 + i, char('a' + i % 26)));
  auto iso = stick::OpenISO(t.image("rr"));
  ASSERT_TRUE(iso) << iso.error().text();
  TempDir stickDir;
  const auto ctx = base::Context::background();
  // The 4 is an argument the other tests leave at its default.
  auto sums = iso->CopyTo(ctx, stickDir.str(), {}, 4);
  ASSERT_TRUE(sums) << sums.error().text();
  // Read at once, with no waiting: a file still being written when CopyTo returned would come out
  // short.
  for (const auto& f : iso->Files) {
    EXPECT_EQ(testing_support::readFile(stickDir.file(f.Path)), testing_support::readFile(t.root() + "/" + f.Path)) << f.Path;
  }
  EXPECT_TRUE(stick::VerifyCopy(ctx, stickDir.str(), iso->Files, *sums, iso->Total, {}));
}

// The cases share one opened image, and each has an empty stick folder of its own, so a failed
// copy leaves nothing behind for the next.
TEST(IsoCopy, Errors) {
  Tree t;
  t.installer();
  auto iso = stick::OpenISO(t.image("rr"));
  ASSERT_TRUE(iso) << iso.error().text();
  const auto ctx = base::Context::background();
  {
    // A file where a directory must go: the directory's error, unchanged.
    TempDir stickDir;
    // EFI exists as a file, so the folder EFI/boot cannot be made beneath it. The message has no
    // "writing" prefix, unlike the next case.
    stickDir.write("EFI", "a file");
    auto r = iso->CopyTo(ctx, stickDir.str(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "mkdir " + stickDir.file("EFI/boot") + ": " + testing_support::systemText(ENOTDIR, testing_support::kWinPathNotFound));
  }
  {
    // A directory where the file must go.
    TempDir stickDir;
    // create_directories makes grub.cfg itself a folder, so the parents are fine and the failure
    // comes from opening the file.
    fs::create_directories(stickDir.file("boot/grub/grub.cfg"));
    auto r = iso->CopyTo(ctx, stickDir.str(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "writing boot/grub/grub.cfg to the stick: open " + stickDir.file("boot/grub/grub.cfg") + ": " +
                  testing_support::systemText(EISDIR, testing_support::kWinAccessDenied));
  }
  {
    // A cancelled context stops before the first file.
    TempDir stickDir;
    auto cancelled = base::Context::withCancel(ctx);
    cancelled->cancel();
    auto r = iso->CopyTo(cancelled, stickDir.str(), {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::isCancelled(r.error()));
    // Not even a parent folder may have been created.
    EXPECT_TRUE(fs::is_empty(stickDir.path()));
  }
  {
    // The image file shrinks under the reader: a read error, wrapped.
    TempDir stickDir;
    auto img = t.image("rr");
    // Opened while the image is whole, so the file list is read and the failure falls in the copy,
    // not in the opening.
    auto again = stick::OpenISO(img);
    ASSERT_TRUE(again);
    // 40000 bytes hold 19 full ISO sectors of 2048 bytes and part of another.
    fs::resize_file(img, 40000);
    auto r = again->CopyTo(ctx, stickDir.str(), {});
    ASSERT_FALSE(r);
    // Which file first reaches past the cut depends on the image's layout, so the check covers the
    // prefix and the cause but not the name.
    EXPECT_TRUE(r.error().text().starts_with("writing ")) << r.error().text();
    EXPECT_NE(r.error().text().find("unexpected end of the image"), std::string::npos) << r.error().text();
  }
}

TEST(IsoClearDir, SparesSystemVolumeInformation) {
  TempDir d;
  d.write("System Volume Information/IndexerVolumeGuid", "g");
  // Starts with the spared name but goes on after it: the whole name must match, not a prefix.
  d.write("SYSTEM VOLUME INFORMATION x/f", "not spared");
  d.write(".hidden/file", "h");
  d.write("wren-usb.json", "{}");
  d.write("boot/grub/grub.cfg", "cfg");
  ASSERT_TRUE(stick::ClearDir(d.str()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"System Volume Information"});

  TempDir e;
  // Letter case does not matter for the spared name. This uses a second folder because on a file
  // system that ignores case both spellings would be one entry.
  e.write("system volume INFORMATION/x", "kept");
  ASSERT_TRUE(stick::ClearDir(e.str()));
  EXPECT_TRUE(fs::exists(e.file("system volume INFORMATION/x")));

  // A missing folder is an error, not an already empty one.
  EXPECT_EQ(stick::ClearDir(d.file("missing")).error().text(),
            "open " + d.file("missing") + ": No such file or directory");
}

// Folders a and c resist removal and b lies between them, which shows that clearing goes on after
// a failure and reports them all.
TEST(IsoClearDir, JoinsErrorsOnePerLine) {
  TempDir d;
  d.write("a/locked", "1");
  d.write("b/fine", "2");
  d.write("c/locked", "3");
  // Immutable files resist removal even for root.
  if (testing_support::shell("chattr +i '" + d.file("a/locked") + "' '" + d.file("c/locked") + "' 2>/dev/null") != 0) {
    GTEST_SKIP() << "chattr +i is not supported here";
  }
  auto r = stick::ClearDir(d.str());
  // Lifted before the assertions, because a failing ASSERT returns at once and the temporary
  // folder could then not be deleted.
  testing_support::shell("chattr -i '" + d.file("a/locked") + "' '" + d.file("c/locked") + "'");
  ASSERT_FALSE(r);
  const auto denied = testing_support::systemText(EPERM, testing_support::kWinAccessDenied, true);
  // Each line names the top-level entry, not the locked file inside it, and the lines follow the
  // order of the names.
  EXPECT_EQ(r.error().text(), "remove " + d.file("a") + ": " + denied + "\nremove " + d.file("c") + ": " + denied);
  EXPECT_FALSE(fs::exists(d.file("b")));
}

TEST(IsoUncached, ReadsPastTheCache) {
  // /dev/shm is held in memory on Linux, with no disk behind it, so opening past the cache has to
  // work there as well; systems without it skip that round.
  for (const std::string& root : {std::string(), std::string("/dev/shm")}) {
    if (!root.empty() && !fs::is_directory(root)) continue;
    SCOPED_TRACE(root.empty() ? "temp dir" : root);
    TempDir d;
    std::string path = d.file("data.bin");
    // This file lies outside the TempDir, so the process ID keeps test runs at the same time
    // apart.
    if (!root.empty()) path = root + "/wren-uncached-test-" + std::to_string(::getpid());
    // 1 MiB and 4 bytes: the length is no multiple of a disk sector, and the tail must come back
    // without padding.
    const std::string data = std::string(1 << 20, 'x') + "tail";
    testing_support::writeFile(path, data);
    auto f = stick::openUncached(path);
    ASSERT_TRUE(f) << f.error().text();
    base::Sha256 digest;
    // The digest takes the place of an output file, so the bytes read are hashed and not stored.
    auto res = stick::copyWithProgress(base::Context::background(), digest, **f, 0, {});
    EXPECT_FALSE(res.error);
    EXPECT_EQ(res.written, std::int64_t(data.size()));
    EXPECT_EQ(digest.hexDigest(), base::sha256Hex({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
    EXPECT_TRUE((*f)->close());
    // The TempDir does not cover this path, so it is removed by hand.
    if (!root.empty()) fs::remove(path);
  }
  EXPECT_EQ(stick::openUncached("/nonexistent/x").error().text(),
            "open /nonexistent/x: " + testing_support::systemText(ENOENT, testing_support::kWinPathNotFound));
}
