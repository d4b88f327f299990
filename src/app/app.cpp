/*
 * Carries out the window's requests: it fetches the releases, downloads or opens an installer
 * image, lists the drives, asks before erasing and writes the stick. Work on images runs as a job
 * from startJob, whose cancel function fills the one job slot, while Prepare marks itself with the
 * busy flag; each refuses to start while the other runs. Download and ChooseISO both end in
 * useISO, which records the image that Prepare later needs, and a fresh preparation also needs
 * ConfirmErase first. The mutex guards this shared state and is let go before dialogs, long calls
 * and events, because progress callbacks lock it again.
 */
#include "app/app.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "stick/copy.h"
#include "stick/drives.h"
#include "stick/iso.h"

namespace app {

namespace {

constexpr const char* kQuitMessage = "Quitting now leaves the stick unusable until you prepare it again. Quit anyway?";
constexpr const char* kKeepWriting = "Keep writing";
constexpr const char* kQuit = "Quit";
constexpr const char* kYes = "Yes";
constexpr const char* kErase = "Erase";
constexpr const char* kCancelLabel = "Cancel";
constexpr const char* kChooseTitle = "Choose wren-local-live.iso";

// Calls the function once when the scope ends, on every way out.
class Finally {
 public:
  explicit Finally(std::function<void()> f) : f_(std::move(f)) {}
  // Copying is deleted, so a single object owns the call and it cannot run twice; an empty
  // function is skipped.
  ~Finally() { if (f_) f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> f_;
};

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, std::string fallback) {
  auto v = base::getEnv(name);
  if (v && !v->empty()) return *v;
  return fallback;
}

}  // namespace

nlohmann::ordered_json infoToJson(const Info& i) {
  return {{"version", i.Version}, {"os", i.OS}, {"guideUrl", i.GuideURL}, {"arm", i.ARM}};
}

nlohmann::ordered_json isoInfoToJson(const ISOInfo& i) {
  return {{"path", i.Path},   {"version", i.Version},   {"sha256", i.SHA256},
          {"size", i.Size},   {"verified", i.Verified}, {"bios", i.BIOS}};
}

nlohmann::ordered_json byteEventToJson(const byteEvent& e) {
  return {{"done", e.Done}, {"total", e.Total}, {"phase", e.Phase}};
}

// App reaches the stick code through this table, so an App built with another table runs without
// the real operations. HostIsARM and PrepareProblem may be left empty, as their callers test for
// that; the other entries are called unchecked and must be filled.
StickFunctions StickFunctions::real() {
  StickFunctions f;
  f.FetchRelease = stick::FetchRelease;
  f.FetchReleases = stick::FetchReleases;
  f.CachePath = stick::CachePath;
  f.Download = stick::Download;
  f.PruneCache = stick::PruneCache;
  f.HashFile = stick::HashFile;
  f.ListDrives = stick::ListDrives;
  f.Prepare = stick::Prepare;
  f.HostIsARM = app::HostIsARM;
  f.PrepareProblem = app::prepareProblem;
  return f;
}

std::shared_ptr<App> NewApp() { return std::make_shared<App>(StickFunctions::real()); }

App::App(StickFunctions fns) : fns_(std::move(fns)) {}

// ---------------------------------------------------------------------------
// Hooks

void App::startup(const shell::Context& c) { ctx = c; }

// True keeps the window open, false lets it close. The question comes up only during a
// preparation, not during a download or hash. A missing shell, a failed dialog or any answer other
// than Quit or Yes keeps the window open, so an unclear answer cannot interrupt the writing.
bool App::beforeClose(const shell::Context& c) {
  bool running;
  {
    // Held only to copy the flag: the preparation takes this mutex for each progress report and
    // would stall behind the open question.
    std::lock_guard lock(mu);
    running = busy;
  }
  if (!running) return false;
  if (!c.shell) return true;
  auto answer = c.shell->Question({.Title = kQuitTitle,
                                   .Message = kQuitMessage,
                                   .Buttons = {kKeepWriting, kQuit},
                                   .DefaultButton = kKeepWriting,
                                   .CancelButton = kKeepWriting});
  if (answer && (*answer == kQuit || *answer == kYes)) return false;
  return true;
}

// Before startup has supplied a context, work runs under the background one.
Ctx App::root() const { return ctx.ctx ? ctx.ctx : base::Context::background(); }

void App::emit(const std::string& event, nlohmann::ordered_json value) const {
  if (ctx.shell) ctx.shell->Emit(event, std::move(value));
}

stick::ProgressFn App::bytesEmitter(std::string phase) const {
  // The returned function keeps a bare pointer to this App, so it must not be called after the App
  // is gone. The phase is fixed here and goes out unchanged with each report.
  return [this, phase = std::move(phase)](std::int64_t done, std::int64_t total) {
    emit("bytes", byteEventToJson({.Done = done, .Total = total, .Phase = phase}));
  };
}

// ---------------------------------------------------------------------------
// Jobs

Result<Job> App::startJob() {
  std::lock_guard lock(mu);
  // A filled cancel slot means a job is running, busy means a preparation is; either one refuses
  // the new job.
  if (cancel || busy) return base::fail(kErrBusy);
  Ctx job = base::Context::withCancel(root());
  cancel = [job] { job->cancel(); };
  // The caller must run finish on every way out, or the slot stays filled and later jobs and
  // preparations are refused as busy. It empties the slot under the lock and then cancels the
  // context with the lock released.
  return Job{job, [this, job] {
               {
                 std::lock_guard l(mu);
                 cancel = nullptr;
               }
               job->cancel();
             }};
}

void App::Cancel() {
  std::lock_guard lock(mu);
  // Does nothing when no job is running. A preparation never fills this slot, so it cannot be
  // stopped from here.
  if (cancel) cancel();
}

// ---------------------------------------------------------------------------
// Small methods

app::Info App::Info() const {
  return {.Version = stick::kToolVersion, .OS = osName(), .GuideURL = kGuideURL,
          .ARM = fns_.HostIsARM ? fns_.HostIsARM() : false};
}

std::vector<std::string> App::Steps() const { return {StepNames.begin(), StepNames.end()}; }

Result<void> App::OpenGuide() {
  if (!ctx.shell) return base::ok();
  return ctx.shell->OpenURL(kGuideURL);
}

// ---------------------------------------------------------------------------
// Releases and images

std::string manifestURL() {
  return envOr("WREN_USB_MANIFEST", fmt::format("https://{}/installer/latest.json", kDownloadHost));
}

std::string releasesURL() {
  return envOr("WREN_USB_RELEASES", fmt::format("https://{}/installer/releases.json", kDownloadHost));
}

std::string downloadsDir() {
  const auto home = base::userHomeDir();
  if (home.empty()) return "";
  return base::fromPath(base::u8path(home) / "Downloads");
}

Result<stick::Release> App::Release() {
  auto r = fns_.FetchRelease(root(), manifestURL());
  if (!r) return base::fail(r.error());
  std::lock_guard lock(mu);
  release = std::make_shared<const stick::Release>(*r);
  return *r;
}

Result<std::vector<stick::Release>> App::Releases() {
  auto list = fns_.FetchReleases(root(), releasesURL());
  if (!list) return base::fail(list.error());
  {
    std::lock_guard lock(mu);
    // The full list is kept although the caller gets at most three entries, so that findRelease
    // can still recognise an older image by its digest. The first entry becomes the current
    // release, and an empty list clears it.
    releases = *list;
    release = list->empty() ? nullptr : std::make_shared<const stick::Release>(list->front());
  }
  if (list->size() > 3) list->resize(3);
  return *list;
}

std::optional<stick::Release> App::findRelease(const std::string& version, const std::string& digest) {
  std::lock_guard lock(mu);
  auto matches = [&](const stick::Release& r) {
    // An empty version selects the search by digest: Download passes a version and an empty
    // digest, ChooseISO an empty version and the digest it computed.
    return version.empty() ? r.SHA256 == digest : r.Version == version;
  };
  for (const auto& r : releases) {
    if (matches(r)) return r;
  }
  // Looked at last, for the case where Release was called but the list was never fetched or lacks
  // this entry.
  if (release && matches(*release)) return *release;
  return std::nullopt;
}

Result<ISOInfo> App::Download(const std::string& version) {
  auto rel = findRelease(version, "");
  if (!rel) return base::fail(fmt::format("release {} is not known yet", version));
  auto job = startJob();
  if (!job) return base::fail(job.error());
  Finally done(job->finish);

  auto path = fns_.CachePath(*rel);
  if (!path) return base::fail(path.error());

  std::string phase = "download";
  std::error_code ec;
  const auto size = std::filesystem::file_size(base::u8path(*path), ec);
  // Only the label of the progress reports depends on this: a file already at the path with
  // exactly the release's size is reported as being checked. The download function is called
  // either way.
  if (!ec && static_cast<std::int64_t>(size) == rel->Size) phase = "check";

  if (auto r = fns_.Download(job->ctx, *rel, *path, bytesEmitter(phase)); !r) {
    if (base::isCancelled(r.error())) return base::fail(kErrCancelled);
    return base::fail(r.error());
  }

  std::vector<stick::Release> known;
  {
    std::lock_guard lock(mu);
    known = releases;
  }
  // Without a fetched list nothing is pruned. Otherwise the first three releases are passed on
  // together with the one just downloaded, which may be older than those; if it is among them, it
  // is simply listed twice.
  if (!known.empty()) {
    if (known.size() > 3) known.resize(3);
    known.push_back(*rel);
    (void)fns_.PruneCache(known);
  }
  return useISO(*path, rel->SHA256, rel);
}

Result<std::optional<ISOInfo>> App::ChooseISO() {
  if (!ctx.shell) return base::fail("the window is not ready");
  // The dialog is shown before the job starts, so an open dialog does not block other work.
  // Closing it without a choice gives an empty path, returned as an empty optional and not as an
  // error.
  auto chosen = ctx.shell->OpenFile({.DefaultDirectory = downloadsDir(),
                                     .DefaultFilename = "",
                                     .Title = kChooseTitle,
                                     .Filters = {{"ISO images (*.iso)", "*.iso"}}});
  if (!chosen) return base::fail(chosen.error());
  if (chosen->empty()) return std::optional<ISOInfo>{};

  auto job = startJob();
  if (!job) return base::fail(job.error());
  Finally done(job->finish);

  {
    // Opened and closed again at once, so that a file which cannot be opened as an image fails
    // before the long hashing starts.
    auto img = stick::OpenISO(*chosen);
    if (!img) return base::fail(img.error());
    (void)img->Close();
  }
  auto digest = fns_.HashFile(job->ctx, *chosen, bytesEmitter("check"));
  if (!digest) {
    if (base::isCancelled(digest.error())) return base::fail(kErrCancelled);
    return base::fail(digest.error());
  }
  auto rel = findRelease("", *digest);
  auto info = useISO(*chosen, *digest, rel);
  if (!info) return base::fail(info.error());
  return std::optional<ISOInfo>(*info);
}

Result<ISOInfo> App::useISO(const std::string& path, const std::string& digest,
                            const std::optional<stick::Release>& r) {
  auto img = stick::OpenISO(path);
  if (!img) return base::fail(img.error());
  struct Closer {
    stick::ISO& iso;
    ~Closer() { (void)iso.Close(); }
  } closer{*img};

  std::error_code ec;
  const auto size = std::filesystem::file_size(base::u8path(path), ec);
  if (ec) return base::fail(fmt::format("stat {}: {}", path, ec.message()));

  ISOInfo info;
  info.Path = path;
  // Verified means that a known release has this digest. Only then is the version taken from the
  // release; otherwise it is what the image itself states.
  info.Verified = r.has_value() && r->SHA256 == digest;
  info.Version = info.Verified ? r->Version : img->Version();
  info.SHA256 = digest;
  info.Size = static_cast<std::int64_t>(size);
  info.BIOS = img->HasBIOSBoot();

  std::lock_guard lock(mu);
  // Reached only when every step before it succeeded, so a failed attempt leaves the previously
  // chosen image in place.
  iso = std::make_shared<const ISOInfo>(info);
  return info;
}

// ---------------------------------------------------------------------------
// Drives and the preparation

Result<std::vector<stick::Drive>> App::Drives(bool showAll) {
  auto list = fns_.ListDrives(showAll);
  if (!list) return base::fail(list.error());
  return *list;
}

std::optional<std::string> App::PrepareProblem() const {
  if (!fns_.PrepareProblem) return std::nullopt;
  return fns_.PrepareProblem();
}

// Gives the volume labels in quotes, joined by "and", or the drive's own name when no volume has a
// label.
std::string stickName(const stick::Drive& d) {
  std::vector<std::string> labels;
  for (const auto& v : d.Volumes) {
    if (!v.Label.empty()) labels.push_back("\u201C" + v.Label + "\u201D");
  }
  if (labels.empty()) return d.Name;
  return fmt::format("{}", fmt::join(labels, " and "));
}

std::string eraseQuestion(const stick::Drive& d) {
  std::vector<std::string> mounts;
  for (const auto& v : d.Volumes) {
    if (v.Mount.empty()) continue;
    std::string m = v.Mount;
    if (m.back() == '\\') m.pop_back();
    mounts.push_back(m);
  }
  std::string list = mounts.empty() ? "" : fmt::format(", {}", fmt::join(mounts, " "));
  return fmt::format(
      "Everything on {} ({}, {}{}) will be deleted. This cannot be undone.\n\nErase it and create the Wren stick?",
      stickName(d), d.Name, stick::HumanSize(d.Size), list);
}

std::string driveKey(const stick::Drive& d) {
  // Ties a confirmation to one particular drive. ID alone would not do, since another stick can
  // appear under the same number. The separators keep the key from ever being empty, so it cannot
  // equal a cleared confirmation.
  return fmt::format("{}|{}|{}|{}", d.ID, d.Serial, d.Name, d.Size);
}

Result<bool> App::ConfirmErase(const stick::Drive& d) {
  if (!ctx.shell) return base::fail("the window is not ready");
  auto answer = ctx.shell->Question({.Title = "Erase " + stickName(d) + "?",
                                     .Message = eraseQuestion(d),
                                     .Buttons = {kCancelLabel, kErase},
                                     .DefaultButton = kCancelLabel,
                                     .CancelButton = kCancelLabel});
  if (!answer) return base::fail(answer.error());
  const bool yes = *answer == kErase || *answer == kYes;
  std::lock_guard lock(mu);
  // Each answer replaces the one before, so choosing Cancel also withdraws an earlier consent, and
  // only the drive confirmed last can be erased.
  confirmed.clear();
  if (yes) confirmed = driveKey(d);
  return yes;
}

std::string elapsedText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  // Adding half a second before the cut to whole seconds rounds to the nearest: 3725.6 s becomes
  // 3726, shown as 1h2m6s, and 59.5 s becomes 1m0s.
  const std::int64_t total = duration_cast<seconds>(d + milliseconds(500)).count();
  const std::int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

Result<stick::PrepareResult> App::Prepare(const stick::Drive& d, const std::string& mode) {
  std::string isoPath;
  {
    std::lock_guard lock(mu);
    if (busy || cancel) return base::fail(kErrBusy);
    if (!iso) return base::fail(kErrNoISO);
    isoPath = iso->Path;
    // The confirmation is used up here, whatever the mode and even if a later check refuses, so
    // each fresh preparation needs a new question. The clear is needed because a moved-from string
    // has no guaranteed content.
    std::string token = std::move(confirmed);
    confirmed.clear();
    if (mode == stick::kModeFresh && driveKey(d) != token) return base::fail(kErrNotConfirmed);
  }
  // Said before anything is asked of the stick.
  if (auto why = PrepareProblem()) return base::fail(*why);
  {
    std::lock_guard lock(mu);
    // Checked again because the lock was released during PrepareProblem, when a job or another
    // preparation may have started. Test and setting of busy share one lock, so only one caller
    // gets through.
    if (busy || cancel) return base::fail(kErrBusy);
    busy = true;
    // Replaces the whole record, which drops the result or error of the previous run. Progress is
    // null until the first report and then holds only the latest one, while the log keeps every
    // line.
    run = {{"running", true}, {"mode", mode}, {"progress", nullptr}, {"log", nlohmann::ordered_json::array()}};
  }
  // Declared before the lock at the end of the method and so destroyed after it: that lock is
  // already released when this function takes the mutex. The outcome is therefore recorded before
  // running turns false, and a reader who sees the end also finds the result or error.
  Finally idle([this] {
    std::lock_guard lock(mu);
    busy = false;
    run["running"] = false;
  });

  const auto started = std::chrono::steady_clock::now();
  stick::Options opts;
  opts.Drive = d;
  opts.ISOPath = isoPath;
  opts.Mode = mode;
  // Each report is noted for Running before it is sent, under the lock, so
  // that a page reading the state finds every line it missed.
  opts.OnProgress = [this](int step, const std::string& detail, double fraction, double overall) {
    auto p = stick::progressToJson({.Step = step, .Fraction = fraction, .Overall = overall, .Detail = detail});
    {
      std::lock_guard lock(mu);
      run["progress"] = p;
    }
    emit("progress", std::move(p));
  };
  opts.OnLog = [this](const std::string& line) { logLine(line); };
  auto r = fns_.Prepare(opts);
  // Must come before the lock below, since logLine takes the same mutex.
  if (r) logLine("Finished in " + elapsedText(std::chrono::steady_clock::now() - started));
  std::lock_guard lock(mu);
  if (r) {
    run["result"] = stick::prepareResultToJson(*r);
  } else {
    run["error"] = r.error().text();
  }
  return r;
}

void App::logLine(const std::string& line) {
  {
    // The line is stored first and sent after the lock is released, as with progress, so a page
    // that calls Running may meet a line twice but does not miss one.
    std::lock_guard lock(mu);
    run["log"].push_back(line);
  }
  emit("log", line);
}

nlohmann::ordered_json App::Running() {
  std::lock_guard lock(mu);
  // Returns a copy made under the lock, which the caller can read while the preparation goes on
  // changing the original.
  return run;
}

bool App::preparing() {
  std::lock_guard lock(mu);
  return busy;
}

std::string App::confirmedForTest() {
  std::lock_guard lock(mu);
  return confirmed;
}

void App::setISOForTest(const ISOInfo& i) {
  std::lock_guard lock(mu);
  iso = std::make_shared<const ISOInfo>(i);
}

std::optional<ISOInfo> App::isoForTest() {
  std::lock_guard lock(mu);
  if (!iso) return std::nullopt;
  return *iso;
}

}  // namespace app
