// Names that FAT32 cannot hold refuse the image when it is opened: a name
// longer than 255 UTF-16 units, and two names of one folder that Windows
// takes for the same long name (each UTF-16 unit under the simple uppercase
// mapping of the Basic Multilingual Plane).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "helpers.h"
#include "iso_builder.h"
#include "stick/iso.h"

using namespace isotest;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A name ending in "/" is a folder, any other a one-byte file.
bool isFolder(const std::string& name) { return name.ends_with('/'); }
std::string bare(const std::string& name) { return isFolder(name) ? name.substr(0, name.size() - 1) : name; }

// A Rock Ridge image whose root holds `names`. Each name lies in a
// continuation area of its own (block 20 + 2i), in NM entries of 200 bytes
// at most, so it may be as long as the test needs; a folder's records lie
// in block 21 + 2i.
Image rockRidgeImage(const std::vector<std::string>& names) {
  std::vector<Rec> recs;
  std::vector<std::vector<std::uint8_t>> areas;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto area = std::uint32_t(20 + 2 * i);
    const std::string name = bare(names[i]);
    std::vector<std::uint8_t> nm;
    for (std::size_t at = 0;; at += 200) {
      const bool more = at + 200 < name.size();
      const auto part = NM(name.substr(at, 200), more ? 0x01 : 0x00);
      nm.insert(nm.end(), part.begin(), part.end());
      if (!more) break;
    }
    const auto ce = CE(area, 0, std::uint32_t(nm.size()));
    if (isFolder(names[i])) recs.push_back({fmt::format("D{}", i), 0x02, area + 1, kBlock, ce});
    else recs.push_back({fmt::format("F{}.;1", i), 0, 18, 1, ce});
    areas.push_back(std::move(nm));
  }
  Image img = simpleImage(recs, true);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto area = std::uint32_t(20 + 2 * i);
    img.put(area, 0, areas[i]);
    if (isFolder(names[i])) img.directory(area + 1, {Image::self(area + 1), Image::parent(18)});
  }
  return img;
}

// A Joliet image (no Rock Ridge) whose root holds `names`: primary root at
// block 19, Joliet root at block 20.
Image jolietImage(const std::vector<std::string>& names) {
  Image img(21);
  img.descriptor(0, 1, 19, kBlock);
  img.descriptor(1, 2, 20, kBlock, true);
  img.descriptor(2, 255);
  img.directory(19, {Image::self(19), Image::parent(19)});
  std::vector<Rec> recs = {Image::self(20), Image::parent(20)};
  for (const auto& name : names) {
    std::string id;
    for (char16_t u : base::utf8ToUtf16(name + ";1")) id += {char(u >> 8), char(u & 0xFF)};
    recs.push_back({id, 0, 20, 1, {}});
  }
  img.directory(20, recs);
  return img;
}

std::string tooLong(const std::string& name, std::size_t units) {
  return fmt::format("unsupported entry {} in the ISO: its name takes {} UTF-16 units, more than the 255 FAT32 holds",
                     bare(name), units);
}
std::string same(const std::string& second, const std::string& first) {
  return fmt::format("unsupported entry {} in the ISO: {} has the same name", bare(second), bare(first));
}

const std::string kA255 = std::string(255, 'a');
const std::string kA256 = std::string(256, 'a');
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kEacute = "\xC3\xA9";       // U+00E9, one unit, two bytes

}  // namespace

TEST(IsoNames, WhatFAT32CannotHoldRefusesTheImage) {
  struct Case {
    const char* rule;
    std::vector<std::string> names;
    std::string refused;  // empty: every name is listed
    bool joliet = false;
  };
  const Case cases[] = {
      // Length, in UTF-16 units: a character beyond the BMP takes two.
      {"255 units", {kA255}, ""},
      {"256 units", {kA256}, tooLong(kA256, 256)},
      {"folder of 255 units", {kA255 + "/"}, ""},
      {"folder of 256 units", {kA256 + "/"}, tooLong(kA256, 256)},
      {"255 units with a character beyond the BMP", {kGrin + std::string(253, 'a')}, ""},
      {"256 units in 255 characters", {kGrin + std::string(254, 'a')}, tooLong(kGrin + std::string(254, 'a'), 256)},
      {"255 two-byte characters are 255 units", {repeat(kEacute, 255)}, ""},
      {"256 two-byte characters", {repeat(kEacute, 256)}, tooLong(repeat(kEacute, 256), 256)},

      // The same name under the simple uppercase mapping.
      {"ASCII case", {"Grub.cfg", "grub.CFG"}, same("grub.CFG", "Grub.cfg")},
      {"a file and a folder", {"boot/", "BOOT"}, same("BOOT", "boot")},
      {"full-width Latin", {"\xEF\xBD\x81.txt", "\xEF\xBC\xA1.txt"}, same("\xEF\xBC\xA1.txt", "\xEF\xBD\x81.txt")},
      {"Armenian", {"\xD5\xA1\xD5\xA2", "\xD4\xB1\xD4\xB2"}, same("\xD4\xB1\xD4\xB2", "\xD5\xA1\xD5\xA2")},
      {"Georgian Mkhedruli and Mtavruli", {"\xE1\x83\x90", "\xE1\xB2\x90"}, same("\xE1\xB2\x90", "\xE1\x83\x90")},
      {"Georgian Nuskhuri and Asomtavruli", {"\xE2\xB4\x80", "\xE1\x82\xA0"}, same("\xE1\x82\xA0", "\xE2\xB4\x80")},
      {"Greek final sigma", {"\xCF\x82", "\xCF\x83"}, same("\xCF\x83", "\xCF\x82")},
      {"long s uppercases to S", {"\xC5\xBF.txt", "s.txt"}, same("s.txt", "\xC5\xBF.txt")},
      {"dotless i uppercases to I", {"\xC4\xB1.txt", "i.txt"}, same("i.txt", "\xC4\xB1.txt")},
      {"Joliet full-width", {"\xEF\xBD\x81.txt", "\xEF\xBC\xA1.txt"}, same("\xEF\xBC\xA1.txt", "\xEF\xBD\x81.txt"), true},

      // Two names where full case mapping or case folding would see one.
      {"sharp s and SS", {"stra\xC3\x9F" "e", "STRASSE", "strasse/"}, same("strasse", "STRASSE")},
      {"sharp s and capital sharp s", {"\xC3\x9F", "\xE1\xBA\x9E"}, ""},
      {"fi ligature and FI", {"\xEF\xAC\x81", "FI"}, ""},
      {"Kelvin sign and k", {"\xE2\x84\xAA", "k"}, ""},
      {"I with dot and i", {"\xC4\xB0", "i"}, ""},
      {"Deseret pair beyond the BMP", {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"}, ""},
      {"Joliet sharp s and SS", {"\xC3\x9F", "SS"}, "", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    testing_support::writeFile(dir.file("names.iso"), (c.joliet ? jolietImage(c.names) : rockRidgeImage(c.names)).str());
    auto iso = stick::openImage(dir.file("names.iso"));
    if (!c.refused.empty()) {
      EXPECT_EQ(iso ? std::string("opened") : iso.error().text(), c.refused);
      continue;
    }
    ASSERT_TRUE(iso) << iso.error().text();
    std::vector<std::string> want, got;
    for (const auto& name : c.names) {
      if (!isFolder(name)) want.push_back(name);
    }
    for (const auto& f : iso->Files) got.push_back(f.Path);
    EXPECT_EQ(got, want);
  }
}
