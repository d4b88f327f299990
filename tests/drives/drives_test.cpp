// The portable half of drive discovery: judging, filtering, sorting, sizes
// for people, finding a drive again and the JSON of the records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_backend.h"
#include "stick/drives.h"
#include "support/temp_dir.h"

namespace {

using drives_test::disk;
using drives_test::FakeBackend;
using stick::Drive;
using stick::Volume;
using testing_support::ScopedEnv;

// The unit is chosen from the exact size before rounding, so 999'999'999 stays in MB and prints as
// "1000 MB" instead of "1.0 GB". Anything below 1'000'000, negatives included, is given in plain
// bytes. MB has no decimals, GB and TB have one. Ties go to the even digit: 2.5 MB gives 2, 3.5 MB
// gives 4 and 1.25 GB gives 1.2.
TEST(HumanSize, DecimalUnitsRoundedHalfToEven) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {15'502'147'584, "15.5 GB"}, {7'998'537'728, "8.0 GB"},     {999'999, "999999 bytes"},
      {1'000'000, "1 MB"},         {999'999'999, "1000 MB"},      {1'000'000'000, "1.0 GB"},
      {999'999'999'999, "1000.0 GB"}, {1'000'000'000'000, "1.0 TB"}, {-1, "-1 bytes"},
      {0, "0 bytes"},              {1'250'000'000, "1.2 GB"},     {1'350'000'000, "1.4 GB"},
      {2'500'000, "2 MB"},         {3'500'000, "4 MB"},           {30'752'636'928, "30.8 GB"},
      {INT64_MIN, "-9223372036854775808 bytes"}, {INT64_MAX, "9223372.0 TB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(stick::HumanSize(n), want) << n;
}

// The three result fields start out wrong on purpose: a judge that left one of them alone would
// let "stale" or a leftover true through, and the tests below would fail.
Drive driveOf(std::int64_t size, std::int64_t sector = 512, std::vector<Volume> vols = {}) {
  Drive d;
  d.Size = size;
  d.SectorSize = sector;
  d.Volumes = std::move(vols);
  d.Reason = "stale";
  d.Eligible = true;
  d.WrenStick = true;
  return d;
}

// Both size limits are inclusive. The lower one is 14'000'000'000 bytes although the message
// speaks of 16 GB, and one byte less is refused while still printing as 14.0 GB. The upper one is
// 2^41 = 2'199'023'255'552 bytes. A sector size of 0 passes like 512 does.
TEST(Judge, SizeAndSectorRulesInOrder) {
  struct Case {
    std::int64_t size;
    std::int64_t sector;
    bool eligible;
    const char* reason;
  } cases[] = {
      {13'999'999'999, 512, false, "Too small: at least 16 GB is needed (this drive has 14.0 GB)"},
      {14'000'000'000, 512, true, ""},
      {15'502'147'584, 512, true, ""},
      {2'199'023'255'552, 512, true, ""},
      {2'199'023'255'553, 512, false, "Too large: drives over 2 TB are not supported"},
      {16'000'000'000, 4096, false, "Unsupported sector size 4096"},
      {16'000'000'000, 0, true, ""},
      {-5, 512, false, "Too small: at least 16 GB is needed (this drive has -5 bytes)"},
      // The size rules come before the sector rule.
      {1'000'000, 4096, false, "Too small: at least 16 GB is needed (this drive has 1 MB)"},
      {3'000'000'000'000, 4096, false, "Too large: drives over 2 TB are not supported"},
  };
  for (const auto& c : cases) {
    Drive d = driveOf(c.size, c.sector);
    stick::judge(d);
    EXPECT_EQ(d.Eligible, c.eligible) << c.size << "/" << c.sector;
    EXPECT_EQ(d.Reason, c.reason) << c.size << "/" << c.sector;
    // These drives have no volumes, so the true set by driveOf has to be cleared whether or not
    // the drive is eligible.
    EXPECT_FALSE(d.WrenStick);
  }
}

TEST(Judge, WrenStickNeedsBothLabelsWhateverTheCase) {
  const auto vol = [](std::string label) { return Volume{std::move(label), "FAT32", "", 1}; };
  // At 1 GB this drive is too small to be eligible, yet it still counts as a Wren stick: the two
  // results are independent of each other.
  Drive small = driveOf(1'000'000'000, 512, {vol("wrenboot"), vol("Wren")});
  stick::judge(small);
  EXPECT_TRUE(small.WrenStick);
  EXPECT_FALSE(small.Eligible);

  Drive bootOnly = driveOf(16'000'000'000, 512, {vol("WRENBOOT"), vol("DATA")});
  stick::judge(bootOnly);
  EXPECT_FALSE(bootOnly.WrenStick);
  EXPECT_TRUE(bootOnly.Eligible);
  // An eligible drive must end with an empty reason, so the "stale" from driveOf has to go.
  EXPECT_EQ(bootOnly.Reason, "");

  // A label that only starts like ours is not ours.
  Drive longer = driveOf(16'000'000'000, 512, {vol("WRENBOOT2"), vol("WREN ")});
  stick::judge(longer);
  EXPECT_FALSE(longer.WrenStick);
}

// Folding is by code point, one to one, so strings of different byte lengths can be equal: the
// KELVIN SIGN takes three bytes and "k" one. A mapping that turns one letter into two, or holds
// for one language alone, does not count.
TEST(EqualFold, UnicodeSimpleCaseFolding) {
  EXPECT_TRUE(stick::equalFold("WrEnBoOt", "wrenboot"));
  EXPECT_TRUE(stick::equalFold("\xE2\x84\xAA", "k"));          // KELVIN SIGN
  EXPECT_TRUE(stick::equalFold("\xC5\xBF", "S"));              // LATIN SMALL LETTER LONG S
  // Neither of these is the other's plain lower or upper case partner; they match because both
  // fold to σ.
  EXPECT_TRUE(stick::equalFold("\xCE\xA3", "\xCF\x82"));      // Σ and final ς
  EXPECT_TRUE(stick::equalFold("\xC3\x84PFEL", "\xC3\xA4pfel"));  // Ä and ä
  EXPECT_TRUE(stick::equalFold("\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"));  // Deseret, beyond U+FFFF
  EXPECT_FALSE(stick::equalFold("\xC4\xB0", "i"));             // İ folds only in Turkish
  EXPECT_FALSE(stick::equalFold("WREN", "WRE"));
  // The literal is split before the e because a hex escape takes in every hex digit that follows,
  // and \x9Fe would be one escape too large for a char.
  EXPECT_FALSE(stick::equalFold("stra\xC3\x9F" "e", "strasse"));  // ß has no simple folding to ss
  // Invalid bytes read as U+FFFD, like each other and nothing else.
  EXPECT_TRUE(stick::equalFold("\xFF", "\xFE"));
  // The replacement character is a code point of its own, so a bad byte does not match the
  // question mark often shown in its place.
  EXPECT_FALSE(stick::equalFold("\xFF", "?"));
}

TEST(Predicates, InternalBusAndAllowVirtual) {
  for (const char* bus : {"ATA", "sas", "NVMe", "PCIe", "Raid", "Sata", "Spaces", "PCI Express", "pci-express",
                          "pc\xC4\xB1" "e" /* dotless i upper-cases to I */}) {
    EXPECT_TRUE(stick::internalBus(bus)) << bus;
  }
  // Names are compared whole and untrimmed: " SATA" with its leading space and the bare "PCI" are
  // not taken as internal, and neither is an empty or unknown bus.
  for (const char* bus : {"USB", "SD", "SCSI", "Unknown", "File Backed Virtual", "", " SATA", "PCI"}) {
    EXPECT_FALSE(stick::internalBus(bus)) << bus;
  }
  // The value has to be exactly "1"; it is not read as a number or a boolean, so "01", " 1" and
  // "true" all leave virtual disks off.
  const std::pair<const char*, bool> env[] = {{"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"", false}};
  for (const auto& [value, want] : env) {
    ScopedEnv e("WREN_USB_ALLOW_VHD", std::string(value));
    EXPECT_EQ(stick::allowVirtual(), want) << value;
  }
  ScopedEnv unset("WREN_USB_ALLOW_VHD", nullptr);
  EXPECT_FALSE(stick::allowVirtual());
}

// ListDrives, listDrives and lookupDrive reach the fake through the scoped backend, so a test sets
// fake.answer first and then calls them. The member order matters: scoped refers to fake, and
// being declared after it is destroyed before it. noVhd keeps a setting in the developer's own
// environment from changing the results.
class Listing : public ::testing::Test {
 protected:
  FakeBackend fake;
  stick::ScopedBackend scoped{fake};
  ScopedEnv noVhd{"WREN_USB_ALLOW_VHD", nullptr};

  std::vector<std::string> ids(bool showAll) {
    auto list = stick::ListDrives(showAll);
    // This is EXPECT because ASSERT returns without a value and would not compile in a function
    // that returns a vector. The error text is streamed on failure alone, so error() is not called
    // on a list that holds a value.
    EXPECT_TRUE(list.has_value()) << list.error().text();
    std::vector<std::string> out;
    if (list) {
      for (const auto& d : *list) out.push_back(d.ID);
    }
    return out;
  }
};

TEST_F(Listing, RecordsFromListedDisks) {
  fake.answer = std::vector{disk(7, 16'000'000'000, "usb", {Volume{"PHOTOS", "FAT32", "E:\\", 15'000'000'000}}, 0)};
  auto list = stick::listDrives();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const Drive& d = list->front();
  EXPECT_EQ(d.ID, "7");
  EXPECT_EQ(d.Device, "dev7");
  // The backend's name for this disk is "  Flash Disk 7 ", so the surrounding spaces are trimmed
  // on the way into the record. The bus keeps its lower case and the sector size its 0.
  EXPECT_EQ(d.Name, "Flash Disk 7");
  EXPECT_EQ(d.Size, 16'000'000'000);
  EXPECT_EQ(d.Bus, "usb");
  EXPECT_EQ(d.Serial, "SN7");
  EXPECT_TRUE(d.Removable);
  EXPECT_EQ(d.SectorSize, 0);
  EXPECT_EQ(d.Volumes, (std::vector<Volume>{{"PHOTOS", "FAT32", "E:\\", 15'000'000'000}}));
  // Not judged: listDrives gives the raw record.
  EXPECT_FALSE(d.Eligible);
  EXPECT_FALSE(d.WrenStick);
  EXPECT_EQ(d.Reason, "");
}

TEST_F(Listing, FiltersByBusAndSizeUnlessShowAll) {
  fake.answer = std::vector{
      disk(1, 300'000'000'001, "USB"),  // too big to be a stick: only with show-all
      disk(2, 300'000'000'000, "USB"),  // exactly the limit stays
      disk(3, 16'000'000'000, "usb"),   // the bus in any case
      disk(4, 16'000'000'000, "Sata"),  // built in: never
      disk(5, 16'000'000'000, "NVMe"),
      disk(6, 16'000'000'000, "SD"),    // not USB: only with show-all
      disk(8, 1'000'000, "USB"),        // too small, still listed with its reason
  };
  // Without show-all a drive needs the USB bus and at most 300'000'000'000 bytes. Being ineligible
  // does not hide it: 8 stays, so that its reason can be shown.
  EXPECT_EQ(ids(false), (std::vector<std::string>{"2", "3", "8"}));
  // Show-all lifts the size limit and the USB rule but not the one on internal buses, so 4 and 5
  // stay out.
  EXPECT_EQ(ids(true), (std::vector<std::string>{"1", "2", "3", "6", "8"}));

  // The list is sorted by ID, so front() is disk 1 and back() is disk 8. Both have been judged, by
  // limits separate from the 300 GB one that filters the list.
  auto all = stick::ListDrives(true);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->front().Eligible);  // 300 GB and a byte is under 2 TB
  EXPECT_EQ(all->back().Reason, "Too small: at least 16 GB is needed (this drive has 1 MB)");
}

// IDs compare as strings, which puts "10" before "2". The twins share ID 5 and differ in size, so
// the sizes show that equal IDs keep the backend's order, 16 GB before 17 GB.
TEST_F(Listing, SortsIdsAsTextAndKeepsTies) {
  auto a = disk(2, 16'000'000'000);
  auto b = disk(10, 16'000'000'000);
  auto c = disk(1, 16'000'000'000);
  auto twinA = disk(5, 16'000'000'000);
  auto twinB = disk(5, 17'000'000'000);
  fake.answer = std::vector{a, b, twinA, c, twinB};
  auto list = stick::ListDrives(false);
  ASSERT_TRUE(list);
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& d : *list) got.emplace_back(d.ID, d.Size);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                     {"1", 16'000'000'000}, {"10", 16'000'000'000}, {"2", 16'000'000'000},
                     {"5", 16'000'000'000}, {"5", 17'000'000'000}}));
}

TEST_F(Listing, VirtualDisksOnlyWithExactlyOne) {
  fake.answer = std::vector{disk(4, 16'000'000'000, "File Backed Virtual"), disk(9, 16'000'000'000, "file backed virtual")};
  // Disk 4 has the exact virtual bus name and is hidden even with show-all. Disk 9 is not
  // recognised as virtual, so it passes as a drive on some other bus.
  EXPECT_EQ(ids(true), (std::vector<std::string>{"9"}));  // the comparison is case-sensitive
  for (const char* value : {"true", "01", " 1"}) {
    ScopedEnv e("WREN_USB_ALLOW_VHD", std::string(value));
    // Disk 9 is missing here too, because without show-all its bus would have to be USB.
    EXPECT_EQ(ids(false), std::vector<std::string>{}) << value;
  }
  // Once allowed, disk 4 is reported with the bus "USB", which is what gets it through the
  // ordinary filter without show-all.
  ScopedEnv e("WREN_USB_ALLOW_VHD", std::string("1"));
  auto list = stick::ListDrives(false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, "4");
  EXPECT_EQ(list->front().Bus, "USB");
  EXPECT_TRUE(list->front().Eligible);
}

TEST_F(Listing, EmptyListAndErrors) {
  // The fake's default answer is a successful empty list, so finding no drives is a value and not
  // an error.
  auto none = stick::ListDrives(true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  fake.answer = std::unexpected(base::Error("boom"));
  auto failed = stick::ListDrives(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "listing drives: boom");
  // Each call lists afresh.
  EXPECT_EQ(fake.calls, 2);
}

TEST_F(Listing, LookupDriveByExactId) {
  // Neither disk would come through ListDrives(false) as it is here: 12 is on an internal bus, and
  // 3, with its 5 bytes, would have been given a reason.
  fake.answer = std::vector{disk(3, 5), disk(12, 16'000'000'000, "SATA")};
  auto found = stick::lookupDrive("12");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Bus, "SATA");  // not filtered
  auto small = stick::lookupDrive("3");
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->Eligible);  // not judged
  EXPECT_EQ(small->Reason, "");
  // The ID is matched as text: "03" and "+3" find nothing, although diskNumber reads both as 3.
  for (const char* id : {"03", "+3", "4", ""}) {
    auto missing = stick::lookupDrive(id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().text(), "the selected drive is no longer connected");
  }
  // A listing that fails keeps its own message, so it cannot be mistaken for a drive that has been
  // unplugged.
  fake.answer = std::unexpected(base::Error("x (exit status 1)"));
  auto failed = stick::lookupDrive("3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "listing drives: x (exit status 1)");
}

TEST(SameDrive, NameSizeAndSerialExactly) {
  Drive was;
  was.ID = "3";
  was.Name = "Generic Flash Disk";
  was.Size = 30'752'636'928;
  was.Serial = "AA01";
  was.Volumes = {Volume{"OLD", "FAT32", "E:\\", 1}};
  was.Eligible = true;

  // Volumes, eligibility and bus may all differ, since formatting a stick changes what is on it
  // but not which stick it is.
  Drive reformatted = was;
  reformatted.Volumes = {Volume{"NEW", "exFAT", "", 2}};
  reformatted.Eligible = false;
  reformatted.Bus = "SD";
  EXPECT_TRUE(stick::sameDrive(was, reformatted));

  Drive smaller = was;
  smaller.Size = 7'998'537'728;
  auto r = stick::sameDrive(was, smaller);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the selected drive changed (was Generic Flash Disk 30.8 GB, now Generic Flash Disk 8.0 GB); please choose "
            "it again");

  // Serial and name are compared byte for byte, unlike volume labels, where case does not matter.
  Drive serialCase = was;
  serialCase.Serial = "aa01";
  EXPECT_FALSE(stick::sameDrive(was, serialCase));
  Drive renamed = was;
  renamed.Name = "Generic Flash disk";
  EXPECT_FALSE(stick::sameDrive(was, renamed));
}

// The whole ID must parse as a signed 64-bit number, and the result must not be below zero. One
// sign and leading zeros are accepted, and "-0" is 0. INT64_MAX is the largest value; one more
// overflows and is refused.
TEST(DiskNumber, SignedDecimalThatIsNotNegative) {
  const std::pair<const char*, std::int64_t> good[] = {
      {"3", 3}, {"+3", 3}, {"003", 3}, {"0", 0}, {"-0", 0}, {"9223372036854775807", INT64_MAX}};
  for (const auto& [id, want] : good) {
    Drive d;
    d.ID = id;
    auto n = stick::diskNumber(d);
    ASSERT_TRUE(n) << id;
    EXPECT_EQ(*n, want) << id;
  }
  // The message quotes the ID with escapes, so a newline shows as a backslash and an n, and quotes
  // and backslashes in the ID cannot be confused with the message's own.
  const std::pair<const char*, const char*> bad[] = {
      {"-1", "invalid disk number \"-1\""},
      {"3 ", "invalid disk number \"3 \""},
      {"x", "invalid disk number \"x\""},
      {"", "invalid disk number \"\""},
      {"+", "invalid disk number \"+\""},
      {"+-3", "invalid disk number \"+-3\""},
      {"9223372036854775808", "invalid disk number \"9223372036854775808\""},
      {"-9223372036854775808", "invalid disk number \"-9223372036854775808\""},
      {"1\n", "invalid disk number \"1\\n\""},
      {"a\"b\\", "invalid disk number \"a\\\"b\\\\\""},
  };
  for (const auto& [id, want] : bad) {
    Drive d;
    d.ID = id;
    auto n = stick::diskNumber(d);
    ASSERT_FALSE(n) << id;
    EXPECT_EQ(n.error().text(), want);
  }
}

TEST(DriveJson, EveryKeyInOrderAndBack) {
  Drive d;
  d.ID = "3";
  d.Device = "\\\\.\\PhysicalDrive3";
  d.Name = "Flash \"Disk\" <b>";
  d.Size = 30'752'636'928;
  d.Bus = "USB";
  d.Removable = true;
  d.Volumes = {Volume{"WRENBOOT", "FAT32", "E:\\", 1'073'741'824}};
  d.Reason = "";
  // The text is compared whole because key order counts: a plain nlohmann::json object sorts its
  // keys, which would put "bus" first. Zero, false and empty fields are written out, and < and >
  // stay unescaped.
  EXPECT_EQ(stick::driveToJsonText(d),
            R"({"id":"3","device":"\\\\.\\PhysicalDrive3","name":"Flash \"Disk\" <b>","size":30752636928,"bus":"USB",)"
            R"("serial":"","removable":true,"sectorSize":0,"volumes":[{"label":"WRENBOOT","fs":"FAT32","mount":"E:\\",)"
            R"("size":1073741824}],"wrenStick":false,"eligible":false,"reason":""})");
  auto back = stick::driveFromJsonText(stick::driveToJsonText(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);

  Drive empty;
  EXPECT_EQ(nlohmann::json(empty).size(), 12u);  // a zero record still carries every key
  // No volumes is written as an empty array, not null, although null is accepted when reading.
  EXPECT_EQ(nlohmann::json(empty)["volumes"], nlohmann::json::array());
}

TEST(DriveJson, ReadingBackIsStrictAboutTypes) {
  // Missing keys leave their fields at the default, a null "volumes" reads as empty and an unknown
  // key is ignored. Strictness applies to the type of a value that is present.
  auto partial = stick::driveFromJsonText(R"({"id":"4","size":5,"volumes":null,"extra":1})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->ID, "4");
  EXPECT_EQ(partial->Size, 5);
  EXPECT_TRUE(partial->Volumes.empty());

  // Nothing is converted: "5" is no integer and 1 is no boolean. 9223372036854775808 is INT64_MAX
  // plus one, an integer that does not fit, so it gets a range error instead of a type error. A
  // fault inside a volume names the inner key.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"id":4})", "the value of \"id\" is an integer, not a string"},
      {R"({"size":"5"})", "the value of \"size\" is a string, not an integer"},
      {R"({"size":1.5})", "the value of \"size\" is a number with a fraction, not an integer"},
      {R"({"size":9223372036854775808})", "the value of \"size\" is out of range"},
      {R"({"eligible":1})", "the value of \"eligible\" is an integer, not a boolean"},
      {R"({"volumes":[{"label":3}]})", "the value of \"label\" is an integer, not a string"},
      {R"([])", "a drive is an array, not an object"},
  };
  for (const auto& [text, want] : bad) {
    auto r = stick::driveFromJsonText(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), want);
  }
  // Through nlohmann's own interface the same check throws its type error.
  EXPECT_THROW(nlohmann::json::parse(R"({"id":4})").get<Drive>(), nlohmann::json::type_error);
}

}  // namespace
