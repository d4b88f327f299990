// The names, order, sizes and refusals the reader and the walk deliver, on
// images built by xorriso and genisoimage and on hand-made broken ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "iso_builder.h"
#include "helpers.h"
#include "stick/iso.h"

using namespace isotest;
using Listing = std::vector<std::pair<std::string, std::int64_t>>;

namespace {

std::string text(const stick::Result<stick::ISO>& r) { return r ? std::string("<opened>") : r.error().text(); }

// Writes a hand-made image and opens it without the installer test.
stick::Result<stick::ISO> openBytes(const TempDir& dir, const Image& img, const std::string& name = "hand.iso") {
  testing_support::writeFile(dir.file(name), img.str());
  return stick::openImage(dir.file(name));
}

}  // namespace

TEST(IsoReader, RockRidgeNamesInRecordOrderWithSizes) {
  Tree t;
  const std::string longName = std::string(240, 'L') + ".txt";  // needs a continuation area
  t.file("a.b", "abc").file("a-b", "x").file("empty").file("nested/one/two/three/deep.txt", "deep!")
      .file(longName, "ll").file("caf\xc3\xa9/\xc3\x9f-\xe6\x97\xa5\xe6\x9c\xac.txt", "utf8")
      .file("Mixed.Case.TXT", "m").file("trailing.", "t").folder("hollow/inner");
  auto iso = stick::openImage(t.image("rr"));
  ASSERT_TRUE(iso) << iso.error().text();
  EXPECT_EQ(iso->fs().tree(), stick::iso9660::Tree::RockRidge);
  // Records are sorted by their ISO 9660 identifiers ("A.B;1" before
  // "A_B.;1", "CAF_" ...), not by the Rock Ridge names; "trailing." loses
  // its trailing dot; the empty directories contribute nothing.
  const Listing want = {
      {"a.b", 3},
      {"a-b", 1},
      {"caf\xc3\xa9/\xc3\x9f-\xe6\x97\xa5\xe6\x9c\xac.txt", 4},
      {"empty", 0},
      {longName, 2},
      {"Mixed.Case.TXT", 1},
      {"nested/one/two/three/deep.txt", 5},
      {"trailing", 1},
  };
  EXPECT_EQ(listing(*iso), want);
  EXPECT_EQ(iso->Total, 17);
  auto content = iso->ReadFile(longName, 1 << 20);
  ASSERT_TRUE(content);
  EXPECT_EQ(std::string(content->begin(), content->end()), "ll");
}

TEST(IsoReader, JolietAndPlainNames) {
  Tree t;
  t.file("Upper.TXT", "1").file("lower.txt", "22").file("noext", "333").file("sub/x.y", "4444")
      .file("\xc3\x9f.txt", "55555");
  {
    auto iso = stick::openImage(t.image("joliet"));
    ASSERT_TRUE(iso) << iso.error().text();
    EXPECT_EQ(iso->fs().tree(), stick::iso9660::Tree::Joliet);
    // Joliet records are sorted by their UCS-2 names: "U" before "l", U+00DF last.
    const Listing want = {{"Upper.TXT", 1}, {"lower.txt", 2}, {"noext", 3}, {"sub/x.y", 4}, {"\xc3\x9f.txt", 5}};
    EXPECT_EQ(listing(*iso), want);
  }
  {
    auto iso = stick::openImage(t.image("plain"));
    ASSERT_TRUE(iso) << iso.error().text();
    EXPECT_EQ(iso->fs().tree(), stick::iso9660::Tree::Primary);
    // "NOEXT.;1" loses ";1", then the dot.
    const Listing want = {{"LOWER.TXT", 2}, {"NOEXT", 3}, {"SUB/X.Y", 4}, {"UPPER.TXT", 1}, {"__.TXT", 5}};
    EXPECT_EQ(listing(*iso), want);
    // Lookups are exact: the Joliet spelling does not find the plain name.
    EXPECT_FALSE(iso->ReadFile("upper.txt", 1 << 20));
    EXPECT_TRUE(iso->ReadFile("UPPER.TXT", 1 << 20));
  }
}

TEST(IsoReader, DeepDirectoriesRelocatedByGenisoimage) {
  Tree t;
  t.file("1/2/3/4/5/6/7/8/9/10/deep.txt", "deep").file("top.txt", "top");
  auto iso = stick::openImage(t.image("rr-genisoimage"));
  ASSERT_TRUE(iso) << iso.error().text();
  const Listing want = {{"1/2/3/4/5/6/7/8/9/10/deep.txt", 4}, {"top.txt", 3}};
  EXPECT_EQ(listing(*iso), want);
}

TEST(IsoReader, SymbolicLinkRefusesTheWholeImage) {
  Tree t;
  t.file("a/first.txt", "1").symlink("a/link", "first.txt").file("z/last.txt", "2");
  auto iso = stick::openImage(t.image("rr"));
  EXPECT_EQ(text(iso), "unsupported entry a/link in the ISO");
}

TEST(IsoReader, ReaderErrors) {
  Tree t;
  t.installer();
  auto iso = stick::OpenISO(t.image("rr"));
  ASSERT_TRUE(iso) << iso.error().text();
  EXPECT_EQ(iso->ReadFile("boot/grub", 1 << 20).error().text(), "boot/grub: is a directory");
  EXPECT_EQ(iso->ReadFile("boot/nothing/grub.cfg", 1 << 20).error().text(), "boot/nothing: no such file or directory in the ISO");
  EXPECT_EQ(iso->ReadFile("live/filesystem.squashfs/x", 1 << 20).error().text(), "live/filesystem.squashfs: not a directory");
  EXPECT_TRUE(iso->Close());
  EXPECT_FALSE(iso->ReadFile(".disk/info", 1 << 20));
}

// Files of 4 GiB - 1 and 4 GiB, each recorded in two extents (one of
// 0xFFFFF800 bytes, then the rest, the way xorriso splits files of 4 GiB and
// more), hand-made over a sparse image so that the test stays fast.
TEST(IsoReader, FourGigabyteLimitWithJoinedExtents) {
  TempDir dir;
  const std::uint32_t first = 0xFFFFF800u;
  const std::uint32_t firstBlocks = first / kBlock;
  const std::uint32_t a = 20, b = a + firstBlocks + 1;
  Image img = simpleImage({{"A.BIN;1", 0x80, a, first, {}},
                           {"A.BIN;1", 0, a + firstBlocks, 2047, {}},
                           {"B.BIN;1", 0x80, b, first, {}},
                           {"B.BIN;1", 0, b + firstBlocks, 2048, {}},
                           {"C.BIN;1", 0, 19, 1, {}}});
  testing_support::writeFile(dir.file("big.iso"), img.str());
  std::filesystem::resize_file(dir.file("big.iso"), (std::uint64_t(b) + firstBlocks + 1) * kBlock);

  auto iso = stick::openImage(dir.file("big.iso"));
  EXPECT_EQ(text(iso), "B.BIN is larger than 4 GB and cannot be stored on FAT32");

  // Without the oversized file the one of 4,294,967,295 bytes is accepted.
  Image ok = simpleImage({{"A.BIN;1", 0x80, a, first, {}}, {"A.BIN;1", 0, a + firstBlocks, 2047, {}}});
  testing_support::writeFile(dir.file("max.iso"), ok.str());
  std::filesystem::resize_file(dir.file("max.iso"), (std::uint64_t(a) + firstBlocks + 1) * kBlock);
  auto max = stick::openImage(dir.file("max.iso"));
  ASSERT_TRUE(max) << max.error().text();
  EXPECT_EQ(listing(*max), (Listing{{"A.BIN", 4294967295}}));
  EXPECT_EQ(max->Total, 4294967295);
}

// The same with files that xorriso really wrote (8 GiB of image, a minute
// or more): run with WREN_ISO_SLOW=1.
TEST(IsoReader, FourGigabyteLimitFromXorriso) {
  if (std::getenv("WREN_ISO_SLOW") == nullptr) GTEST_SKIP() << "set WREN_ISO_SLOW=1 to build 8 GiB with xorriso";
  Tree t;
  t.file("a/max.bin").file("b/over.bin");
  std::filesystem::resize_file(t.root() + "/a/max.bin", 4294967295);
  std::filesystem::resize_file(t.root() + "/b/over.bin", 4294967296);
  const auto out = t.dir().file("big.iso");
  ASSERT_EQ(testing_support::shell("xorriso -as mkisofs -quiet -R -iso-level 3 -o - '" + t.root() +
                                   "' 2>/dev/null | cp --sparse=always /dev/stdin '" + out + "'"),
            0);
  // The larger one lies in two extents; joined, its size is exact.
  PreadSource src(out);
  auto fs = stick::iso9660::FileSystem::open(src, src.size(), 0, kBlock);
  ASSERT_TRUE(fs) << fs.error().text();
  auto a = (*fs)->stat("a/max.bin");
  auto b = (*fs)->stat("b/over.bin");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size, 4294967295);
  EXPECT_EQ(b->size, 4294967296);
  EXPECT_EQ(b->extents.size(), 2u);
  // The walk passes the first and refuses the second.
  EXPECT_EQ(text(stick::openImage(out)), "b/over.bin is larger than 4 GB and cannot be stored on FAT32");
}

TEST(IsoReader, NotReadable) {
  TempDir dir;
  const std::string notes = dir.write("sub/notes.iso", "just some notes\n");
  auto r = stick::OpenISO(notes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "notes.iso is not a readable ISO image: the image is too short (16 bytes; an ISO 9660 image has at least 38912)");
  ASSERT_NE(r.error().inner(), nullptr);

  // Exactly 38,912 bytes is the smallest readable image; one less is not.
  Image img = simpleImage({});
  ASSERT_EQ(img.bytes().size(), 38912u);
  EXPECT_TRUE(openBytes(dir, img));
  img.resize(38911);
  EXPECT_EQ(text(openBytes(dir, img)),
            "hand.iso is not a readable ISO image: the image is too short (38911 bytes; an ISO 9660 image has at least "
            "38912)");
  EXPECT_EQ(stick::OpenISO(dir.file("missing.iso")).error().text(),
            "open " + dir.file("missing.iso") + ": " + testing_support::notFoundText());
}

struct BrokenCase {
  const char* name;
  Image (*make)();
  std::string error;  // the whole message
};

Image noTerminator() {
  Image img(400);
  img.descriptor(0, 1, 399, kBlock);
  for (int i = 1; i < 300; ++i) img.descriptor(i, 3);
  img.directory(399, {Image::self(399), Image::parent(399)});
  return img;
}
Image terminatorPastEnd() {
  // Descriptors up to the last block, none of them the terminator.
  Image img(19);
  img.descriptor(0, 1, 18, kBlock);
  img.descriptor(1, 3);
  img.descriptor(2, 3);
  return img;
}
Image badBlockSize() {
  Image img = simpleImage({});
  img.descriptor(0, 1, 18, kBlock, false, 512);
  return img;
}
Image noIdentifier() {
  Image img = simpleImage({});
  std::memcpy(img.block(16) + 1, "XXXXX", 5);
  return img;
}
Image noPrimary() {
  Image img(19);
  img.descriptor(0, 2, 18, kBlock);
  img.descriptor(1, 255);
  return img;
}
Image rootPastEnd() {
  Image img = simpleImage({});
  img.descriptor(0, 1, 5000, kBlock);
  return img;
}
Image fileExtentPastEnd() { return simpleImage({{"F.TXT;1", 0, 19, 4096, {}}}); }
Image recordCrossesBlock() {
  // Records of 255 bytes after "." and ".."; the eighth runs past its block.
  Image img = simpleImage({});
  for (int k = 0; k < 8; ++k) {
    std::uint8_t* r = img.block(18) + 68 + 255 * k;
    r[0] = 255;
    r[32] = 1;
    r[33] = std::uint8_t('A' + k);
  }
  return img;
}
Image directoryLoop() { return simpleImage({{"A", 0x02, 18, kBlock, {}}}); }
Image tooDeep() {
  // Seventy directories, each inside the one before.
  Image img(19);
  img.descriptor(0, 1, 18, kBlock);
  img.descriptor(1, 255);
  const std::uint32_t n = 70;
  for (std::uint32_t i = 0; i <= n; ++i) {
    std::vector<Rec> recs = {Image::self(18 + i), Image::parent(i ? 17 + i : 18)};
    if (i < n) recs.push_back({"D", 0x02, 19 + i, kBlock, {}});
    img.directory(18 + i, recs);
  }
  return img;
}
Image continuationLoop() {
  // The continuation area at block 19 points to itself.
  Image img = simpleImage({{"F.TXT;1", 0, 18, 0, CE(19, 0, 28)}}, true);
  img.put(19, 0, CE(19, 0, 28));
  return img;
}
Image continuationChain() {
  // 40 distinct areas, each pointing to the next.
  Image img = simpleImage({{"F.TXT;1", 0, 18, 0, CE(19, 0, 28)}}, true);
  for (std::uint32_t i = 0; i < 40; ++i) img.put(19, 28 * i, CE(19, 28 * (i + 1), 28));
  return img;
}
Image continuationPastEnd() { return simpleImage({{"F.TXT;1", 0, 18, 0, CE(900, 0, 100)}}, true); }
Image missingLastExtent() { return simpleImage({{"F.TXT;1", 0x80, 18, 10, {}}, {"G.TXT;1", 0, 18, 10, {}}}); }
Image fifo() { return simpleImage({{"F;1", 0, 18, 0, cat({NM("pipe"), PX(0010644)})}}, true); }
Image symlinkEntry() { return simpleImage({{"L;1", 0, 0, 0, cat({NM("link"), suEntry("SL", {0, 0, 1, 'x'})})}}, true); }

TEST(IsoReader, BrokenImagesEndInClearErrors) {
  std::string deepPath = "D";
  for (int i = 1; i < 65; ++i) deepPath += "/D";
  const BrokenCase cases[] = {
      {"no terminator", noTerminator,
       "hand.iso is not a readable ISO image: no volume descriptor set terminator among the first 256 descriptors"},
      {"terminator past end", terminatorPastEnd,
       "hand.iso is not a readable ISO image: no volume descriptor set terminator before the end of the image"},
      {"block size", badBlockSize, "hand.iso is not a readable ISO image: unsupported logical block size 512"},
      {"identifier", noIdentifier, "hand.iso is not a readable ISO image: no ISO 9660 volume descriptor at byte 32768"},
      {"no primary", noPrimary, "hand.iso is not a readable ISO image: no primary volume descriptor"},
      {"root past end", rootPastEnd, "hand.iso is not a readable ISO image: the root directory lies beyond the end of the image"},
      {"file past end", fileExtentPastEnd, "\"F.TXT\" lies beyond the end of the image"},
      {"record crossing a block", recordCrossesBlock, "a damaged directory record at byte 38717 of the image"},
      {"directory loop", directoryLoop, "the directory A in the ISO loops back to another directory"},
      {"too deep", tooDeep, deepPath + " lies deeper than 64 directories in the ISO"},
      {"continuation loop", continuationLoop, "SUSP continuation areas form a loop"},
      {"continuation chain", continuationChain, "more than 32 SUSP continuation areas for one entry"},
      {"continuation past end", continuationPastEnd, "a SUSP continuation area lies beyond the end of the image"},
      {"missing last extent", missingLastExtent, "the file \"F.TXT\" lacks its last extent"},
      {"named pipe", fifo, "unsupported entry pipe in the ISO"},
      {"symbolic link", symlinkEntry, "unsupported entry link in the ISO"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(openBytes(dir, c.make())), c.error);
  }
}
