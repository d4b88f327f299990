// The Windows listing through the fake powershell.exe: the exact script
// goes out, answers shaped like Windows' come back.
#include <gtest/gtest.h>

#include "stick/drives.h"
#include "stick/windows/backend.h"
#include "support/fake_powershell.h"

namespace {

using stick::Volume;
using testing_support::FakeAnswer;
using testing_support::FakePowerShell;
using testing_support::ScopedEnv;

// The listing script as Windows must receive it, line by line.
const std::string kScript =
    "\n"
    "$list = @(Get-Disk | Where-Object { -not $_.IsBoot -and -not $_.IsSystem } | ForEach-Object {\n"
    "  $d = $_\n"
    "  $vols = @(Get-Partition -DiskNumber $d.Number -ErrorAction SilentlyContinue | ForEach-Object {\n"
    "    $p = $_\n"
    "    $v = $p | Get-Volume -ErrorAction SilentlyContinue\n"
    "    $letter = ''\n"
    "    if ([int][char]$p.DriveLetter -ne 0) { $letter = \"$($p.DriveLetter):\\\" }\n"
    "    [pscustomobject]@{ label = [string]$v.FileSystemLabel; fs = [string]$v.FileSystem; mount = $letter; size = "
    "[int64]$p.Size }\n"
    "  })\n"
    "  [pscustomobject]@{ number = [int]$d.Number; name = [string]$d.FriendlyName; size = [int64]$d.Size; bus = "
    "[string]$d.BusType;\n"
    "    serial = ([string]$d.SerialNumber).Trim(); sector = [int]$d.LogicalSectorSize; volumes = $vols }\n"
    "})\n"
    "ConvertTo-Json -InputObject $list -Depth 4 -Compress\n";

// Fixture that puts the Windows backend behind stick's listing functions and a fake PowerShell
// behind that backend. Member order matters: scoped refers to windows, and members are destroyed
// in reverse, so the backend outlives its registration. noVhd clears the variable, so the
// environment of whoever runs the tests cannot decide whether virtual disks are listed.
class WindowsListing : public ::testing::Test {
 protected:
  FakePowerShell ps;
  stick::WindowsBackend windows;
  stick::ScopedBackend scoped{windows};
  ScopedEnv noVhd{"WREN_USB_ALLOW_VHD", nullptr};

  // Queues one answer tied to the exact listing script. It carries no call number, so it serves
  // repeated calls: two tests below run two listings on a single answer.
  void answer(std::string out, std::string err = "", int code = 0) {
    ps.add(FakeAnswer{.out = std::move(out), .err = std::move(err), .code = code, .expect = kScript});
  }
};

TEST_F(WindowsListing, ExactScriptAndOneDisk) {
  // The backend's script and the copy above must agree byte for byte; a change to one needs the
  // same change in the other.
  EXPECT_EQ(stick::kListDrivesScript, kScript);
  answer(
      "\xEF\xBB\xBF"  // a byte-order mark, as a UTF-8 console may write
      R"([{"number":1,"name":"  SanDisk Cruzer Blade ","size":15502147584,"bus":"USB","serial":"4C530001230512113344",)"
      R"("sector":512,"volumes":[{"label":"WRENBOOT","fs":"FAT32","mount":"E:\\","size":1073741824},)"
      R"({"label":"WREN","fs":"exFAT","mount":"","size":14427357184}]}])"
      "\r\n");
  auto list = stick::ListDrives(false);
  ASSERT_TRUE(list) << list.error().text();
  // Checked first because script(1), counted from one, needs a recorded call.
  ASSERT_EQ(ps.calls(), 1);
  EXPECT_EQ(ps.script(1), kScript);
  ASSERT_EQ(list->size(), 1u);
  const auto& d = list->front();
  // The disk number 1 from the JSON gives both the ID, as text, and the end of the device path.
  EXPECT_EQ(d.ID, "1");
  EXPECT_EQ(d.Device, "\\\\.\\PhysicalDrive1");
  // The blanks around the name in the answer are gone.
  EXPECT_EQ(d.Name, "SanDisk Cruzer Blade");
  EXPECT_EQ(d.Size, 15'502'147'584);
  EXPECT_EQ(d.Serial, "4C530001230512113344");
  EXPECT_EQ(d.SectorSize, 512);
  // The raw string's doubled backslash is JSON escaping, so the mount arrives as a single
  // backslash after E:. A partition without a letter stays in the list with an empty mount.
  EXPECT_EQ(d.Volumes, (std::vector<Volume>{{"WRENBOOT", "FAT32", "E:\\", 1'073'741'824},
                                            {"WREN", "exFAT", "", 14'427'357'184}}));
  EXPECT_TRUE(d.WrenStick);
  EXPECT_TRUE(d.Eligible);
}

TEST_F(WindowsListing, ZeroDisks) {
  // An empty array is a good answer meaning no disks, while empty output is an error, as
  // UnreadableOutputIsAnError shows.
  answer("[]\r\n");
  auto list = stick::ListDrives(true);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
}

TEST_F(WindowsListing, SeveralDisksWithMissingAndUnknownKeys) {
  // Disk 2 lacks size, serial, sector and volumes and has a key nobody reads; neither may fail the
  // listing.
  answer(
      R"([{"number":10,"name":"Generic Flash Disk","size":30752636928,"bus":"USB","serial":"","sector":512,"volumes":[]},)"
      R"({"number":0,"name":"Samsung SSD 970","size":500107862016,"bus":"NVMe","serial":"S4EW","sector":512,"volumes":[]},)"
      R"({"number":3,"name":"Msft Virtual Disk","size":17179869184,"bus":"File Backed Virtual","serial":"","sector":512,)"
      R"("volumes":[{"label":"","fs":"","mount":"","size":17178820608}]},)"
      R"({"number":2,"name":"Card Reader","bus":"USB","extra":{"a":1}}])");
  auto listed = stick::listDrives();
  ASSERT_TRUE(listed) << listed.error().text();
  // Script order; the virtual disk left out; the missing keys are zero.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].ID, "10");
  EXPECT_EQ((*listed)[1].Bus, "NVMe");
  EXPECT_EQ((*listed)[2].ID, "2");
  EXPECT_EQ((*listed)[2].Size, 0);
  EXPECT_EQ((*listed)[2].SectorSize, 0);
  EXPECT_TRUE((*listed)[2].Volumes.empty());

  // Overrides the fixture's cleared variable until the test body ends. The virtual disk 3 now
  // appears with its bus given as USB, and the NVMe disk drops out because false asks for less
  // than listDrives returns.
  ScopedEnv vhd("WREN_USB_ALLOW_VHD", std::string("1"));
  auto offered = stick::ListDrives(false);
  ASSERT_TRUE(offered) << offered.error().text();
  std::vector<std::string> ids;
  for (const auto& d : *offered) ids.push_back(d.ID + ":" + d.Bus + ":" + d.Device);
  // The expected order 10, 2, 3 is that of the IDs compared as text, neither the script's 10, 3, 2
  // nor the numeric one.
  EXPECT_EQ(ids, (std::vector<std::string>{"10:USB:\\\\.\\PhysicalDrive10", "2:USB:\\\\.\\PhysicalDrive2",
                                           "3:USB:\\\\.\\PhysicalDrive3"}));
  // Each listing runs the script again; no earlier result is reused.
  EXPECT_EQ(ps.calls(), 2);
}

TEST_F(WindowsListing, UnreadableOutputIsAnError) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "listing drives: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
           "input; expected '[', '{', or a literal"},
      {"  \r\n", "listing drives: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
                 "of input; expected '[', '{', or a literal"},
      {R"({"number":1,"name":"Flash"})", "listing drives: the output is an object, not a JSON array"},
      {R"([{"number":"1"}])", "listing drives: the value of \"number\" is a string, not an integer"},
      {R"([null])", "listing drives: a disk is null, not an object"},
      {R"([{"number":1,"volumes":{"label":"x"}}])", "listing drives: the value of \"volumes\" is an object, not an array"},
  };
  int n = 0;
  for (const auto& [out, want] : cases) {
    // All six answers expect the same script, so the call number, counted from 1, pairs each with
    // its own round.
    ps.add(FakeAnswer{.out = out, .call = ++n, .expect = kScript});
    auto list = stick::ListDrives(false);
    ASSERT_FALSE(list) << out;
    EXPECT_EQ(list.error().text(), want);
  }
}

TEST_F(WindowsListing, FailingScript) {
  // The output alone would parse as no disks; the exit status must win over it.
  answer("[]", "Get-Disk : Access denied\r\nAt line:2 char:11\r\n", 1);
  auto list = stick::ListDrives(false);
  ASSERT_FALSE(list);
  // Just the first line of the error output is kept, without its line ending, followed by the exit
  // status.
  EXPECT_EQ(list.error().text(), "listing drives: Get-Disk : Access denied (exit status 1)");
  // A lookup passes the listing's error on, so a failed script is not mistaken for an unplugged
  // drive.
  auto lookup = stick::lookupDrive("1");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().text(), "listing drives: Get-Disk : Access denied (exit status 1)");
}

// Needs no fixture: the number is expected back though no disk 12 has been set up anywhere.
TEST(WindowsBackend, DeviceIdFromPath) {
  stick::WindowsBackend windows;
  auto id = windows.deviceID("\\\\.\\PhysicalDrive12");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "12");
  // No digits, a letter after the digits, and another system's path: none may yield an ID.
  for (const char* bad : {"\\\\.\\PhysicalDrive", "\\\\.\\PhysicalDrive1x", "/dev/sdb"}) {
    auto r = windows.deviceID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "the selected drive is no longer connected");
  }
}

}  // namespace
