// Crafted and damaged images: each must be refused (or read within its
// bounds) before anything lands on the stick, and opening one costs work in
// proportion to its real metadata.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <cstring>
#include <functional>

#include "base/context.h"
#include "helpers.h"
#include "iso_builder.h"
#include "stick/iso.h"

using namespace isotest;
namespace fs = std::filesystem;

namespace {

// Counts the reads and bytes that reach the image.
class CountingSource : public stick::iso9660::Source {
 public:
  explicit CountingSource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  stick::Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::int64_t offset) override {
    ++reads;
    if (offset < 0 || std::size_t(offset) >= bytes_.size()) return std::size_t{0};
    const auto n = std::min(buf.size(), bytes_.size() - std::size_t(offset));
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    bytes += std::int64_t(n);
    return n;
  }
  std::int64_t reads = 0;
  std::int64_t bytes = 0;

 private:
  const std::vector<std::uint8_t>& bytes_;
};

std::string u16be(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{'\0', c};
  return out;
}

// A Rock Ridge image whose root's "." record carries `rootSu`.
Image rrImage(std::vector<std::uint8_t> rootSu, const std::vector<Rec>& recs) {
  Image img(19);
  img.descriptor(0, 1, 18, kBlock);
  img.descriptor(1, 255);
  std::vector<Rec> all = {Image::self(18, kBlock, std::move(rootSu)), Image::parent(18)};
  all.insert(all.end(), recs.begin(), recs.end());
  img.directory(18, all);
  return img;
}

// A Rock Ridge image holding sub/<name> (an empty file, or a directory).
Image named(const std::string& name, bool dir = false) {
  Image img = simpleImage({{"SUB", 0x02, 19, kBlock, NM("sub")}}, true);
  img.directory(19, {Image::self(19), Image::parent(18), {"F.TXT;1", std::uint8_t(dir ? 0x02 : 0), 19, dir ? kBlock : 0, NM(name)}});
  return img;
}

// Root with 15 one-byte files F01.TXT ... F15.TXT.
std::vector<Rec> fifteenFiles() {
  std::vector<Rec> recs;
  for (int i = 1; i <= 15; ++i) recs.push_back({fmt::format("F{:02}.TXT;1", i), 0, 18, 1, {}});
  return recs;
}

// A file recorded in `n` extents, each the same `len` bytes at block `lba`.
std::vector<Rec> repeated(const std::string& id, int n, std::uint32_t lba, std::uint32_t len) {
  std::vector<Rec> recs;
  for (int i = 0; i < n; ++i) recs.push_back({id, std::uint8_t(i + 1 < n ? 0x80 : 0), lba, len, {}});
  return recs;
}

// "wren-version.txt" of `n` extents of 2,048 bytes of '9' (block 20), and
// ".disk/info" (block 21).
Image versionImage(int n) {
  auto recs = repeated("wren-version.txt;1", n, 20, kBlock);
  recs.push_back({".disk", 0x02, 19, kBlock, {}});
  Image img = simpleImage(recs);
  img.directory(19, {Image::self(19), Image::parent(18), {"info;1", 0, 21, 23, {}}});
  img.put(20, 0, std::vector<std::uint8_t>(kBlock, '9'));
  const std::string info = "Wren Local 2.1 20260301";
  img.put(21, 0, std::vector<std::uint8_t>(info.begin(), info.end()));
  return img;
}

std::string textOf(const stick::Result<std::vector<std::uint8_t>>& r) {
  return r ? std::string(r->begin(), r->end()) : r.error().text();
}

struct Case {
  const char* fault;
  std::function<Image()> make;
  // With the opened image; when empty, the image is copied to the stick.
  std::function<std::string(stick::ISO&, const TempDir&)> then;
  std::string want;
  bool prefix = false;  // want is the start of the text
};

}  // namespace

TEST(IsoCrafted, RefusedOrBoundedBeforeAnythingIsWritten) {
  const std::string nm = std::string("unsupported entry sub/");
  const Case cases[] = {
      // Opening costs a bounded amount of reading (the bound itself is
      // checked by MetadataWorkIsBounded below).
      {"overlapping continuation areas", [] { return overlappingContinuations(); }, {},
       "the image's directories and system use areas overlap:", true},
      {"small overlapping continuation areas", smallContinuations, {},
       "the image's directories and system use areas overlap:", true},
      {"overlapping directories", overlappingDirectories, {},
       "the image's directories and system use areas overlap:", true},

      // A zero length byte is padding only when zeros follow to the block's end.
      {"record after padding",
       [] {
         Image img = simpleImage(fifteenFiles());
         img.block(18)[68 + 2 * 42] = 0;  // the third file's length byte
         return img;
       },
       {}, "a damaged directory block at byte 37018 of the image: data after its padding"},
      {"fifteen files, undamaged", [] { return simpleImage(fifteenFiles()); },
       [](stick::ISO& iso, const TempDir&) { return std::to_string(iso.Files.size()); }, "15"},

      // A malformed system use entry loses the Rock Ridge name and mode.
      {"system use entry shorter than 4",
       [] {
         return simpleImage({{"GCRY_SHA.MOD;1", 0, 18, 0, cat({{'Z', 'Z', 2, 1}, NM("gcry_sha.mod"), PX(0100644)})}},
                            true);
       },
       {}, "a damaged system use entry at byte 37005 of the image"},
      {"system use entry past its area",
       [] {
         auto px = PX(0100644);
         px[2] = 200;
         return simpleImage({{"GCRY_SHA.MOD;1", 0, 18, 0, cat({NM("gcry_sha.mod"), px})}}, true);
       },
       {}, "a damaged system use entry at byte 37022 of the image"},
      {"damaged entry in the root's own record",
       [] { return rrImage(cat({SP(), {'Z', 'Z', 1, 1}, ER("RRIP_1991A")}), {}); }, {},
       "hand.iso is not a readable ISO image: a damaged system use entry at byte 36905 of the image"},
      {"zeros after the last entry are padding",
       [] { return simpleImage({{"OK.TXT;1", 0, 18, 0, cat({NM("ok.txt"), {0, 0, 0, 0, 0, 0}})}}, true); },
       [](stick::ISO& iso, const TempDir&) { return iso.Files.at(0).Path; }, "ok.txt"},

      // Two entries that FAT32 would store as one.
      {"same name twice",
       [] { return simpleImage({{"A;1", 0, 18, 1, NM("grub.cfg")}, {"B;1", 0, 18, 2, NM("grub.cfg")}}, true); }, {},
       "unsupported entry grub.cfg in the ISO: grub.cfg has the same name"},
      {"names differing in case only",
       [] {
         Image img = simpleImage({{"Boot", 0x02, 19, kBlock, {}}, {"boot", 0x02, 19, kBlock, {}}});
         img.directory(19, {Image::self(19), Image::parent(18)});
         return img;
       },
       {}, "unsupported entry boot in the ISO: Boot has the same name"},
      {"names differing in case beyond ASCII",
       [] {
         return simpleImage({{"A;1", 0, 18, 1, NM("\xc3\x84.txt")}, {"B;1", 0, 18, 2, NM("\xc3\xa4.txt")}}, true);
       },
       {}, "unsupported entry \xc3\xa4.txt in the ISO: \xc3\x84.txt has the same name"},

      // Joliet names are two bytes a character.
      {"odd Joliet name",
       [] {
         Image img(21);
         img.descriptor(0, 1, 19, kBlock);
         img.descriptor(1, 2, 20, kBlock, true);
         img.descriptor(2, 255);
         img.directory(19, {Image::self(19), Image::parent(19)});
         std::string name = u16be("grub.cfg;1");
         name.pop_back();
         img.directory(20, {Image::self(20), Image::parent(20), {name, 0, 0, 0, {}}});
         return img;
       },
       {}, "a Joliet name of odd length at byte 41028 of the image"},

      // Names FAT32 cannot hold or Windows reads specially.
      {"drive", [] { return named("C:"); }, {}, nm + "C: in the ISO"},
      {"drive path", [] { return named("C:x.dll"); }, {}, nm + "C:x.dll in the ISO"},
      {"stream", [] { return named("a.txt:evil"); }, {}, nm + "a.txt:evil in the ISO"},
      {"less than", [] { return named("a<b"); }, {}, nm + "a<b in the ISO"},
      {"greater than", [] { return named("a>b"); }, {}, nm + "a>b in the ISO"},
      {"quote", [] { return named("a\"b"); }, {}, nm + "a\"b in the ISO"},
      {"bar", [] { return named("a|b"); }, {}, nm + "a|b in the ISO"},
      {"question mark", [] { return named("what?"); }, {}, nm + "what? in the ISO"},
      {"star", [] { return named("*.txt"); }, {}, nm + "*.txt in the ISO"},
      {"control character", [] { return named("tab\there"); }, {}, nm + "tab\there in the ISO"},
      {"trailing dot after the file rule", [] { return named("end.."); }, {}, nm + "end. in the ISO"},
      {"trailing blank", [] { return named("end "); }, {}, nm + "end  in the ISO"},
      {"directory with a trailing dot", [] { return named("boot.", true); }, {}, nm + "boot. in the ISO"},
      {"device", [] { return named("CON"); }, {}, nm + "CON in the ISO"},
      {"device in lower case with extension", [] { return named("nul.tar.gz"); }, {}, nm + "nul.tar.gz in the ISO"},
      {"device with blanks before the extension", [] { return named("Aux .txt"); }, {}, nm + "Aux .txt in the ISO"},
      {"serial port", [] { return named("com1"); }, {}, nm + "com1 in the ISO"},
      {"printer port", [] { return named("LPT9.log"); }, {}, nm + "LPT9.log in the ISO"},
      {"printer", [] { return named("prn.x"); }, {}, nm + "prn.x in the ISO"},
      {"names that only look like devices",
       [] {
         return simpleImage({{"A;1", 0, 18, 1, NM("COM0")},
                             {"B;1", 0, 18, 1, NM("com10.txt")},
                             {"C;1", 0, 18, 1, NM("console")},
                             {"D;1", 0, 18, 1, NM(".nul")},
                             {"E;1", 0, 18, 1, NM("lpt")}},
                            true);
       },
       [](stick::ISO& iso, const TempDir&) { return std::to_string(iso.Files.size()); }, "5"},

      // The second wall: a destination outside the stick's root stops the
      // copy and the verification, whatever the walk let through.
      {"destination outside the root", [] { return simpleImage({{"A.TXT;1", 0, 18, 1, {}}}); },
       [](stick::ISO& iso, const TempDir& dir) {
         std::string out;
         for (const std::string& path : std::vector<std::string>{"../escape.txt", dir.file("absolute.txt")}) {
           iso.Files = {{path, 1}};
           auto sums = iso.CopyTo(base::Context::background(), dir.file("stick"), {});
           auto verified = stick::VerifyCopy(base::Context::background(), dir.file("stick"), iso.Files, {}, 1, {});
           out += (sums ? "copied" : sums.error().text()) + "\n" + (verified ? "verified" : verified.error().text()) + "\n";
         }
         EXPECT_FALSE(fs::exists(dir.file("escape.txt")));
         EXPECT_FALSE(fs::exists(dir.file("absolute.txt")));
         // Paths of the test's own directory, shown as TMP.
         for (std::size_t at; (at = out.find(dir.str())) != out.npos;) out.replace(at, dir.str().size(), "TMP");
#if defined(_WIN32)
         // (with the system's separators)
         for (std::size_t at; (at = out.find("TMP\\")) != out.npos;) out.replace(at, 4, "TMP/");
         for (std::size_t at; (at = out.find("\\escape.txt")) != out.npos;) out.replace(at, 1, "/");
         for (std::size_t at; (at = out.find("\\absolute.txt")) != out.npos;) out.replace(at, 1, "/");
#endif
         return out;
       },
       "writing ../escape.txt to the stick: TMP/escape.txt lies outside TMP/stick\n"
       "verifying ../escape.txt: TMP/escape.txt lies outside TMP/stick\n"
       "writing TMP/absolute.txt to the stick: TMP/absolute.txt lies outside TMP/stick\n"
       "verifying TMP/absolute.txt: TMP/absolute.txt lies outside TMP/stick\n"},

      // Whole-file reads are bounded before anything is allocated.
      {"version file longer than 4 KiB", [] { return versionImage(3); },
       [](stick::ISO& iso, const TempDir&) { return iso.Version(); }, "build 20260301"},
      {"version file of exactly 4 KiB", [] { return versionImage(2); },
       [](stick::ISO& iso, const TempDir&) { return iso.Version(); }, std::string(4096, '9')},
      {"boot code of 1000 MiB from one repeated extent",
       [] {
         Image img = simpleImage(repeated("BIG.IMG;1", 1000, 0, 1 << 20));
         img.resize(1 << 20);
         return img;
       },
       [](stick::ISO& iso, const TempDir&) {
         return iso.Files.at(0).Path + " " + std::to_string(iso.Files.at(0).Size) + ": " +
                textOf(iso.ReadFile("BIG.IMG", stick::kMaxBootCodeBytes));
       },
       "BIG.IMG 1048576000: BIG.IMG in the ISO is 1048576000 bytes, more than the 1048576 bytes allowed"},
      {"boot code of exactly 1 MiB",
       [] {
         Image img = simpleImage(repeated("BIG.IMG;1", 512, 0, kBlock));
         img.put(0, 0, {0x55, 0xAA});
         return img;
       },
       [](stick::ISO& iso, const TempDir&) {
         auto r = iso.ReadFile("BIG.IMG", stick::kMaxBootCodeBytes);
         return r ? fmt::format("{} {:02x}", r->size(), (*r)[kBlock]) : r.error().text();
       },
       "1048576 55"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    testing_support::writeFile(dir.file("hand.iso"), c.make().str());
    fs::create_directories(dir.file("stick"));
    std::string got;
    if (auto iso = stick::openImage(dir.file("hand.iso")); !iso) {
      got = iso.error().text();
    } else if (c.then) {
      got = c.then(*iso, dir);
    } else {
      auto sums = iso->CopyTo(base::Context::background(), dir.file("stick"), {});
      got = sums ? "copied" : sums.error().text();
    }
    if (c.prefix) EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    else EXPECT_EQ(got, c.want);
    EXPECT_TRUE(fs::is_empty(dir.file("stick"))) << "something was written";
  }
}

// Opening a crafted image reads at most the budget: a fixed amount plus a
// few times the distinct metadata bytes, which are at most the image itself.
TEST(IsoCrafted, MetadataWorkIsBounded) {
  const std::int64_t bound = stick::iso9660::kMetadataBaseBudget +
                             stick::iso9660::kMetadataBudgetFactor * (1 << 20) + 64 * stick::iso9660::kBlockSize;
  for (auto make : {+[] { return overlappingContinuations(); }, smallContinuations, overlappingDirectories}) {
    const Image img = make();
    ASSERT_EQ(img.bytes().size(), 1u << 20);
    auto owned = std::make_unique<CountingSource>(img.bytes());
    auto& src = *owned;
    auto fs = stick::iso9660::FileSystem::open(src, std::int64_t(img.bytes().size()), 0, stick::iso9660::kBlockSize);
    ASSERT_TRUE(fs) << fs.error().text();
    stick::ISO iso(nullptr, std::move(owned), std::move(*fs));
    auto walked = iso.walk();
    ASSERT_FALSE(walked);
    EXPECT_LE(src.bytes, bound);
    // Every read is charged at least kMetadataReadCost bytes; and here the
    // small reads hit the block cache (the image has 512 blocks), the
    // directories are read whole, once each.
    EXPECT_LE(src.reads, bound / stick::iso9660::kMetadataReadCost + 64);
    EXPECT_LE(src.reads, 1024);
  }
  // A sound image is read once: its charge is its bytes plus the per-read cost.
  Tree t;
  for (int i = 0; i < 300; ++i) t.file(fmt::format("d{}/{}-{}.txt", i % 7, std::string(200, 'n'), i), "x");
  auto iso = stick::openImage(t.image("rr"));
  ASSERT_TRUE(iso) << iso.error().text();
  auto& fsys = iso->fs();
  EXPECT_GT(fsys.metadataCovered(), 0);
  EXPECT_LE(fsys.metadataCharged(), 2 * fsys.metadataCovered());
}

TEST(IsoCrafted, NameRules) {
  // The names an installer holds pass.
  for (const char* ok : {"grub.cfg", "bootx64.efi", ".disk", "filesystem.squashfs", "x86_64-efi", "a b", "caf\xc3\xa9",
                         "COM", "LPT10", "nul_", "con-"}) {
    EXPECT_FALSE(stick::unsafeName(ok)) << ok;
  }
  EXPECT_EQ(stick::fat32Key("Grub.CFG"), stick::fat32Key("grub.cfg"));
  EXPECT_EQ(stick::fat32Key("\xce\xa3\xd0\x96"), stick::fat32Key("\xcf\x83\xd0\xb6"));  // Greek sigma, Cyrillic zhe
  EXPECT_NE(stick::fat32Key("a.txt"), stick::fat32Key("b.txt"));
  // Below the root, and only below it.
  EXPECT_TRUE(stick::underRoot("/mnt/stick", "/mnt/stick/boot/grub.cfg"));
  EXPECT_TRUE(stick::underRoot("/mnt/stick/", "/mnt/stick/boot/grub.cfg"));
  EXPECT_FALSE(stick::underRoot("/mnt/stick", "/mnt/stick"));
  EXPECT_FALSE(stick::underRoot("/mnt/stick", "/mnt/stick/../x"));
  EXPECT_FALSE(stick::underRoot("/mnt/stick", "/mnt/stickier/x"));
  EXPECT_FALSE(stick::underRoot("/mnt/stick", "/etc/passwd"));
#if defined(_WIN32)
  // A drive in a name replaces the root when joined.
  EXPECT_FALSE(stick::underRoot("E:\\", stick::destinationPath("E:\\", "C:/Windows/x.dll")));
  EXPECT_TRUE(stick::underRoot("E:\\", stick::destinationPath("E:\\", "boot/grub/grub.cfg")));
#endif
}
