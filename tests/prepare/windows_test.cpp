// The Windows backend's preparation side through a fake powershell.exe and a
// fake diskpart.exe that check the exact texts and arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "stick/windows/backend.h"
#include "support/fake_diskpart.h"
#include "support/fake_powershell.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeAnswer;
using testing_support::FakeDiskpart;
using testing_support::FakePowerShell;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The texts Windows is given, written out here on their own.
const std::string kDiskpart3 =
    "select disk 3\r\n"
    "attributes disk clear readonly noerr\r\n"
    "online disk noerr\r\n"
    "clean\r\n"
    "create partition primary size=4096 align=1024 id=0c\r\n"
    "format fs=fat32 quick label=WRENBOOT\r\n"
    "active\r\n"
    "assign\r\n"
    "create partition primary align=1024 id=07\r\n"
    "format fs=exfat quick label=WREN\r\n"
    "assign\r\n"
    "exit\r\n";

// The exact locate script for disk 3. It polls up to 40 times with 500 ms between tries, so about
// 20 seconds of sleeping before it throws. WRENBOOT must also be FAT32, while WREN is matched by
// label alone, and a later match replaces an earlier one. A partition without a letter has
// DriveLetter 0 and is given one; both are then fetched again, because the objects already held do
// not show a newly assigned letter.
const std::string kLetters3 = R"(
$n = 3
for ($i = 0; $i -lt 40; $i++) {
  $boot = $null; $data = $null
  foreach ($p in @(Get-Partition -DiskNumber $n)) {
    $v = $p | Get-Volume -ErrorAction SilentlyContinue
    if (-not $v) { continue }
    if ($v.FileSystemLabel -eq 'WRENBOOT' -and $v.FileSystem -eq 'FAT32') { $boot = $p }
    elseif ($v.FileSystemLabel -eq 'WREN') { $data = $p }
  }
  if ($boot -and $data) {
    foreach ($p in @($boot, $data)) {
      if ([int][char]$p.DriveLetter -eq 0) {
        Add-PartitionAccessPath -DiskNumber $n -PartitionNumber $p.PartitionNumber -AssignDriveLetter
      }
    }
    $boot = Get-Partition -DiskNumber $n -PartitionNumber $boot.PartitionNumber
    $data = Get-Partition -DiskNumber $n -PartitionNumber $data.PartitionNumber
    if ([int][char]$boot.DriveLetter -ne 0 -and [int][char]$data.DriveLetter -ne 0) {
      ConvertTo-Json -Compress @{ boot = "$($boot.DriveLetter):\"; data = "$($data.DriveLetter):\"; offset = [int64]$boot.Offset; number = [int]$boot.PartitionNumber }
      exit 0
    }
  }
  Start-Sleep -Milliseconds 500
}
throw 'The WRENBOOT and WREN partitions did not get drive letters'
)";

// The flush covers just the partitions that have a drive letter, since Write-VolumeCache is
// addressed by letter here. The device ID comes last, so it is the final line of the output, which
// is where finish has to look for it.
const std::string kFinish3 = R"(
$n = 3
foreach ($p in @(Get-Partition -DiskNumber $n | Where-Object { [int][char]$_.DriveLetter -ne 0 })) {
  Write-VolumeCache -DriveLetter $p.DriveLetter
}
(Get-CimInstance Win32_DiskDrive -Filter "Index=$n").PNPDeviceID)";

const std::string kGoodReply = "{\"number\":1,\"offset\":1048576,\"data\":\"F:\\\\\",\"boot\":\"E:\\\\\"}\r\n";

// The ID is passed on unchecked, so tests can hand the backend malformed disk numbers such as "3 "
// or "-1".
stick::Drive disk(std::string id) {
  stick::Drive d;
  d.ID = std::move(id);
  d.Name = "Flash Disk";
  return d;
}

// Script files of diskpart land in a temporary folder of the test's own.
// The variable that names the system's temporary folder.
#if defined(_WIN32)
constexpr const char* kTempVariable = "TMP";
#else
constexpr const char* kTempVariable = "TMPDIR";
#endif

// Tests queue answers on ps, call the backend with ctx and logf, and then check the result, the
// logged lines and the scripts left behind. Those that eject build their own backend around fake
// device operations instead of using the member.
class WindowsPrepare : public ::testing::Test {
 protected:
  // Looks at the top level of tmp and picks names by their prefix, so other files there do not
  // disturb the check. An empty result means that every script was removed.
  std::vector<std::string> leftScripts() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp)) {
      if (e.path().filename().string().starts_with("wren-diskpart-")) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Returns its argument so that the folder can be created inside a member initializer, before
  // tmpdir points the environment at it.
  static std::string makeDir(const std::string& d) {
    fs::create_directories(d);
    return d;
  }

  // The order of these members matters: tmp is a folder inside dir, and tmpdir needs tmp to be
  // set. Destruction runs the other way, so dir outlives everything that refers to it.
  TempDir dir;
  FakePowerShell ps;
  std::string tmp = makeDir(dir.file("tmp"));
  ScopedEnv tmpdir{kTempVariable, tmp};
  std::vector<std::string> lines;
  stick::Logf logf{[this](const std::string& l) { lines.push_back(l); }};
  stick::WindowsBackend backend;
  stick::Ctx ctx = base::Context::background();
};

TEST_F(WindowsPrepare, PartitionRunsDiskpartThenFindsTheLetters) {
  FakeDiskpart diskpart(ps);
  diskpart.expect(kDiskpart3);
  // A leading "!" sends a line to standard error. Of all this output, just the last line that is
  // not blank is expected in the log.
  diskpart.answer({"", "Microsoft DiskPart version 10.0.19041.3636", "!a line on standard error",
                   "DiskPart successfully assigned the drive letter or mount point.", "",
                   "Leaving DiskPart...", ""});
  ps.add(FakeAnswer{.out = kGoodReply, .expect = kLetters3});

  auto m = backend.partition(ctx, logf, disk("3"));
  ASSERT_TRUE(m) << m.error().text();
  // Boot comes first and data second, although the reply names data first: members are taken by
  // name, not by position.
  EXPECT_EQ(*m, (stick::mounts{"E:\\", "F:\\"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"diskpart: Leaving DiskPart..."}));

  // Twelve lines, each ending in CR LF.
  const std::string script = diskpart.script();
  EXPECT_EQ(script, kDiskpart3);
  EXPECT_EQ(std::ranges::count(script, '\n'), 12);
  EXPECT_EQ(std::ranges::count(script, '\r'), 12);
#if defined(_WIN32)
  // While diskpart ran, another process could neither open the script for
  // writing or deleting nor rename it (ERROR_SHARING_VIOLATION).
  EXPECT_EQ(diskpart.held(), "write 32\ndelete 32\nrename 32\n");
#endif

  const auto args = diskpart.args();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "/s");
  const fs::path file(args[1]);
  EXPECT_EQ(file.parent_path(), fs::path(tmp));
  const std::string name = file.filename().string();
  EXPECT_TRUE(name.starts_with("wren-diskpart-") && name.ends_with(".txt")) << name;
  EXPECT_EQ(leftScripts(), std::vector<std::string>{});
  // The diskpart run does not count as a PowerShell call; the one call is the search for the
  // letters.
  EXPECT_EQ(ps.calls(), 1);
}

TEST_F(WindowsPrepare, PartitionFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> reply;  // diskpart's output; nullopt-like empty with noDiskpart
    int code;
    bool noDiskpart;
    std::string id;
    std::string error;
  };
  // In the first case six lines are not blank, one to six. The last four are kept, trimmed and
  // joined with spaces, so "  three  " from standard error becomes "three". With no output, or no
  // diskpart to start, the message ends after the colon and its space.
  const Case cases[] = {
      {"non-zero exit: the last four lines, from both streams in order",
       {"one", "", "two", "!  three  ", "", "four", "!five", "", "   ", "six", ""}, 1, false, "3",
       "diskpart could not prepare disk 3: three four five six"},
      {"no output at all", {}, 2, false, "3", "diskpart could not prepare disk 3: "},
      {"diskpart is not there", {}, 0, true, "3", "diskpart could not prepare disk 3: "},
      {"an ID that is no disk number", {"never"}, 0, false, "3 ", "invalid disk number \"3 \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so each case starts without the previous fake. It stays empty for
    // the case in which diskpart is missing.
    std::optional<FakeDiskpart> diskpart;
    if (!c.noDiskpart) {
      diskpart.emplace(ps);
      diskpart->answer(c.reply, c.code);
    }
    lines.clear();
    auto m = backend.partition(ctx, logf, disk(c.id));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.error);
    EXPECT_TRUE(lines.empty());
    // A failed diskpart must end the preparation: the search for letters is not started on a disk
    // in an unknown state.
    EXPECT_EQ(ps.calls(), 0);
    EXPECT_EQ(leftScripts(), std::vector<std::string>{});
    // True for the malformed ID alone, which has to be refused before diskpart is started.
    if (diskpart && c.id != "3") {
      EXPECT_EQ(diskpart->calls(), 0);
    }
  }
}

TEST_F(WindowsPrepare, PartitionWithoutATemporaryFolder) {
  FakeDiskpart diskpart(ps);
  // Overrides the fixture's setting until the test ends. The folder is never created, so the
  // script cannot be written and diskpart must not run.
  const ScopedEnv gone(kTempVariable, dir.file("no-such-folder"));
  auto m = backend.partition(ctx, logf, disk("3"));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().text().find("no-such-folder"), std::string::npos) << m.error().text();
  EXPECT_EQ(diskpart.calls(), 0);
}

TEST_F(WindowsPrepare, LettersScriptAfterDiskpartFails) {
  // The script file is removed when the step after diskpart fails too.
  FakeDiskpart diskpart(ps);
  diskpart.answer({"Leaving DiskPart..."});
  // Just the first line of standard error reaches the message, followed by the exit status; the
  // "At line:27" position is dropped.
  ps.add(FakeAnswer{.err = "The WRENBOOT and WREN partitions did not get drive letters\r\nAt line:27\r\n", .code = 1});
  auto m = backend.partition(ctx, logf, disk("3"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "The WRENBOOT and WREN partitions did not get drive letters (exit status 1)");
  EXPECT_EQ(leftScripts(), std::vector<std::string>{});
}

TEST_F(WindowsPrepare, LocateReadsTheReplyAndChecksTheLayout) {
  struct Case {
    std::string reply;
    std::string error;  // empty: E:\ and F:\ .
  };
  // Member names match in any case and unknown members are ignored. A missing offset or number
  // counts as 0 and fails the layout check, whereas one of the wrong type is an error of its own.
  // The offset 4296015872 is 4097 MiB, where the partition after a 4096 MiB one starting at 1 MiB
  // begins; it does not fit in 32 bits.
  const Case cases[] = {
      {kGoodReply, ""},
      {"  {\"BOOT\":\"E:\\\\\",\"Data\":\"F:\\\\\",\"OffSet\":1048576,\"NUMBER\":1,\"extra\":[1,{}]}  \r\n", ""},
      {"{\"boot\":\"E:\\\\\",\"data\":\"F:\\\\\",\"offset\":2097152,\"number\":1}",
       "unexpected layout: WRENBOOT is partition 1 at offset 2097152"},
      {"{\"boot\":\"E:\\\\\",\"data\":\"F:\\\\\",\"offset\":4296015872,\"number\":2}",
       "unexpected layout: WRENBOOT is partition 2 at offset 4296015872"},
      {"{\"boot\":\"E:\\\\\",\"data\":\"F:\\\\\"}", "unexpected layout: WRENBOOT is partition 0 at offset 0"},
      {"", "finding the stick's partitions: the reply is not JSON"},
      {"WARNING: something\r\n" + kGoodReply, "finding the stick's partitions: the reply is not JSON"},
      {"[" + kGoodReply + "]", "finding the stick's partitions: the reply is not a JSON object"},
      {"{\"boot\":\"E:\\\\\",\"data\":\"F:\\\\\",\"offset\":\"1048576\",\"number\":1}",
       "finding the stick's partitions: member offset is not a whole number"},
      {"{\"boot\":\"E:\\\\\",\"data\":\"F:\\\\\",\"offset\":1048576.5,\"number\":1}",
       "finding the stick's partitions: member offset is not a whole number"},
      {"{\"boot\":5,\"data\":\"F:\\\\\",\"offset\":1048576,\"number\":1}",
       "finding the stick's partitions: member boot is not a text"},
      {"{\"data\":\"F:\\\\\",\"offset\":1048576,\"number\":1}",
       "finding the stick's partitions: the reply lacks the boot or the data partition's root"},
  };
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The fake is shared by all cases, so each reply is tied to the number of the call that should
    // receive it.
    ps.add(FakeAnswer{.out = c.reply, .call = ++call, .expect = kLetters3});
    auto m = backend.locate(ctx, logf, disk("3"));
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(*m, (stick::mounts{"E:\\", "F:\\"}));
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), c.error);
    }
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(ps.calls(), call);

  // An empty ID is refused before PowerShell starts, so the call count stays as it was.
  auto bad = backend.locate(ctx, logf, disk(""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid disk number \"\"");
  EXPECT_EQ(ps.calls(), call);
}

TEST_F(WindowsPrepare, FlushWritesOutBothLetters) {
  EXPECT_EQ(stick::flushScript({"E:\\", "F:\\"}), "Write-VolumeCache -DriveLetter 'E','F'");
  // The letter keeps its case, and whatever follows the colon is dropped.
  EXPECT_EQ(stick::flushScript({"e:", "Z:\\sub"}), "Write-VolumeCache -DriveLetter 'e','Z'");
  // Only a drive letter gets between the quotes.
  EXPECT_EQ(stick::flushScript({"E';Remove-Item C:\\ -Recurse;'", "\\\\server\\share\\"}),
            "Write-VolumeCache -DriveLetter '',''");

  ps.add(FakeAnswer{.call = 1, .expect = "Write-VolumeCache -DriveLetter 'E','F'"});
  ps.add(FakeAnswer{.err = "No MSFT_Volume objects found with property 'DriveLetter' equal to 'G'.\r\nmore", .code = 1,
                    .call = 2});
  EXPECT_TRUE(backend.flush(ctx, {"E:\\", "F:\\"}));
  auto r = backend.flush(ctx, {"G:\\", "F:\\"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "flushing the stick: No MSFT_Volume objects found with property 'DriveLetter' equal to 'G'. (exit status 1)");
}

// Device operations that accept every request and record the located path.
struct AcceptingOps : stick::DeviceOps {
  std::u16string located;
  int requests = 0;
  stick::ConfigRet locate(stick::DevInst& n, const std::u16string& p) override {
    located = p;
    n = 1;
    return 0;
  }
  // A code other than 0 means failure, so the device appears to have no parent.
  stick::ConfigRet parent(stick::DevInst&, stick::DevInst) override { return 0x1; }
  // Returns 0 even when refusing; the refusal shows in veto alone, so a caller that checks just
  // the return value would take it for success.
  stick::ConfigRet requestEject(stick::DevInst, std::uint32_t& veto, std::u16string&) override {
    ++requests;
    veto = refuse ? 3 : 0;
    return 0;
  }
  bool refuse = false;
};

TEST_F(WindowsPrepare, FinishWritesOutFindsTheDeviceAndEjects) {
  struct Case {
    std::string out;
    int code;
    bool refuse;
    std::string error;
    std::string path;  // the device instance path ejected
  };
  const std::string path = "USBSTOR\\DISK&VEN_SANDISK&PROD_ULTRA&REV_1.00\\4C530001&0";
  // The path is the last line that is not blank, so warnings printed before it are passed over.
  // Output of nothing but white space counts as no device.
  const Case cases[] = {
      {path + "\r\n\r\n  \r\n", 0, false, "", path},
      {"WARNING: the cache\r\nsomething else\r\n" + path + "\r\n", 0, false, "", path},
      {"", 0, false, "could not find the stick's device to eject it", ""},
      {"\r\n \r\n\t\r\n", 0, false, "could not find the stick's device to eject it", ""},
      {path + "\r\n", 0, true, "Windows could not eject it because a program is using it", path},
  };
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    AcceptingOps ops;
    ops.refuse = c.refuse;
    int waits = 0;
    // Stands in for the real pauses: it counts them and returns at once without an error, so the
    // refused case does not slow the test.
    stick::WindowsBackend b(ops, [&](const stick::Ctx&, std::chrono::milliseconds) -> std::optional<base::Error> {
      ++waits;
      return std::nullopt;
    });
    ps.add(FakeAnswer{.out = c.out, .code = c.code, .call = ++call, .expect = kFinish3});
    lines.clear();
    auto r = b.finish(ctx, logf, disk("3"), {"E:\\", "F:\\"});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    if (c.path.empty()) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(ops.requests, 0);
    } else {
      // The line is logged before the outcome is known, so it is expected in the refused case too.
      EXPECT_EQ(lines, std::vector<std::string>{"Ejecting " + c.path});
      EXPECT_EQ(ops.located, base::utf8ToUtf16(c.path));
    }
    if (c.refuse) {
      // A refused eject is tried again, with four waits before finish gives up.
      EXPECT_EQ(waits, 4);
    }
  }
}

TEST_F(WindowsPrepare, FinishFailuresBeforeTheEject) {
  AcceptingOps ops;
  stick::WindowsBackend b(ops);
  ps.add(FakeAnswer{.err = "Get-Partition : No MSFT_Partition objects found\r\nAt line:3", .code = 1});
  // The mounts may be empty because the script finds the volumes through the disk number.
  auto r = b.finish(ctx, logf, disk("3"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "writing out the stick: Get-Partition : No MSFT_Partition objects found (exit status 1)");

  r = b.finish(ctx, logf, disk("-1"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid disk number \"-1\"");
  // Still the one call from the first finish: "-1" is refused before a script is run, and neither
  // failure gets as far as an eject request.
  EXPECT_EQ(ps.calls(), 1);
  EXPECT_EQ(ops.requests, 0);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
