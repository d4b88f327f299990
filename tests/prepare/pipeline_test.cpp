// The pipeline against a fake backend (two folders as the partitions, an
// image file with an MBR as the drive's device) and real installer images.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "../bootcode/mbr_image.h"
#include "base/fs.h"
#include "base/text.h"
#include "stick/iso.h"
#include "stick/prepare.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using stick::mounts;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
using Trace = std::vector<std::string>;

// Four decimals hide the rounding noise of summed weights, so traces can be compared as text.
std::string overall(double v) { return fmt::format("{:.4f}", v); }

// The installer images, built once for all tests.
class Images {
 public:
  // A local static is built on the first call and kept until the program ends, so the slow image
  // building runs once, and only if a test asks for it.
  static Images& get() {
    static Images images;
    return images;
  }
  std::string bios, noBios;

 private:
  Images() {
    bios = dir_.file("bios.iso");
    noBios = dir_.file("nobios.iso");
    const std::string script = WREN_MAKE_INSTALLER_ISO;
    // The || skips the second image when the first fails. Either failure clears bios, and SetUp
    // tests that one string, so it answers for noBios as well.
    if (testing_support::shell(script + " " + bios + " --version 2.1") != 0 ||
        testing_support::shell(script + " " + noBios + " --no-bios --version 3.0") != 0) {
      bios.clear();
    }
  }
  // Set up before the constructor's body runs, although declared last, so dir_.file() can be used
  // there. As a member it lives as long as the images.
  TempDir dir_;
};

// The backend side: a listing of one disk, the partitions as two folders
// and a record of every call in the shared trace.
struct PipelineBackend : stick::Backend {
  // Bound by reference so that backend calls, logs and progress share one order; the fixture
  // therefore declares trace ahead of backend.
  Trace& trace;
  std::vector<stick::ListedDisk> listing;
  mounts roots;
  stick::Result<void> finishResult = base::ok();
  // One entry for each call of partition or locate: whether the Logf it got had a sink.
  std::vector<bool> logfEnabled;
  bool markerBeforeFlush = false, foldersBeforeFlush = false;

  explicit PipelineBackend(Trace& t) : trace(t) {}

  stick::Result<std::vector<stick::ListedDisk>> listDisks() override { return listing; }
  stick::Result<std::string> deviceID(const std::string&) override { return base::fail("not used"); }
  stick::Result<mounts> partition(const stick::Ctx&, const stick::Logf& logf, const stick::Drive& d) override {
    trace.push_back("backend partition " + d.ID);
    logfEnabled.push_back(logf.enabled());
    // A fresh file system on each partition.
    fs::remove_all(roots.Boot);
    fs::remove_all(roots.Data);
    fs::create_directories(roots.Boot);
    fs::create_directories(roots.Data);
    logf("diskpart: %s", "Leaving DiskPart...");
    return roots;
  }
  // Unlike partition it leaves the folders as they are, so removing an old installer is left to
  // the pipeline.
  stick::Result<mounts> locate(const stick::Ctx&, const stick::Logf& logf, const stick::Drive& d) override {
    trace.push_back("backend locate " + d.ID);
    logfEnabled.push_back(logf.enabled());
    return roots;
  }
  stick::Result<void> flush(const stick::Ctx&, const mounts& m) override {
    trace.push_back("backend flush");
    EXPECT_EQ(m, roots);
    // Taken at the moment of the flush: looking after the run would show that the files exist, but
    // not that they were there in time.
    markerBeforeFlush = fs::exists(fs::path(m.Boot) / "wren-usb.json");
    foldersBeforeFlush = fs::is_directory(fs::path(m.Data) / "wren-logs") &&
                         fs::is_directory(fs::path(m.Data) / "wren-certs");
    return base::ok();
  }
  stick::Result<void> finish(const stick::Ctx&, const stick::Logf& logf, const stick::Drive& d,
                             const mounts& m) override {
    trace.push_back("backend finish " + d.ID);
    EXPECT_EQ(m, roots);
    logf("Ejecting %s", "USBSTOR\\DISK&VEN_FAKE\\7");
    return finishResult;
  }
  void letGo(const stick::Ctx&) override { trace.push_back("backend letGo"); }
};

// A file progress report of the copy or the verification.
struct FileReport {
  int step;
  std::string path;
  double fraction, overall;
};

class Pipeline : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(Images::get().bios.empty()) << "the installer images could not be built";
    backend.roots = {dir.file("boot"), dir.file("data")};
    fs::create_directories(backend.roots.Boot);
    fs::create_directories(backend.roots.Data);
    // The sizes are in sectors of 512 bytes: 4096 make 2 MiB, partition 1 starts at 2048 (1 MiB)
    // and partition 2 at 3072, right behind it. The active flag 0x80 sits on the second entry, so
    // a run that installs boot code visibly has to move it.
    disk = bootcode_test::makeDisk(4096, {{0, 0x0C, 2048, 1024}, {0x80, 0x07, 3072, 1024}});
    device = dir.file("disk.img");
    writeFile(device, std::string(disk.begin(), disk.end()));
    // Comes after device is set, because setDisk copies that path into the listing.
    setDisk(16'000'000'000, false);
  }

  // Replaces the whole listing. With the default serial and 16 GB it matches chosen(); another
  // size or serial plays a swapped stick. With wren the two volumes WRENBOOT and WREN are added,
  // and update then accepts the drive.
  void setDisk(std::int64_t size, bool wren, std::string serial = "SN7") {
    stick::psDisk d;
    d.Number = 7;
    d.Name = "Flash Disk";
    d.Size = size;
    d.Bus = "USB";
    d.Serial = std::move(serial);
    d.Sector = 512;
    if (wren) d.Volumes = {{"WRENBOOT", "FAT32", "E:\\", 4294967296}, {"WREN", "exFAT", "F:\\", 11000000000}};
    backend.listing = {{d, device}};
  }

  // A backend of a test's own that serves the same stick and folders.
  void sameStick(PipelineBackend& b) const {
    // Copies, so a later setDisk on the fixture does not reach b.
    b.roots = backend.roots;
    b.listing = backend.listing;
  }

  // The drive as the page hands it back.
  stick::Drive chosen() const {
    // Fixed values, not read from the listing: the pipeline compares the two to find out whether
    // the stick was swapped since it was chosen.
    stick::Drive d;
    d.ID = "7";
    d.Device = device;
    d.Name = "Flash Disk";
    d.Size = 16'000'000'000;
    d.Bus = "USB";
    d.Serial = "SN7";
    d.SectorSize = 512;
    d.Eligible = true;
    return d;
  }

  stick::Options options(const std::string& iso, const std::string& mode) {
    stick::Options o;
    o.Drive = chosen();
    o.ISOPath = iso;
    o.Mode = mode;
    o.OnLog = [this](const std::string& line) { trace.push_back("log " + line); };
    o.OnProgress = [this](int step, const std::string& detail, double fraction, double all) {
      // Kept before the sorting below, so it is the value of the last report of either kind.
      lastOverall = all;
      // Reports with a file's path come from the copy and the verification;
      // their number depends on timing, so they are kept apart.
      if ((step == 1 || step == 2) && !detail.empty()) {
        files.push_back({step, detail, fraction, all});
        return;
      }
      // The report that opens step 1 or 2 has an empty detail and therefore lands here; quoting
      // shows it as "" in the trace.
      trace.push_back(fmt::format("progress {} {} {} {}", step, base::quote(detail), fraction, overall(all)));
    };
    return o;
  }

  // Makes the fixture's backend current for this one run and replaces the clock with a fixed time,
  // so the marker file can be compared byte for byte.
  stick::Result<void> run(const stick::Options& o, std::chrono::system_clock::time_point at = marchFirst()) {
    const stick::ScopedBackend scoped(backend);
    return stick::prepare(base::Context::background(), result, o, [at] { return at; });
  }

  static std::chrono::system_clock::time_point marchFirst() {
    using namespace std::chrono;
    return sys_days{year{2026} / 3 / 1} + hours{10};
  }

  std::string diskNow() const { return readFile(device); }

  // Every file report of a step: paths of the image, fractions rising to 1,
  // overall values on the step's weights.
  void checkFileReports(int step, double from, double to, const stick::ISO& iso) {
    std::vector<FileReport> mine;
    for (const auto& r : files) {
      if (r.step == step) mine.push_back(r);
    }
    // Inside a helper ASSERT leaves only the helper, but that is enough to keep mine.back() off an
    // empty list.
    ASSERT_FALSE(mine.empty());
    double last = 0;
    // The number of reports varies, so each is tested on its own: fractions must not fall, and
    // overall must lie on the line between from and to. In step 1 (0.05 to 0.60) a fraction of 0.5
    // gives 0.05 + 0.55 * 0.5 = 0.325.
    for (const auto& r : mine) {
      EXPECT_TRUE(std::ranges::any_of(iso.Files, [&](const stick::ISOFile& f) { return f.Path == r.path; }))
          << r.path;
      EXPECT_GE(r.fraction, last);
      EXPECT_LE(r.fraction, 1.0);
      EXPECT_NEAR(r.overall, from + (to - from) * r.fraction, 1e-9);
      last = r.fraction;
    }
    EXPECT_EQ(mine.back().fraction, 1.0);
    EXPECT_EQ(overall(mine.back().overall), overall(to));
  }

  TempDir dir;
  Trace trace;
  std::vector<FileReport> files;
  double lastOverall = -1;
  PipelineBackend backend{trace};
  bootcode_test::Bytes disk;
  std::string device;
  stick::PrepareResult result;
};

TEST_F(Pipeline, FreshRunDoesEveryActionInOrder) {
  const auto& images = Images::get();
  ASSERT_TRUE(run(options(images.bios, "fresh")));
  const auto& m = backend.roots;
  auto iso = stick::OpenISO(images.bios);
  ASSERT_TRUE(iso);

  // File reports are missing here, since options() keeps them apart. The last number is the sum of
  // the finished steps' weights: 0.05, 0.55, 0.33, 0.02 and 0.05 lead to 0.05, 0.60, 0.93, 0.95
  // and 1. The flush stands between copying and verifying. A fraction of -1 appears in the steps
  // that have no file reports.
  const Trace expected = {
      R"(progress 0 "Checking the drive" -1 0.0000)",
      R"(progress 0 "Erasing and partitioning Flash Disk" -1 0.0000)",
      "log Erasing Flash Disk (16.0 GB, " + device + ") and creating WRENBOOT + WREN",
      "backend partition 7",
      "log diskpart: Leaving DiskPart...",
      "log Boot partition: " + m.Boot + ", data partition: " + m.Data,
      R"(progress 1 "" 0 0.0500)",
      "backend flush",
      fmt::format("log Copied {} files ({})", iso->Files.size(), stick::HumanSize(iso->Total)),
      R"(progress 2 "" 0 0.6000)",
      "log All files verified",
      R"(progress 3 "Installing the boot code" -1 0.9300)",
      "log Legacy BIOS boot code installed",
      R"(progress 4 "Writing out and ejecting" -1 0.9500)",
      "backend finish 7",
      "log Ejecting USBSTOR\\DISK&VEN_FAKE\\7",
      "log Ejected; safe to unplug",
      R"(progress 4 "Done" 1 1.0000)",
  };
  EXPECT_EQ(trace, expected);
  // The sum of all five weights, as computed in double precision.
  EXPECT_NEAR(lastOverall, 1.0, 1e-12);
  checkFileReports(1, 0.05, 0.60, *iso);
  checkFileReports(2, 0.60, 0.93, *iso);
  EXPECT_EQ(result, (stick::PrepareResult{true, ""}));

  // The marker, the folders, and both written out before the flush.
  EXPECT_EQ(readFile(m.Boot + "/wren-usb.json"),
            "{\n  \"version\": \"2.1\",\n  \"prepared\": \"2026-03-01T10:00:00Z\",\n  \"tool\": \"usb-v1.1\"\n}\n");
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(m.Boot + "/wren-usb.json").permissions() & fs::perms::all, fs::perms(0644));
#endif
  EXPECT_TRUE(backend.markerBeforeFlush);
  EXPECT_TRUE(backend.foldersBeforeFlush);
  EXPECT_EQ(readFile(m.Boot + "/boot/grub/grub.cfg").find("WREN-TEST-INSTALLER-BOOTED") != std::string::npos, true);

  // The boot code went into the device's first sectors, partition 1 active.
  auto blob = iso->ReadFile(stick::kBIOSBootPath, stick::kMaxBootCodeBytes);
  ASSERT_TRUE(blob);
  const std::string now = diskNow();
  // Just the first 440 bytes are the blob's: in an MBR the disk signature follows them and the
  // partition table starts at 446, and those belong to the disk.
  EXPECT_EQ(now.substr(0, 440), std::string(blob->begin(), blob->begin() + 440));
  // Entries are 16 bytes long and begin with the active flag, so 446 is partition 1 and 462
  // partition 2. makeDisk had set them the other way round.
  EXPECT_EQ(static_cast<unsigned char>(now[446]), 0x80);
  EXPECT_EQ(static_cast<unsigned char>(now[446 + 16]), 0x00);
  EXPECT_TRUE(backend.logfEnabled.at(0));
}

TEST_F(Pipeline, MarkerKeepsTheFractionOfTheSecond) {
  const auto at = marchFirst() + std::chrono::milliseconds(500);
  ASSERT_TRUE(run(options(Images::get().noBios, "fresh"), at));
  EXPECT_EQ(readFile(backend.roots.Boot + "/wren-usb.json"),
            "{\n  \"version\": \"3.0\",\n  \"prepared\": \"2026-03-01T10:00:00.5Z\",\n  \"tool\": \"usb-v1.1\"\n}\n");
}

TEST_F(Pipeline, UpdateWithoutBlobReplacesTheInstallerAndKeepsTheData) {
  setDisk(16'000'000'000, true);
  const auto& m = backend.roots;
  // Not part of the image, so it can only vanish if the pipeline clears the boot partition; the
  // 1.0 marker below must give way to 3.0.
  writeFile(m.Boot + "/old-installer.bin", "old");
  writeFile(m.Boot + "/wren-usb.json", "{\"version\": \"1.0\"}\n");
  fs::create_directories(m.Data + "/wren-logs");
  fs::create_directories(m.Data + "/wren-certs");
  writeFile(m.Data + "/wren-logs/oven.log", "log of an oven");
  writeFile(m.Data + "/wren-certs/oven.pem", "certificate");
  writeFile(m.Data + "/backup.tar", "backup");

  ASSERT_TRUE(run(options(Images::get().noBios, "update")));
  auto iso = stick::OpenISO(Images::get().noBios);
  ASSERT_TRUE(iso);
  // Compared with a fresh run, the hint about the absent blob comes first, because the image is
  // read before the drive is checked; locate takes the place of partition; and step 3 is still
  // reported, but no line says that boot code was installed.
  const Trace expected = {
      "log This ISO has no boot/grub/wren-bios.img; the stick will boot on UEFI computers only.",
      R"(progress 0 "Checking the drive" -1 0.0000)",
      R"(progress 0 "Finding the Wren partitions" -1 0.0000)",
      "backend locate 7",
      "log Removing the old installer from " + m.Boot + " (WREN is kept)",
      "log Boot partition: " + m.Boot + ", data partition: " + m.Data,
      R"(progress 1 "" 0 0.0500)",
      "backend flush",
      fmt::format("log Copied {} files ({})", iso->Files.size(), stick::HumanSize(iso->Total)),
      R"(progress 2 "" 0 0.6000)",
      "log All files verified",
      R"(progress 3 "Installing the boot code" -1 0.9300)",
      R"(progress 4 "Writing out and ejecting" -1 0.9500)",
      "backend finish 7",
      "log Ejecting USBSTOR\\DISK&VEN_FAKE\\7",
      "log Ejected; safe to unplug",
      R"(progress 4 "Done" 1 1.0000)",
  };
  EXPECT_EQ(trace, expected);
  EXPECT_FALSE(fs::exists(m.Boot + "/old-installer.bin"));
  EXPECT_NE(readFile(m.Boot + "/wren-usb.json").find("\"version\": \"3.0\""), std::string::npos);
  EXPECT_EQ(readFile(m.Data + "/wren-logs/oven.log"), "log of an oven");
  EXPECT_EQ(readFile(m.Data + "/wren-certs/oven.pem"), "certificate");
  EXPECT_EQ(readFile(m.Data + "/backup.tar"), "backup");
  // No blob: the disk's first sectors are as they were.
  EXPECT_EQ(diskNow(), std::string(disk.begin(), disk.end()));

  // A second update finds everything in place and keeps it so.
  trace.clear();
  ASSERT_TRUE(run(options(Images::get().noBios, "update")));
  EXPECT_EQ(readFile(m.Data + "/wren-logs/oven.log"), "log of an oven");
  EXPECT_EQ(readFile(m.Data + "/wren-certs/oven.pem"), "certificate");
}

TEST_F(Pipeline, RefusalsComeBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(Pipeline&)> arrange;
    std::string mode;
    std::string error;
    Trace trace;  // everything reported and logged
  };
  const Trace checking = {R"(progress 0 "Checking the drive" -1 0.0000)"};
  // Rows that pair a bad mode with a bad drive show which test comes first. Modes and serials are
  // compared by exact case: "Fresh" is unknown and "sn7" is not "SN7". A size change shows in the
  // message; a serial change does not, so both halves of that message read 16.0 GB.
  const Case cases[] = {
      {"update on a stick that is not a Wren stick", [](Pipeline&) {}, "update",
       "this drive is not a Wren stick; choose \"Erase\" instead", checking},
      {"a mode in capitals, after the drive checks", [](Pipeline&) {}, "Fresh", "unknown mode \"Fresh\"",
       checking},
      {"an empty mode", [](Pipeline& p) { p.setDisk(16'000'000'000, true); }, "", "unknown mode \"\"", checking},
      {"the drive checks come before the mode test: gone", [](Pipeline& p) { p.backend.listing.clear(); },
       "Fresh", "the selected drive is no longer connected", checking},
      {"the drive checks come before the mode test: swapped",
       [](Pipeline& p) { p.setDisk(8'000'000'000, true); }, "Fresh",
       "the selected drive changed (was Flash Disk 16.0 GB, now Flash Disk 8.0 GB); please choose it again",
       checking},
      {"a swapped stick with another serial",
       [](Pipeline& p) { p.setDisk(16'000'000'000, true, "sn7"); }, "fresh",
       "the selected drive changed (was Flash Disk 16.0 GB, now Flash Disk 16.0 GB); please choose it again",
       checking},
      {"the drive checks come before the mode test: not eligible",
       [](Pipeline& p) { p.backend.listing[0].disk.Sector = 4096; },
       "Fresh", "Unsupported sector size 4096", checking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    // Resets the listing before each case: an earlier one may have emptied it, and the last row
    // indexes listing[0].
    setDisk(16'000'000'000, false);
    c.arrange(*this);
    auto r = run(options(Images::get().bios, c.mode));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(result, stick::PrepareResult{});
    EXPECT_EQ(diskNow(), std::string(disk.begin(), disk.end()));
    EXPECT_TRUE(fs::is_empty(backend.roots.Boot));
    EXPECT_TRUE(fs::is_empty(backend.roots.Data));
  }
}

TEST_F(Pipeline, ImageErrorsEndTheRunBeforeTheDriveIsLookedAt) {
  // A boot-code blob larger than the space before partition 1 is refused
  // before it is read.
  const auto tree = dir.file("tree");
  // One byte each satisfies the reader, so the blob is the only thing left to object to.
  for (const char* f : stick::kRequiredFiles) dir.write(std::string("tree/") + f, "x");
  // 1048576 + 512 = 1049088 bytes, one sector over the cap. Filled with 1 and not 0, since whole
  // zero sectors at the end would not count against it.
  dir.write("tree/boot/grub/wren-bios.img", std::string(1024 * 1024 + 512, '\x01'));
  const auto big = dir.file("big.iso");
  ASSERT_EQ(testing_support::shell("xorriso -as mkisofs -quiet -R -J -o " + big + " " + tree + " 2>/dev/null"), 0);

  struct Case {
    std::string iso;
    std::string error;
  };
  const Case cases[] = {
      {big,
       "reading the BIOS boot code from the ISO: boot/grub/wren-bios.img in the ISO is 1049088 bytes, more than "
       "the 1048576 bytes allowed"},
      {dir.file("missing.iso"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iso);
    trace.clear();
    auto r = run(options(c.iso, "fresh"));
    ASSERT_FALSE(r);
    // An empty error means that only the failure itself is required; the text for a missing file
    // is not fixed here.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(trace, Trace{});
    EXPECT_EQ(diskNow(), std::string(disk.begin(), disk.end()));
  }
}

// The cap counts the boot code, not the file: whole zero sectors after the
// first MiB are what the writer leaves out anyway.
TEST_F(Pipeline, ZeroPaddedBlobBeyondTheCapIsWritten) {
  const auto tree = dir.file("padded");
  for (const char* f : stick::kRequiredFiles) dir.write(std::string("padded/") + f, "x");
  // 1048576 + 65536 = 1114112 bytes, longer than the cap, yet the last byte that is not zero lies
  // in the second sector.
  std::string blob(1024 * 1024 + 64 * 1024, '\0');
  std::fill(blob.begin(), blob.begin() + 440, '\x33');
  blob[510] = '\x55';
  blob[511] = '\xAA';
  std::fill(blob.begin() + 512, blob.begin() + 1024, '\x44');
  dir.write("padded/boot/grub/wren-bios.img", blob);
  const auto iso = dir.file("padded.iso");
  ASSERT_EQ(testing_support::shell("xorriso -as mkisofs -quiet -R -J -o " + iso + " " + tree + " 2>/dev/null"), 0);

  auto r = run(options(iso, "fresh"));
  ASSERT_TRUE(r) << r.error().text();
  const std::string now = diskNow();
  EXPECT_EQ(now.substr(0, 440), blob.substr(0, 440));
  EXPECT_EQ(now.substr(512, 512), std::string(512, '\x44'));
  // Only the boot code area was written: the sectors after it are as before.
  EXPECT_EQ(now.substr(1024, 1024 * 1024 - 1024),
            std::string(disk.begin() + 1024, disk.begin() + 1024 * 1024));

  // A byte of code past the first MiB is refused before the drive is looked at.
  blob.back() = '\x01';
  dir.write("padded/boot/grub/wren-bios.img", blob);
  const auto bad = dir.file("bad.iso");
  ASSERT_EQ(testing_support::shell("xorriso -as mkisofs -quiet -R -J -o " + bad + " " + tree + " 2>/dev/null"), 0);
  // Without this the successful run above would still be in the trace, which has to stay empty for
  // a refusal.
  trace.clear();
  r = run(options(bad, "fresh"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "reading the BIOS boot code from the ISO: boot/grub/wren-bios.img in the ISO is 1114112 bytes, more than "
            "the 1048576 bytes allowed");
  EXPECT_EQ(trace, Trace{});
}

// Once the stick is partitioned or located, a failed run gives it back to
// the system; a run that fails before that, or reaches finish, does not.
TEST_F(Pipeline, FailureAfterPartitionLetsGoOfTheStick) {
  // Does what the fixture's backend does, including the record in the trace, but reports the flush
  // as failed.
  struct Failing : PipelineBackend {
    using PipelineBackend::PipelineBackend;
    stick::Result<void> flush(const stick::Ctx& c, const mounts& m) override {
      PipelineBackend::flush(c, m);
      return base::fail("flushing the stick: injected");
    }
  } failing{trace};
  sameStick(failing);
  {
    const stick::ScopedBackend scoped(failing);
    auto r = stick::prepare(base::Context::background(), result, options(Images::get().noBios, "fresh"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "flushing the stick: injected");
  }
  // Guards the index: size() is unsigned, so size() - 2 on a shorter trace would wrap round.
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2], "backend flush");
  EXPECT_EQ(trace.back(), "backend letGo");

  trace.clear();
  // run() makes the fixture's own backend current; it writes to the same trace, and its flush
  // succeeds.
  ASSERT_TRUE(run(options(Images::get().noBios, "fresh")));
  EXPECT_EQ(std::ranges::count(trace, "backend letGo"), 0);
  trace.clear();
  ASSERT_FALSE(run(options(Images::get().noBios, "update")));  // not a Wren stick
  EXPECT_EQ(std::ranges::count(trace, "backend letGo"), 0);
}

// A stick pulled out mid-run: the error says so first, with the failure
// that showed it after it (still recognisable inside); a stick still there
// fails with the bare error.
TEST_F(Pipeline, FailureOfARemovedStickSaysItWasRemoved) {
  struct Pulled : PipelineBackend {
    using PipelineBackend::PipelineBackend;
    // Read when removed() is asked, so the test can change the answer between its two runs.
    bool gone = true;
    stick::Result<void> flush(const stick::Ctx& c, const mounts& m) override {
      PipelineBackend::flush(c, m);
      return base::fail("flushing the stick: sync: Input/output error");
    }
    bool removed(const stick::Drive& d) override {
      EXPECT_EQ(d.ID, "7");
      return gone;
    }
  } pulled{trace};
  sameStick(pulled);
  const stick::ScopedBackend scoped(pulled);
  auto r = stick::prepare(base::Context::background(), result, options(Images::get().noBios, "fresh"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the stick was removed while the installer was being written out: flushing the stick: sync: Input/output "
            "error");
  // The wrapping error keeps the first one inside; ASSERT, because the next line dereferences it.
  ASSERT_NE(r.error().inner(), nullptr);
  EXPECT_EQ(r.error().inner()->text(), "flushing the stick: sync: Input/output error");
  pulled.gone = false;
  r = stick::prepare(base::Context::background(), result, options(Images::get().noBios, "fresh"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "flushing the stick: sync: Input/output error");
}

// The backend may refuse the image's largest file (a FAT writer that
// cannot take it): before anything is written, in either mode.
TEST_F(Pipeline, LargestFileRefusedByTheBackendStopsBeforeAnyWrite) {
  struct Refusing : PipelineBackend {
    using PipelineBackend::PipelineBackend;
    stick::Result<void> checkLargestFile(const std::string& path, std::int64_t size) override {
      trace.push_back(fmt::format("backend check {} {}", path, size > 0));
      return base::fail("too large for this system");
    }
  } refusing{trace};
  refusing.roots = backend.roots;
  // A Wren stick passes the drive checks in both modes, so the refusal is the one thing that can
  // stop either run. The listing is copied after this call, not before, or the copy would lack the
  // volumes.
  setDisk(16'000'000'000, true);
  refusing.listing = backend.listing;
  const stick::ScopedBackend scoped(refusing);
  for (const char* mode : {"fresh", "update"}) {
    SCOPED_TRACE(mode);
    trace.clear();
    auto r = stick::prepare(base::Context::background(), result, options(Images::get().bios, mode));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "too large for this system");
    ASSERT_FALSE(trace.empty());
    // Last entry: after the refusal nothing else is called, reported or logged, letGo included.
    EXPECT_TRUE(trace.back().starts_with("backend check ")) << trace.back();
    EXPECT_EQ(std::ranges::count_if(trace, [](const std::string& t) { return t.starts_with("backend partition") ||
                                                                             t.starts_with("backend locate"); }),
              0);
    EXPECT_EQ(diskNow(), std::string(disk.begin(), disk.end()));
  }
}

TEST_F(Pipeline, FailedEjectStillSucceeds) {
  // By the time finish runs, the stick is fully written and verified. So prepare succeeds, and the
  // eject error travels in the result and the log.
  backend.finishResult = base::fail("Windows could not eject it because a program is using it (N)");
  ASSERT_TRUE(run(options(Images::get().noBios, "fresh")));
  EXPECT_EQ(result, (stick::PrepareResult{false, "Windows could not eject it because a program is using it (N)"}));
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2],
            "log Could not eject automatically: Windows could not eject it because a program is using it (N)");
  EXPECT_EQ(trace.back(), R"(progress 4 "Done" 1 1.0000)");
}

TEST_F(Pipeline, DataFolderThatCannotBeCreated) {
  // A file where the folder should be: the partitioning left it there.
  struct Blocking : PipelineBackend {
    using PipelineBackend::PipelineBackend;
    stick::Result<mounts> partition(const stick::Ctx& c, const stick::Logf& l, const stick::Drive& d) override {
      // The base call has to come first, as it empties the data folder and would remove the file
      // again.
      auto m = PipelineBackend::partition(c, l, d);
      writeFile(roots.Data + "/wren-certs", "not a folder");
      return m;
    }
  } blocking{trace};
  sameStick(blocking);
  const stick::ScopedBackend scoped(blocking);
  auto r = stick::prepare(base::Context::background(), result, options(Images::get().noBios, "fresh"));
  ASSERT_FALSE(r);
  // Only the start is compared, since the rest may differ from system to system.
  EXPECT_TRUE(r.error().text().starts_with("creating wren-certs on WREN: ")) << r.error().text();
  // wren-logs is created before wren-certs, so it is there although the run failed.
  EXPECT_TRUE(fs::is_directory(blocking.roots.Data + "/wren-logs"));
  EXPECT_EQ(std::ranges::count(trace, "backend flush"), 0);
}

TEST_F(Pipeline, WithoutCallbacksNothingIsFormattedOrReported) {
  const stick::ScopedBackend scoped(backend);
  stick::Options o;
  o.Drive = chosen();
  o.ISOPath = Images::get().bios;
  o.Mode = "fresh";
  auto r = stick::Prepare(o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (stick::PrepareResult{true, ""}));
  // The backend's own log lines went to a log function without a sink:
  // it formats nothing.
  EXPECT_EQ(backend.logfEnabled, (std::vector<bool>{false}));
  // The same work was done: files, marker with the current time, boot code.
  EXPECT_TRUE(fs::exists(backend.roots.Boot + "/live/filesystem.squashfs"));
  const auto marker = readFile(backend.roots.Boot + "/wren-usb.json");
  // The real clock is used here, so no more than the century is compared.
  EXPECT_NE(marker.find("\"prepared\": \"20"), std::string::npos);
  EXPECT_NE(diskNow(), std::string(disk.begin(), disk.end()));
  // Only the backend's calls are in the trace.
  EXPECT_EQ(trace, (Trace{"backend partition 7", "backend flush", "backend finish 7"}));
}

TEST(PrepareRecords, MarkerTimeAndJson) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 3 / 1} + hours{10};
  struct Case {
    system_clock::time_point at;
    const char* text;
  };
  // Fractions drop trailing zeros, and a whole second has no point at all: 1000 ns become .000001,
  // six digits. The rows with nanoseconds need a system_clock that ticks that finely, since a time
  // of finer units does not convert by itself to a coarser one.
  const Case cases[] = {
      {base, "2026-03-01T10:00:00Z"},
      {base + milliseconds(500), "2026-03-01T10:00:00.5Z"},
      {base + nanoseconds(123456789), "2026-03-01T10:00:00.123456789Z"},
      {base + nanoseconds(1000), "2026-03-01T10:00:00.000001Z"},
      {sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59}, "1999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(stick::rfc3339(c.at), c.text);

  // Values are JSON strings, escaped as JSON wants.
  EXPECT_EQ(stick::markerText({"2.1 \"rc\"\\", base, "usb-v1.1"}),
            "{\n  \"version\": \"2.1 \\\"rc\\\"\\\\\",\n  \"prepared\": \"2026-03-01T10:00:00Z\",\n"
            "  \"tool\": \"usb-v1.1\"\n}\n");

  // Compares the text, so key order counts: step, fraction, overall, detail. A plain
  // nlohmann::json would sort its keys and put detail first.
  EXPECT_EQ(stick::progressToJson({1, 0.5, 0.325, "live/filesystem.squashfs"}).dump(),
            R"({"step":1,"fraction":0.5,"overall":0.325,"detail":"live/filesystem.squashfs"})");
  EXPECT_EQ(stick::prepareResultToJson({false, "why"}).dump(), R"({"ejected":false,"ejectError":"why"})");
  double sum = 0;
  for (double w : stick::stepWeights) sum += w;
  // The weights are doubles, so their sum may miss 1 in the last bits; the tolerance allows for
  // that and still catches a weight changed without another.
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

}  // namespace
