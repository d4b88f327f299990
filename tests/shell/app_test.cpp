// The controller against a fake shell and fake stick functions: its states,
// jobs, the erase token, the image methods and the texts of its dialogs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "app/app.h"
#include "shell/fakes.h"
#include "stick/copy.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using app::App;
using shelltest::FakeShell;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// The default size of 100 has nothing to do with the real image file. It keeps progress numbers
// easy to read, and a test that needs a cached file to count as complete passes the true size
// instead.
stick::Release rel(const std::string& version, const std::string& sha, std::int64_t size = 100) {
  return {.Version = version, .URL = "https://example.test/" + version + ".iso", .SHA256 = sha, .Size = size};
}

// The defaults give the key "3|AA01|Flash Disk|30752636928". Each argument can be changed alone,
// which the token tests use to vary one field at a time.
stick::Drive drive(std::string id = "3", std::string serial = "AA01", std::string name = "Flash Disk",
                   std::int64_t size = 30752636928) {
  stick::Drive d;
  d.ID = std::move(id);
  d.Serial = std::move(serial);
  d.Name = std::move(name);
  d.Size = size;
  return d;
}

// A controller wired to a fake shell and to stick functions that do nothing
// unless a test says otherwise; images are real (built by xorriso).
struct Fixture : ::testing::Test {
  FakeShell shell;
  TempDir dir;
  std::unique_ptr<ScopedEnv> cacheEnv;
  // Tests change these functions before calling make() or withImage(); a test that changes them
  // later builds a new controller.
  app::StickFunctions fns;
  // One entry for each PruneCache call, holding the releases it was told to keep.
  std::vector<std::vector<stick::Release>> pruned;
  std::vector<stick::Options> prepared;
  std::string image;  // an installer image whose digest the tests know
  std::string imageDigest;

  void SetUp() override {
    cacheEnv = std::make_unique<ScopedEnv>("WREN_USB_CACHE", dir.file("cache"));
    image = shelltest::makeInstaller(dir, "picked.iso", "2.0.0-image", true);
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs without its
    // image.
    ASSERT_TRUE(std::filesystem::exists(image));
    // The digest is computed from the built image, so a release made with it matches what hashing
    // the file yields.
    imageDigest = stick::HashFile(base::Context::background(), image, nullptr).value();

    // Starts from the real functions and replaces the ones below. Whatever is not replaced works
    // for real, which is why image files are truly inspected and hashed.
    fns = app::StickFunctions::real();
    // Fetching fails unless a test supplies a release, so a test that forgets to do so gets a
    // clear error instead of reaching the network.
    fns.FetchRelease = [](const base::Ctx&, const std::string&) -> base::Result<stick::Release> {
      return base::fail("no manifest in this test");
    };
    fns.FetchReleases = [](const base::Ctx&, const std::string&) -> base::Result<std::vector<stick::Release>> {
      return base::fail("no list in this test");
    };
    // The fake download copies the test image into place, reporting twice.
    fns.Download = [this](const base::Ctx&, const stick::Release& r, const std::string& dest,
                          const stick::ProgressFn& p) -> base::Result<void> {
      // copy_file does not create missing folders, so the parent of the destination has to exist
      // first.
      std::filesystem::create_directories(std::filesystem::path(dest).parent_path());
      std::filesystem::copy_file(image, dest, std::filesystem::copy_options::overwrite_existing);
      // Reports half and then all of the size the release states, not of the file that was copied;
      // a default release gives 50 and then 100 of 100.
      if (p) p(r.Size / 2, r.Size), p(r.Size, r.Size);
      return base::ok();
    };
    fns.PruneCache = [this](const std::vector<stick::Release>& keep) -> base::Result<void> {
      pruned.push_back(keep);
      return base::ok();
    };
    fns.ListDrives = [](bool) -> base::Result<std::vector<stick::Drive>> { return std::vector<stick::Drive>{}; };
    // Keeps the options for later checks, then sends one progress report and one log line, so
    // tests can follow both through to the shell's events.
    fns.Prepare = [this](const stick::Options& o) -> base::Result<stick::PrepareResult> {
      prepared.push_back(o);
      if (o.OnProgress) o.OnProgress(1, "Copying", 0.5, 0.3);
      if (o.OnLog) o.OnLog("copied");
      return stick::PrepareResult{.Ejected = true};
    };
    // Fixed to true so that Info() can be checked without depending on the machine that runs the
    // test.
    fns.HostIsARM = [] { return true; };
    fns.PrepareProblem = [] { return std::optional<std::string>(); };
  }

  std::shared_ptr<App> make() {
    auto a = std::make_shared<App>(fns);
    a->startup({base::Context::background(), &shell});
    return a;
  }

  // A controller that knows the releases and has chosen the test image.
  std::shared_ptr<App> withImage() {
    // Replaces any FetchReleases a test has set, so a test with its own list has to use make()
    // instead.
    fns.FetchReleases = [this](const base::Ctx&, const std::string&) -> base::Result<std::vector<stick::Release>> {
      return std::vector<stick::Release>{rel("2.0.0", imageDigest)};
    };
    auto a = make();
    // Releases() has to come first, because Download() refuses a version the controller has not
    // seen. EXPECT is used here since ASSERT contains a bare return, which does not compile in a
    // function that returns a value.
    EXPECT_TRUE(a->Releases());
    EXPECT_TRUE(a->Download("2.0.0"));
    return a;
  }
};

// ---------------------------------------------------------------------------
// Texts

TEST(Texts, ElapsedTime) {
  // The time is rounded to the nearest second before it is split into units: 59500 ms becomes 60 s
  // and so "1m0s", not "0m60s". Once a larger unit appears, the smaller ones are shown even when
  // zero, and hours are not turned into days.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {42s, "42s"},         {499ms, "0s"},         {500ms, "1s"},
      {59500ms, "1m0s"},   {3min, "3m0s"},       {12min + 5s, "12m5s"}, {1h + 7s, "1h0m7s"},
      {1h + 6499ms, "1h0m6s"}, {26h + 3min, "26h3m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::elapsedText(c.d), c.want) << c.want;
}

TEST(Texts, StickNameQuestionAndKey) {
  auto d = drive();
  EXPECT_EQ(app::driveKey(d), "3|AA01|Flash Disk|30752636928");
  EXPECT_EQ(app::stickName(d), "Flash Disk");
  // With no volumes the drive's own name serves as the stick name too, hence its double
  // appearance. The size uses decimal gigabytes with one digit: 30752636928 / 10^9 is 30.75, shown
  // as 30.8.
  EXPECT_EQ(app::eraseQuestion(d),
            "Everything on Flash Disk (Flash Disk, 30.8 GB) will be deleted. This cannot be undone.\n\n"
            "Erase it and create the Wren stick?");

  d.Volumes = {{.Label = "PHOTOS", .Mount = "E:\\"}};
  EXPECT_EQ(app::eraseQuestion(d),
            "Everything on \u201CPHOTOS\u201D (Flash Disk, 30.8 GB, E:) will be deleted. This cannot be undone.\n\n"
            "Erase it and create the Wren stick?");

  // The middle volume has neither label nor mount and must leave no trace: no empty quotes in the
  // name, no gap in the list of mounts. The trailing backslash of "E:\" is dropped.
  d.Volumes = {{.Label = "WRENBOOT", .Mount = "E:\\"}, {.Label = "", .Mount = ""}, {.Label = "WREN", .Mount = "F:\\"}};
  EXPECT_EQ(app::stickName(d), "\u201CWRENBOOT\u201D and \u201CWREN\u201D");
  EXPECT_NE(app::eraseQuestion(d).find("30.8 GB, E: F:)"), std::string::npos);
  // A mount without a trailing backslash (a Linux mount point) stays whole.
  d.Volumes = {{.Mount = "/media/stick"}};
  EXPECT_NE(app::eraseQuestion(d).find("(Flash Disk, 30.8 GB, /media/stick)"), std::string::npos);
}

TEST(Settings, AddressesFromTheEnvironmentAtEachCall) {
  {
    ScopedEnv unset("WREN_USB_MANIFEST", nullptr);
    ScopedEnv empty("WREN_USB_RELEASES", "");
    // A variable that is set but empty counts the same as one that is not set, and both give the
    // built-in address.
    EXPECT_EQ(app::manifestURL(), "https://downloads.wrenlocal.com/installer/latest.json");
    EXPECT_EQ(app::releasesURL(), "https://downloads.wrenlocal.com/installer/releases.json");
  }
  ScopedEnv m("WREN_USB_MANIFEST", "https://127.0.0.1:1/m.json");
  ScopedEnv r("WREN_USB_RELEASES", "https://127.0.0.1:1/r.json");
  EXPECT_EQ(app::manifestURL(), "https://127.0.0.1:1/m.json");
  EXPECT_EQ(app::releasesURL(), "https://127.0.0.1:1/r.json");
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(app::downloadsDir(), "/home/someone/Downloads");
  // An empty HOME must give an empty folder, not "/Downloads". The two HOME settings share a
  // scope, and C++ destroys them in reverse order, so the inner one goes first.
  ScopedEnv noHome("HOME", "");
  EXPECT_EQ(app::downloadsDir(), "");
}

// ---------------------------------------------------------------------------
// Small methods and jobs

TEST_F(Fixture, InfoStepsAndGuide) {
  auto a = make();
  auto i = a->Info();
  EXPECT_EQ(i.Version, "usb-v1.1");
  EXPECT_EQ(i.OS, "linux");
  EXPECT_EQ(i.GuideURL, "https://downloads.wrenlocal.com/setup");
  EXPECT_TRUE(i.ARM);
  EXPECT_EQ(a->Steps(), (std::vector<std::string>{"Prepare the stick", "Copy the installer", "Verify the copy",
                                                  "Make it bootable", "Finish"}));
  EXPECT_TRUE(a->OpenGuide().has_value());
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://downloads.wrenlocal.com/setup"});
  // From here the fake shell refuses to open links, and its error text has to reach the caller
  // unchanged.
  shell.openFails = "no way to the browser";
  auto failed = a->OpenGuide();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "no way to the browser");
}

// The controller allows one job at a time. The slot is taken by startJob() and given back by
// finish(), so each job a test obtains has to be finished before the next can start.
TEST_F(Fixture, JobStates) {
  auto a = make();
  a->Cancel();  // nothing runs: nothing happens
  auto job = a->startJob();
  ASSERT_TRUE(job);
  auto second = a->startJob();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "another task is still running");
  // A job is running, yet the answer concerns the release: the version is looked up before the job
  // slot is tried. With a known version the same call reports the running task instead.
  EXPECT_EQ(a->Download("2.0.0").error().text(), "release 2.0.0 is not known yet");
  a->Cancel();
  EXPECT_TRUE(job->ctx->done());
  job->finish();
  auto third = a->startJob();
  ASSERT_TRUE(third);
  // The new job must have a context of its own; reusing the cancelled one would end it before it
  // began.
  EXPECT_FALSE(third->ctx->done());
  third->finish();
}

TEST_F(Fixture, NoJobOrSecondPreparationWhilePreparing) {
  // The first latch tells the test that the pipeline has been entered, the second holds it there
  // until the checks are done.
  std::latch entered(1), leave(1);
  fns.Prepare = [&](const stick::Options&) -> base::Result<stick::PrepareResult> {
    entered.count_down();
    leave.wait();
    return stick::PrepareResult{};
  };
  auto a = withImage();
  // Prepare() blocks until the latch opens, so it needs its own thread. The future's destructor
  // waits for that thread, and an early return before leave.count_down() would therefore hang; the
  // checks in between use EXPECT, not ASSERT.
  auto running = std::async(std::launch::async, [&] { return a->Prepare(drive(), "update"); });
  entered.wait();
  EXPECT_EQ(a->startJob().error().text(), "another task is still running");
  EXPECT_EQ(a->Prepare(drive(), "update").error().text(), "another task is still running");
  EXPECT_EQ(a->Download("2.0.0").error().text(), "another task is still running");
  // The page's periodic listing goes on beside the preparation.
  EXPECT_TRUE(a->Drives(false));
  // Closing asks while the preparation runs.
  shell.answers = {"Keep writing"};
  EXPECT_TRUE(a->beforeClose({}));  // no shell in the given context: stays open
  EXPECT_TRUE(a->beforeClose({base::Context::background(), &shell}));
  leave.count_down();
  // Waiting for the result makes sure the preparation has returned, so the startJob() below cannot
  // still find the slot taken.
  EXPECT_TRUE(running.get());
  auto job = a->startJob();
  EXPECT_TRUE(job);
  job->finish();
}

// beforeClose() returns true to keep the window open. Only "Quit" and "Yes" let it close; any
// other answer in the table, an empty one and a failed dialog included, keeps the writing going.
TEST_F(Fixture, CloseQuestion) {
  struct Case {
    std::string answer;
    bool keepOpen;
  } cases[] = {{"Quit", false}, {"Yes", false}, {"Keep writing", true}, {"No", true}, {"", true}, {"!error", true}};
  std::latch entered(1), leave(1);
  fns.Prepare = [&](const stick::Options&) -> base::Result<stick::PrepareResult> {
    entered.count_down();
    leave.wait();
    return stick::PrepareResult{};
  };
  auto a = withImage();
  const shell::Context ctx{base::Context::background(), &shell};
  // Idle, and during a download job: closes without a question.
  EXPECT_FALSE(a->beforeClose(ctx));
  auto job = a->startJob();
  EXPECT_FALSE(a->beforeClose(ctx));
  job->finish();
  EXPECT_TRUE(shell.questions.empty());

  auto running = std::async(std::launch::async, [&] { return a->Prepare(drive(), "update"); });
  entered.wait();
  for (const auto& c : cases) {
    // One answer is scripted before each call, as each call made during the preparation asks
    // again.
    shell.answers = {c.answer};
    EXPECT_EQ(a->beforeClose(ctx), c.keepOpen) << c.answer;
  }
  leave.count_down();
  running.get();
  ASSERT_FALSE(shell.questions.empty());
  const auto& q = shell.questions.front();
  EXPECT_EQ(q.Type, "question");
  EXPECT_EQ(q.Title, "Still writing the stick");
  EXPECT_EQ(q.Message, "Quitting now leaves the stick unusable until you prepare it again. Quit anyway?");
  EXPECT_EQ(q.Buttons, (std::vector<std::string>{"Keep writing", "Quit"}));
  EXPECT_EQ(q.DefaultButton, "Keep writing");
  EXPECT_EQ(q.CancelButton, "Keep writing");
}

// ---------------------------------------------------------------------------
// Releases and downloads

TEST_F(Fixture, ReleasesKeepsTheWholeListAndGivesThree) {
  fns.FetchReleases = [this](const base::Ctx&, const std::string& url) -> base::Result<std::vector<stick::Release>> {
    EXPECT_EQ(url, "https://downloads.wrenlocal.com/installer/releases.json");
    // Only the oldest release carries the image's digest. It lies beyond the three that are
    // returned, so the download below succeeds only if the controller remembers the whole list.
    return std::vector<stick::Release>{rel("5", "a"), rel("4", "b"), rel("3", "c"), rel("2", "d"),
                                       rel("1", imageDigest)};
  };
  auto a = make();
  auto list = a->Releases();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->front().Version, "5");
  auto iso = a->Download("1");
  ASSERT_TRUE(iso) << iso.error().text();
  EXPECT_TRUE(iso->Verified);
  EXPECT_EQ(iso->Version, "1");
  // The cache keeps the three newest and the one just downloaded.
  ASSERT_EQ(pruned.size(), 1u);
  std::vector<std::string> kept;
  for (const auto& r : pruned[0]) kept.push_back(r.Version);
  // The keep list has the newest three in their order and then the downloaded one, which would
  // otherwise be removed right after its download.
  EXPECT_EQ(kept, (std::vector<std::string>{"5", "4", "3", "1"}));
  // An empty version matches no release. The two spaces in the message are where the version would
  // stand.
  EXPECT_EQ(a->Download("").error().text(), "release  is not known yet");
}

// The manifest names a single release. Without the full list the controller cannot tell which
// cached images are still current, so nothing is removed.
TEST_F(Fixture, DownloadWithOnlyTheManifestDoesNotPrune) {
  fns.FetchRelease = [this](const base::Ctx&, const std::string&) -> base::Result<stick::Release> {
    return rel("2.0.0", imageDigest);
  };
  auto a = make();
  ASSERT_TRUE(a->Release());
  auto iso = a->Download("2.0.0");
  ASSERT_TRUE(iso) << iso.error().text();
  EXPECT_TRUE(pruned.empty());
  EXPECT_TRUE(iso->BIOS);
  EXPECT_EQ(iso->SHA256, imageDigest);
  // The size comes from the file on disk, not from the release, which claims 100.
  EXPECT_EQ(iso->Size, static_cast<std::int64_t>(std::filesystem::file_size(image)));
  EXPECT_EQ(iso->Path, stick::CachePath(rel("2.0.0", imageDigest)).value());
  EXPECT_EQ(a->isoForTest(), *iso);
  auto bytes = shell.named("bytes");
  ASSERT_EQ(bytes.size(), 2u);
  // Nothing was cached before, so the phase is "download"; 50 of 100 is the first of the fake's
  // two reports.
  EXPECT_EQ(bytes[0].value.dump(), R"({"done":50,"total":100,"phase":"download"})");
}

TEST_F(Fixture, DownloadOfACompleteCachedImageIsACheck) {
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(image));
  fns.FetchRelease = [&](const base::Ctx&, const std::string&) -> base::Result<stick::Release> {
    // The true file size is passed here, so the cached copy counts as complete and the phase
    // becomes "check".
    return rel("2.0.0", imageDigest, size);
  };
  // This release has the default size while the fetched one has the real size. Both must lead to
  // the same path, so the path cannot depend on the size.
  const std::string cached = stick::CachePath(rel("2.0.0", imageDigest)).value();
  std::filesystem::create_directories(std::filesystem::path(cached).parent_path());
  std::filesystem::copy_file(image, cached);
  // A damaged cache is downloaded again, yet the phase stays "check".
  fns.Download = [](const base::Ctx&, const stick::Release& r, const std::string&,
                    const stick::ProgressFn& p) -> base::Result<void> {
    p(r.Size, r.Size);
    p(0, r.Size);
    p(r.Size, r.Size);
    return base::ok();
  };
  auto a = make();
  ASSERT_TRUE(a->Release());
  ASSERT_TRUE(a->Download("2.0.0"));
  for (const auto& e : shell.named("bytes")) EXPECT_EQ(e.value["phase"], "check");
  // The loop above would also pass with no events at all; the count rules that out. The three
  // events include the fall back to 0, as when a damaged file is fetched again.
  EXPECT_EQ(shell.named("bytes").size(), 3u);
}

TEST_F(Fixture, CancelOverlapsARunningDownload) {
  std::atomic<bool> started{false};
  fns.FetchRelease = [this](const base::Ctx&, const std::string&) -> base::Result<stick::Release> {
    return rel("2.0.0", imageDigest);
  };
  // Downloads until the job's context ends, then fails the way the real
  // download does: the cancellation wrapped in its own phrase.
  fns.Download = [&](const base::Ctx& ctx, const stick::Release& r, const std::string&,
                     const stick::ProgressFn& p) -> base::Result<void> {
    for (std::int64_t done = 0;; ++done) {
      p(done, r.Size);
      // Set after the first report, when the job is certain to exist. Cancel() does nothing while
      // no job runs, so calling it earlier would leave this loop running for good.
      started = true;
      // sleepFor() returns an error once the context ends, which makes it both the pause and the
      // way out of the loop.
      if (auto e = ctx->sleepFor(5ms)) return base::fail(base::wrap("downloading", *e));
    }
  };
  auto a = make();
  ASSERT_TRUE(a->Release());
  auto previous = a->isoForTest();
  auto running = std::async(std::launch::async, [&] { return a->Download("2.0.0"); });
  while (!started) std::this_thread::sleep_for(1ms);
  a->Cancel();
  auto r = running.get();
  ASSERT_FALSE(r);
  // The wrapped cancellation is reduced to one plain word, while other download errors keep their
  // full text.
  EXPECT_EQ(r.error().text(), "cancelled");
  // A cancelled download must not change the chosen image. None was chosen before, so none may be
  // chosen now.
  EXPECT_EQ(a->isoForTest(), previous);
  auto job = a->startJob();  // the job has ended
  ASSERT_TRUE(job);
  job->finish();
}

TEST_F(Fixture, DownloadErrorsPassUnchanged) {
  fns.FetchRelease = [this](const base::Ctx&, const std::string&) -> base::Result<stick::Release> {
    return rel("2.0.0", imageDigest);
  };
  fns.Download = [](const base::Ctx&, const stick::Release&, const std::string&,
                    const stick::ProgressFn&) -> base::Result<void> {
    return base::fail("download: HTTP status 404");
  };
  auto a = make();
  ASSERT_TRUE(a->Release());
  EXPECT_EQ(a->Download("2.0.0").error().text(), "download: HTTP status 404");
  // The failed download chooses no image, and the controller can still fetch its release
  // afterwards.
  EXPECT_FALSE(a->isoForTest());
  EXPECT_EQ(a->Release().value().Version, "2.0.0");
}

// ---------------------------------------------------------------------------
// Picking a file

TEST_F(Fixture, ChooseISODialogAndCancel) {
  // The dialog's start folder is derived from HOME, so it is pointed at the test's own folder to
  // give a known path.
  ScopedEnv home("HOME", dir.str());
  auto a = make();
  auto r = a->ChooseISO();  // no file scripted: the user closed the dialog
  ASSERT_TRUE(r);
  // Closing the dialog is a success without an image, which callers have to tell apart from the
  // error tested at the end.
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(shell.named("bytes").empty());
  ASSERT_EQ(shell.fileDialogs.size(), 1u);
  const auto& d = shell.fileDialogs[0];
  EXPECT_EQ(d.Title, "Choose wren-local-live.iso");
  EXPECT_EQ(d.DefaultDirectory, dir.file("Downloads"));
  EXPECT_EQ(d.DefaultFilename, "");
  ASSERT_EQ(d.Filters.size(), 1u);
  EXPECT_EQ(d.Filters[0].DisplayName, "ISO images (*.iso)");
  EXPECT_EQ(d.Filters[0].Pattern, "*.iso");
  EXPECT_FALSE(d.ShowHiddenFiles || d.CanCreateDirectories || d.ResolvesAliases || d.TreatPackagesAsDirectories);
  auto job = a->startJob();  // no job was left behind
  ASSERT_TRUE(job);
  job->finish();

  // The special entry makes the fake's file dialog fail instead of returning a path.
  shell.files = {"!error"};
  EXPECT_EQ(a->ChooseISO().error().text(), "the file dialog failed");
}

// A picked file is verified by its digest alone: it counts as verified when a known release has
// the same one. The first controller has fetched no releases, so the same image is accepted there
// but stays unverified.
TEST_F(Fixture, ChooseISOVerifiesAgainstKnownReleases) {
  auto a = make();
  // Unknown digest: the image's own version, not verified.
  shell.files = {image};
  auto r = a->ChooseISO();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_FALSE((*r)->Verified);
  EXPECT_EQ((*r)->Version, "2.0.0-image");
  EXPECT_EQ((*r)->SHA256, imageDigest);
  auto bytes = shell.named("bytes");
  ASSERT_FALSE(bytes.empty());
  for (const auto& e : bytes) EXPECT_EQ(e.value["phase"], "check");

  // A release with the same digest: verified, with the release's version.
  fns.FetchReleases = [this](const base::Ctx&, const std::string&) -> base::Result<std::vector<stick::Release>> {
    // The entry that does not match comes first, so taking the first release instead of comparing
    // digests would show up as version 9.9.
    return std::vector<stick::Release>{rel("9.9", "ff"), rel("2.1", imageDigest)};
  };
  a = make();
  ASSERT_TRUE(a->Releases());
  shell.files = {image};
  r = a->ChooseISO();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE((*r)->Verified);
  // The release's version takes the place of "2.0.0-image", the one read from the image itself.
  EXPECT_EQ((*r)->Version, "2.1");
}

TEST_F(Fixture, ChooseISORefusesANonInstallerBeforeHashing) {
  auto a = withImage();
  const auto before = a->isoForTest();
  // withImage() has already sent "bytes" events for its download; they are cleared so that the
  // check below sees only those of ChooseISO().
  shell.events.clear();
  // At 70000 bytes the file reaches past byte 32768, where ISO 9660 places the first volume
  // descriptor, so it is refused for its content and not for being too short.
  shell.files = {dir.write("notes.iso", std::string(70000, 'x'))};
  auto r = a->ChooseISO();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_TRUE(shell.named("bytes").empty());
  // A refused file leaves the image chosen earlier in place.
  EXPECT_EQ(a->isoForTest(), before);
}

// ---------------------------------------------------------------------------
// Drives, the erase token and the preparation

TEST_F(Fixture, DrivesNeverNullAndAccessProblems) {
  fns.ListDrives = [](bool) -> base::Result<std::vector<stick::Drive>> { return std::vector<stick::Drive>{}; };
  auto a = make();
  auto list = a->Drives(true);
  ASSERT_TRUE(list);
  // No drives is an ordinary result, an empty list and not an error.
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(a->PrepareProblem());
}

// Nothing can prepare a stick here: the drives are listed all the same, and
// a preparation, confirmed or not, stops with the same words before the
// pipeline is asked for anything.
TEST_F(Fixture, APrepareProblemListsTheDrivesAndRefusesThePreparation) {
  const std::string why = "preparing a stick needs the udisks2 service, which is not running on this computer";
  fns.PrepareProblem = [why] { return std::optional<std::string>(why); };
  fns.ListDrives = [](bool) -> base::Result<std::vector<stick::Drive>> { return std::vector<stick::Drive>{drive()}; };
  auto a = withImage();
  auto list = a->Drives(false);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(a->PrepareProblem(), why);
  shell.answers = {"Erase"};
  // The confirmation itself still works, so the refusals below come from the problem text and not
  // from a missing token.
  ASSERT_TRUE(a->ConfirmErase(drive()).value());
  EXPECT_EQ(a->Prepare(drive(), "fresh").error().text(), why);
  EXPECT_EQ(a->Prepare(drive(), "update").error().text(), why);
  EXPECT_TRUE(prepared.empty());
  EXPECT_FALSE(a->preparing());
  // A refused preparation leaves no record: Running() stays null, as if none had been asked for.
  EXPECT_TRUE(a->Running().is_null());
}

// The token is the key of the confirmed drive. Agreement stores it, refusal empties it and a
// failed dialog leaves it alone. The order of the rows matters: "!error" follows "Erase", so there
// is a token that has to survive, and "Cancel" then has one to remove.
TEST_F(Fixture, ConfirmEraseDialogAndTokenTable) {
  auto a = make();
  struct Case {
    std::string answer;
    bool confirmed;
    std::string token;  // after the call; "=" means unchanged
  } cases[] = {
      {"Erase", true, "3|AA01|Flash Disk|30752636928"},
      {"!error", false, "="},
      {"Cancel", false, ""},
      {"Yes", true, "3|AA01|Flash Disk|30752636928"},
      {"No", false, ""},
  };
  for (const auto& c : cases) {
    // Read before the call, as the "=" row compares the token with its earlier value.
    const std::string before = a->confirmedForTest();
    shell.answers = {c.answer};
    auto r = a->ConfirmErase(drive());
    if (c.answer == "!error") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "the dialog failed");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.confirmed) << c.answer;
    }
    EXPECT_EQ(a->confirmedForTest(), c.token == "=" ? before : c.token) << c.answer;
  }
  const auto& q = shell.questions.front();
  EXPECT_EQ(q.Type, "question");
  EXPECT_EQ(q.Title, "Erase Flash Disk?");
  EXPECT_EQ(q.Message, app::eraseQuestion(drive()));
  EXPECT_EQ(q.Buttons, (std::vector<std::string>{"Cancel", "Erase"}));
  EXPECT_EQ(q.DefaultButton, "Cancel");
  EXPECT_EQ(q.CancelButton, "Cancel");
}

// The token is spent only after the other conditions hold. A user who confirmed too early, with no
// image or during another job, does not have to confirm again.
TEST_F(Fixture, RefusalsBeforeTheTokenLeaveIt) {
  auto a = make();
  shell.answers = {"Erase"};
  ASSERT_TRUE(a->ConfirmErase(drive()).value());
  // No image yet.
  EXPECT_EQ(a->Prepare(drive(), "fresh").error().text(), "no installer ISO has been chosen");
  EXPECT_EQ(a->confirmedForTest(), app::driveKey(drive()));
  // A job runs.
  auto job = a->startJob();
  // There is still no image here, yet the message names the running task, so the job check comes
  // before the image check.
  EXPECT_EQ(a->Prepare(drive(), "fresh").error().text(), "another task is still running");
  EXPECT_EQ(a->confirmedForTest(), app::driveKey(drive()));
  job->finish();
  EXPECT_TRUE(prepared.empty());
}

// A fresh preparation needs a token equal to the key of the very drive it is given, and the
// attempt uses the token up whether it matches or not.
TEST_F(Fixture, TokenServesOneFreshPreparationOfThatDrive) {
  auto a = withImage();
  EXPECT_EQ(a->Prepare(drive(), "fresh").error().text(), "erasing was not confirmed");

  // Another drive, differing in one field each time: refused, token gone.
  const stick::Drive others[] = {drive("4"), drive("3", "AA02"), drive("3", "AA01", "Other Disk"),
                                 drive("3", "AA01", "Flash Disk", 1)};
  // The entries differ from the confirmed drive in id, serial, name and size in turn, so leaving
  // any one field out of the key would let one of them through.
  for (const auto& other : others) {
    shell.answers = {"Erase"};
    ASSERT_TRUE(a->ConfirmErase(drive()).value());
    EXPECT_EQ(a->Prepare(other, "fresh").error().text(), "erasing was not confirmed") << app::driveKey(other);
    EXPECT_EQ(a->confirmedForTest(), "");
    // Even the drive that was confirmed is refused now, because the attempt with the wrong one has
    // spent the token.
    EXPECT_EQ(a->Prepare(drive(), "fresh").error().text(), "erasing was not confirmed");
  }
  EXPECT_TRUE(prepared.empty());

  shell.answers = {"Erase"};
  ASSERT_TRUE(a->ConfirmErase(drive()).value());
  auto r = a->Prepare(drive(), "fresh");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Ejected);
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].Drive, drive());
  EXPECT_EQ(prepared[0].Mode, "fresh");
  // The pipeline gets the path of the image the controller has chosen; the caller passes only a
  // drive and a mode.
  EXPECT_EQ(prepared[0].ISOPath, a->isoForTest()->Path);
  // Served once.
  EXPECT_EQ(a->Prepare(drive(), "fresh").error().text(), "erasing was not confirmed");

  auto progress = shell.named("progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].value.dump(), R"({"step":1,"fraction":0.5,"overall":0.3,"detail":"Copying"})");
  auto logs = shell.named("log");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].value, "copied");
  // The controller adds this line itself after the fake's own. The fake returns at once, and
  // anything under half a second rounds to 0s.
  EXPECT_EQ(logs[1].value, "Finished in 0s");
}

// An update passes without a matching token: drive 7 was never confirmed. It still empties the
// token for drive 3, so an old confirmation cannot serve a later erase.
TEST_F(Fixture, UpdateNeedsNoTokenButSpendsOne) {
  auto a = withImage();
  shell.answers = {"Erase"};
  ASSERT_TRUE(a->ConfirmErase(drive()).value());
  ASSERT_TRUE(a->Prepare(drive("7"), "update"));
  EXPECT_EQ(a->confirmedForTest(), "");
  // Any other mode needs no token either; the pipeline refuses it.
  fns.Prepare = [](const stick::Options& o) -> base::Result<stick::PrepareResult> {
    // The controller does not check the mode itself. The fake plays the pipeline's refusal, and
    // its text has to come back unchanged.
    return base::fail("unknown mode " + o.Mode);
  };
  a = withImage();
  // Drops the events of the download in withImage(), so that what is left belongs to the failed
  // preparation.
  shell.events.clear();
  auto r = a->Prepare(drive(), "sideways");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown mode sideways");
  // A failed preparation logs no "Finished in" and leaves the controller idle.
  EXPECT_TRUE(shell.named("log").empty());
  auto job = a->startJob();
  ASSERT_TRUE(job);
  job->finish();
}

// A page loaded again during a preparation reads it back: its mode, the
// last progress and every line so far; then how it ended.
TEST_F(Fixture, RunningGivesThePreparationAsItStands) {
  // Each preparation reports, then waits until the test lets it end; the
  // second one fails.
  std::atomic<int> calls{0};
  std::atomic<bool> waiting{false}, go{false};
  // Holds the pipeline's thread until the test sets go. Both flags are cleared on the way out, so
  // the second preparation can use the same pair again.
  auto pause = [&] {
    waiting = true;
    while (!go) std::this_thread::sleep_for(1ms);
    go = false;
    waiting = false;
  };
  auto letEnd = [&] {
    while (!waiting) std::this_thread::sleep_for(1ms);
    go = true;
  };
  fns.Prepare = [&](const stick::Options& o) -> base::Result<stick::PrepareResult> {
    // The first run reports before it pauses and the second only afterwards. The test can thus
    // look at a preparation with progress and log lines, and at one that has sent nothing yet.
    if (++calls == 1) {
      o.OnLog("Erasing");
      o.OnProgress(1, "live/vmlinuz", 0.25, 0.3);
      o.OnLog("Boot partition: E:\\");
      pause();
      return stick::PrepareResult{.Ejected = false, .EjectError = "in use"};
    }
    pause();
    o.OnLog("Copying");
    return base::fail("writing the stick: The device is not ready.");
  };
  auto a = withImage();
  EXPECT_TRUE(a->Running().is_null());
  EXPECT_FALSE(a->preparing());
  auto running = std::async(std::launch::async, [&] { return a->Prepare(drive(), "update"); });
  while (!waiting) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(a->preparing());
  const auto during = a->Running();
  // Progress holds just the latest report, while the log keeps every line in order.
  EXPECT_EQ(during.dump(), R"({"running":true,"mode":"update","progress":{"step":1,"fraction":0.25,"overall":0.3,)"
                           R"("detail":"live/vmlinuz"},"log":["Erasing","Boot partition: E:\\"]})");
  // What the page was sent matches what it can read back.
  nlohmann::ordered_json sent = nlohmann::ordered_json::array();
  for (const auto& e : shell.named("log")) sent.push_back(e.value);
  // A page that reloads must see the same lines as one that was listening all along, so the sent
  // events are compared with the stored log.
  EXPECT_EQ(sent, during["log"]);
  letEnd();
  // Besides giving the result, this makes sure the first pause is over and has cleared waiting.
  // Otherwise the next wait could see the old flag and go on too early.
  ASSERT_TRUE(running.get());
  EXPECT_FALSE(a->preparing());
  const auto after = a->Running();
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["result"], stick::prepareResultToJson({.Ejected = false, .EjectError = "in use"}));
  ASSERT_EQ(after["log"].size(), 3u);
  // rfind with position 0 tests for a prefix. The time itself is left out because it depends on
  // how long the test held the run.
  EXPECT_EQ(after["log"][2].get<std::string>().rfind("Finished in ", 0), 0u);

  // The next one replaces it; a failed one ends with its error.
  auto second = std::async(std::launch::async, [&] { return a->Prepare(drive(), "update"); });
  while (!waiting) std::this_thread::sleep_for(1ms);
  // Starting again clears the earlier progress, log and result at once, before the new run has
  // reported anything.
  EXPECT_EQ(a->Running().dump(), R"({"running":true,"mode":"update","progress":null,"log":[]})");
  letEnd();
  EXPECT_FALSE(second.get());
  // A failure ends with an error in place of a result and gets no "Finished in" line; the lines
  // logged before it are kept.
  EXPECT_EQ(a->Running().dump(), R"({"running":false,"mode":"update","progress":null,"log":["Copying"],)"
                                 R"("error":"writing the stick: The device is not ready."})");
}

}  // namespace
