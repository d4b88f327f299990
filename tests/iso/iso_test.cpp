// Opening an installer image: the installer test, the version, the BIOS
// boot code, the tree choice and the names refused at the walk.
#include <gtest/gtest.h>

#include "helpers.h"
#include "iso_builder.h"
#include "stick/iso.h"

using namespace isotest;
using Listing = std::vector<std::pair<std::string, std::int64_t>>;

namespace {

std::string u16be(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{'\0', c};
  return out;
}

// Primary tree at block 19, Joliet tree at block 20 (descriptors at 16-18).
Image twoTrees(const std::vector<Rec>& primary, std::vector<std::uint8_t> rootSu, const std::vector<Rec>& joliet) {
  Image img(21);
  img.descriptor(0, 1, 19, kBlock);
  img.descriptor(1, 2, 20, kBlock, true);
  img.descriptor(2, 255);
  std::vector<Rec> p = {Image::self(19, kBlock, std::move(rootSu)), Image::parent(19)};
  p.insert(p.end(), primary.begin(), primary.end());
  img.directory(19, p);
  std::vector<Rec> j = {Image::self(20), Image::parent(20)};
  j.insert(j.end(), joliet.begin(), joliet.end());
  img.directory(20, j);
  return img;
}

stick::Result<stick::ISO> openBytes(const TempDir& dir, const Image& img) {
  testing_support::writeFile(dir.file("hand.iso"), img.str());
  return stick::openImage(dir.file("hand.iso"));
}

}  // namespace

TEST(IsoOpen, TestInstallerFromTheFixtureScript) {
  TempDir dir;
  const auto out = dir.file("wren.iso");
  ASSERT_EQ(testing_support::shell(std::string(WREN_MAKE_INSTALLER_ISO) + " " + out), 0);
  auto iso = stick::OpenISO(out);
  ASSERT_TRUE(iso) << iso.error().text();
  EXPECT_EQ(iso->Version(), "2.1-test");
  EXPECT_TRUE(iso->HasBIOSBoot());
  auto blob = iso->ReadFile(stick::kBIOSBootPath, stick::kMaxBootCodeBytes);
  ASSERT_TRUE(blob) << blob.error().text();
  ASSERT_GT(blob->size(), 1024u);
  EXPECT_EQ(blob->size() % 512, 0u);
  EXPECT_EQ((*blob)[510], 0x55);
  EXPECT_EQ((*blob)[511], 0xAA);
  auto cfg = iso->ReadFile("boot/grub/grub.cfg", 1 << 20);
  ASSERT_TRUE(cfg);
  EXPECT_NE(std::string(cfg->begin(), cfg->end()).find("WREN-TEST-INSTALLER-BOOTED"), std::string::npos);
  std::int64_t sum = 0;
  for (const auto& f : iso->Files) sum += f.Size;
  EXPECT_EQ(iso->Total, sum);
  EXPECT_GT(iso->Files.size(), 100u);  // GRUB's modules ride along
  EXPECT_TRUE(iso->Close());

  const auto noBios = dir.file("nobios.iso");
  ASSERT_EQ(testing_support::shell(std::string(WREN_MAKE_INSTALLER_ISO) + " " + noBios + " --no-bios"), 0);
  auto uefiOnly = stick::OpenISO(noBios);
  ASSERT_TRUE(uefiOnly) << uefiOnly.error().text();
  EXPECT_FALSE(uefiOnly->HasBIOSBoot());
}

TEST(IsoOpen, InstallerTestNamesTheFirstMissingFile) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> fill;
    const char* tool;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"rock ridge", [](Tree& t) { t.installer(); }, "rr", ""},
      {"joliet", [](Tree& t) { t.installer(); }, "joliet", ""},
      {"plain names are upper case", [](Tree& t) { t.installer(); }, "plain",
       "this ISO is not a Wren Local installer (missing live/filesystem.squashfs)"},
      {"no grub.cfg, no .disk/info",
       [](Tree& t) { t.file("live/filesystem.squashfs", "s").file("EFI/boot/bootx64.efi", "e"); }, "rr",
       "this ISO is not a Wren Local installer (missing boot/grub/grub.cfg)"},
      {"no files", [](Tree& t) { t.folder("empty"); }, "rr",
       "this ISO is not a Wren Local installer (missing live/filesystem.squashfs)"},
      {"case matters", [](Tree& t) { t.installer().file("efi/BOOT/BOOTX64.EFI", "e");
                                     std::filesystem::remove_all(t.root() + "/EFI"); }, "rr",
       "this ISO is not a Wren Local installer (missing EFI/boot/bootx64.efi)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    c.fill(t);
    auto iso = stick::OpenISO(t.image(c.tool));
    EXPECT_EQ(iso ? std::string() : iso.error().text(), c.error);
  }
}

TEST(IsoOpen, Version) {
  struct Case {
    const char* name;
    const char* version;  // nullptr: no wren-version.txt
    const char* info;     // nullptr: no .disk/info
    std::string want;
  };
  const Case cases[] = {
      {"version file trimmed", " \t2.1\r\n", "Wren Local 2.1 20260301", "2.1"},
      {"unicode blanks trimmed", "\xe3\x80\x80" "2.1\nbeta\xc2\xa0\n", "x", "2.1\nbeta"},
      {"blank version file", "  \n\t", "Wren Local 2.1 - Release amd64 20260301\n", "build 20260301"},
      {"empty version file", "", "single\n", "single"},
      {"no version file", nullptr, "\xe2\x80\x83 one two\xe2\x80\x83", "build two"},
      {"empty info", nullptr, "", ""},
      {"blank info", "", " \n ", ""},
      {"no info", " ", nullptr, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.file("live/filesystem.squashfs", "s");
    if (c.version) t.file("wren-version.txt", c.version);
    if (c.info) t.file(".disk/info", c.info);
    auto iso = stick::openImage(t.image("rr"));
    ASSERT_TRUE(iso) << iso.error().text();
    EXPECT_EQ(iso->Version(), c.want);
  }
}

TEST(IsoOpen, BiosBootCodeOnlyUnderItsExactPath) {
  // Beside the installer's own boot/grub an upper-case BOOT would be the
  // same folder on FAT32 (and is refused), so the upper-case path is shown
  // on an image of its own and as a file name in the installer.
  Tree upper;
  upper.file("BOOT/GRUB/WREN-BIOS.IMG", "blob");
  auto only = stick::openImage(upper.image("rr"));
  ASSERT_TRUE(only) << only.error().text();
  EXPECT_FALSE(only->HasBIOSBoot());
  Tree t;
  t.installer().file("boot/grub/WREN-BIOS.IMG", "blob");
  auto iso = stick::OpenISO(t.image("rr"));
  ASSERT_TRUE(iso) << iso.error().text();
  EXPECT_FALSE(iso->HasBIOSBoot());
}

// A name from the image becomes a path on the stick: names that would
// leave their folder or clash with another file refuse the whole image.
TEST(IsoOpen, UnsafeNamesRefuseTheImage) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> su;
    std::string shown;
  };
  const Case rockRidge[] = {
      // A file's name loses one trailing dot first: "." becomes empty, ".." becomes ".".
      {"dot", NM("", 0x02), "sub/"},
      {"dot dot", NM("", 0x04), "sub/."},
      {"dot dot spelled", NM(".."), "sub/."},
      {"empty", NM(""), "sub/"},
      {"slash", NM("a/b"), "sub/a/b"},
      {"backslash", NM("..\\..\\x"), "sub/..\\..\\x"},
      {"nul", NM(std::string("a\0b", 3)), "sub/a\\0b"},
  };
  for (const auto& c : rockRidge) {
    SCOPED_TRACE(c.name);
    Image img = simpleImage({{"SUB", 0x02, 19, kBlock, NM("sub")}}, true);
    img.directory(19, {Image::self(19), Image::parent(18), {"F.TXT;1", 0, 0, 0, c.su}});
    auto iso = openBytes(dir, img);
    EXPECT_EQ(iso ? std::string() : iso.error().text(), "unsupported entry " + c.shown + " in the ISO");
  }
  // A directory named ".." is refused before anything below it is listed.
  Image img = simpleImage({{"UP", 0x02, 18, kBlock, NM("..")}}, true);
  EXPECT_EQ(openBytes(dir, img).error().text(), "unsupported entry .. in the ISO");
  // Joliet names are checked the same way.
  Image joliet = twoTrees({{"A.TXT;1", 0, 0, 0, {}}}, {}, {{u16be("a/b;1"), 0, 0, 0, {}}});
  EXPECT_EQ(openBytes(dir, joliet).error().text(), "unsupported entry a/b in the ISO");
  // A backslash from a real tool's Rock Ridge name (the file is made on the
  // host: on Windows a backslash would make a folder).
  Tree t;
  t.installer().folder("dir");
  ASSERT_EQ(testing_support::shell("printf x >'" + testing_support::hostFileName(t.root()) + "/dir/back\\slash.txt'"), 0);
  auto backslash = stick::OpenISO(t.image("rr"));
  ASSERT_FALSE(backslash);
  EXPECT_EQ(backslash.error().text(), "unsupported entry dir/back\\slash.txt in the ISO");
}

TEST(IsoOpen, TreeChoice) {
  TempDir dir;
  const std::vector<Rec> primary = {{"NAMED.TXT;1", 0, 0, 1, NM("named.txt")}, {"PLAIN.TXT;1", 0, 0, 2, {}}};
  const std::vector<Rec> joliet = {{u16be("joliet.txt;1"), 0, 0, 3, {}}};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> rootSu;
    Listing want;
  };
  const Case cases[] = {
      // Rock Ridge names where an entry has one, identifiers elsewhere.
      {"RRIP_1991A", cat({SP(), ER("RRIP_1991A")}), {{"named.txt", 1}, {"PLAIN.TXT", 2}}},
      {"IEEE_P1282", cat({SP(), ER("IEEE_P1282")}), {{"named.txt", 1}, {"PLAIN.TXT", 2}}},
      // SUSP without a Rock Ridge reference still selects the primary tree.
      {"SP without ER", SP(), {{"NAMED.TXT", 1}, {"PLAIN.TXT", 2}}},
      {"other extension", cat({SP(), ER("SOMETHING_ELSE")}), {{"NAMED.TXT", 1}, {"PLAIN.TXT", 2}}},
      {"no SUSP", {}, {{"joliet.txt", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto iso = openBytes(dir, twoTrees(primary, c.rootSu, joliet));
    ASSERT_TRUE(iso) << iso.error().text();
    EXPECT_EQ(listing(*iso), c.want);
  }
  // The extension reference may sit in the root's continuation area, and a
  // long name may continue over several NM entries in another one.
  Image img = twoTrees({{"LONG.TXT;1", 0, 0, 7, cat({NM("first-half-", 0x01), CE(21, 100, 40)})}},
                       cat({SP(), CE(21, 0, 40)}), joliet);
  img.put(21, 0, ER("RRIP_1991A"));
  img.put(21, 100, NM("second-half.txt"));
  auto iso = openBytes(dir, img);
  ASSERT_TRUE(iso) << iso.error().text();
  EXPECT_EQ(listing(*iso), (Listing{{"first-half-second-half.txt", 7}}));
}
