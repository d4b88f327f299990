// The program's entry in helper mode, run as a child process on image files.
#include <gtest/gtest.h>

#include "base/process.h"
#include "mbr_image.h"
#include "support/temp_dir.h"

namespace {

using namespace bootcode_test;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

base::ProcessOutcome runProgram(const std::vector<std::string>& args) {
  return base::runProcess(base::Context::background(), WREN_USB_BINARY, args);
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Helper, WritesBootCodeIntoAnImageFile) {
  TempDir dir;
  const Bytes before = makeDisk(4096, {{0, 0x0C, 2048, 1024}, {0x80, 0x07, 3072, 1024}});
  const auto image = dir.write("stick.img", str(before));
  const auto blob = dir.write("wren-bios.img", str(makeBlob(64, 44)));
  auto r = runProgram({"--write-bootcode", image, blob});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto after = readFile(image);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(440, 6), str(before).substr(440, 6));
  EXPECT_EQ(static_cast<unsigned char>(after[446]), 0x80);
  EXPECT_EQ(static_cast<unsigned char>(after[462]), 0x00);
  EXPECT_EQ(after.substr(512, 43 * 512), str(makeBlob(64, 44)).substr(512, 43 * 512));
  EXPECT_EQ(after.substr(44 * 512), str(before).substr(44 * 512));
}

TEST(Helper, UsageAndRefusalsExitOneWithTheText) {
  TempDir dir;
  const auto image = dir.write("stick.img", str(makeDisk(64, {{0, 0x07, 2048, 1}})));
  const auto blob = dir.write("blob", str(makeBlob(4, 2)));
  const auto original = readFile(image);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--write-bootcode"}, "usage: --write-bootcode DEVICE BLOBFILE\n"},
      {{"--write-bootcode", image}, "usage: --write-bootcode DEVICE BLOBFILE\n"},
      {{"--write-bootcode", image, blob, "extra"}, "usage: --write-bootcode DEVICE BLOBFILE\n"},
      {{"--write-bootcode", image, dir.file("missing")},
       "open " + dir.file("missing") + ": " + testing_support::notFoundText() + "\n"},
      {{"--write-bootcode", dir.file("nodevice"), blob},
       "open " + dir.file("nodevice") + ": " + testing_support::notFoundText() + "\n"},
      {{"--write-bootcode", image, blob}, "partition 1 has type 0x07, expected FAT32\n"},
  };
  for (const auto& c : cases) {
    auto r = runProgram(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.want;
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(readFile(image), original);
  EXPECT_FALSE(std::filesystem::exists(dir.file("nodevice")));
}

TEST(Helper, OnlyTheExactFirstArgumentSelectsHelperMode) {
  TempDir dir;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--WRITE-BOOTCODE", "a", "b"}, {"x", "--write-bootcode"}, {"--write-bootcode=1"}}) {
    // These start the window instead, which may stay open (on Windows a
    // message box waits when no web view runtime is installed): the helper
    // would have answered at once, so the child is ended after a while.
    auto r = base::runProcess(base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10)),
                              WREN_USB_BINARY, args);
    // Not the helper: the usage text never appears.
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << args[0];
  }
}

}  // namespace
