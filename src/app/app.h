// The controller: the one object bound to the page. Its capitalised methods
// are what the page can call (through the bridge, app/bridge.h); its fields
// hold what the program has learned since it started, under one lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "shell/shell.h"
#include "stick/drive.h"
#include "stick/prepare.h"
#include "stick/release.h"

namespace app {

using base::Ctx;
using base::Error;
using base::Result;

// The download server the defaults share, and the setup guide on it.
inline constexpr const char* kDownloadHost = "downloads.wrenlocal.com";
inline constexpr const char* kGuideURL = "https://downloads.wrenlocal.com/setup";

// The controller's own error texts.
inline constexpr const char* kErrBusy = "another task is still running";
inline constexpr const char* kErrCancelled = "cancelled";
inline constexpr const char* kErrNoISO = "no installer ISO has been chosen";
inline constexpr const char* kErrNotConfirmed = "erasing was not confirmed";
// The close question's title, which is also why a logoff waits.
inline constexpr const char* kQuitTitle = "Still writing the stick";

inline constexpr std::array<const char*, 5> StepNames = {
    "Prepare the stick", "Copy the installer", "Verify the copy", "Make it bootable", "Finish"};

struct Info {
  std::string Version;
  std::string OS;
  std::string GuideURL;
  bool ARM = false;
};
nlohmann::ordered_json infoToJson(const Info& i);

struct ISOInfo {
  std::string Path;
  std::string Version;
  std::string SHA256;
  std::int64_t Size = 0;
  bool Verified = false;
  bool BIOS = false;
  bool operator==(const ISOInfo&) const = default;
};
nlohmann::ordered_json isoInfoToJson(const ISOInfo& i);

struct byteEvent {
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::string Phase;
};
nlohmann::ordered_json byteEventToJson(const byteEvent& e);

// The work the controller hands to package stick. Each member defaults to
// the real function; tests put fakes in their place.
struct StickFunctions {
  std::function<Result<stick::Release>(const Ctx&, const std::string&)> FetchRelease;
  std::function<Result<std::vector<stick::Release>>(const Ctx&, const std::string&)> FetchReleases;
  std::function<Result<std::string>(const stick::Release&)> CachePath;
  std::function<Result<void>(const Ctx&, const stick::Release&, const std::string&, const stick::ProgressFn&)> Download;
  std::function<Result<void>(const std::vector<stick::Release>&)> PruneCache;
  std::function<Result<std::string>(const Ctx&, const std::string&, const stick::ProgressFn&)> HashFile;
  std::function<Result<std::vector<stick::Drive>>(bool)> ListDrives;
  std::function<Result<stick::PrepareResult>(const stick::Options&)> Prepare;
  std::function<bool()> HostIsARM;
  // What stands in the way of preparing a stick on this computer (the
  // drives are listed all the same), or nothing.
  std::function<std::optional<std::string>()> PrepareProblem;
  static StickFunctions real();
};

// A job's context and the function that ends it (call it exactly once).
struct Job {
  Ctx ctx;
  std::function<void()> finish;
};

class App {
 public:
  explicit App(StickFunctions fns);

  // Hooks of the window shell.
  void startup(const shell::Context& ctx);
  bool beforeClose(const shell::Context& ctx);

  // The methods the page calls.
  app::Info Info() const;
  std::vector<std::string> Steps() const;
  Result<void> OpenGuide();
  void Cancel();
  Result<stick::Release> Release();
  Result<std::vector<stick::Release>> Releases();
  Result<ISOInfo> Download(const std::string& version);
  // Nothing (and no error) when the user closed the dialog without a choice.
  Result<std::optional<ISOInfo>> ChooseISO();
  Result<std::vector<stick::Drive>> Drives(bool showAll);
  // Why no stick can be prepared here (the page shows it above the drive
  // list, and Prepare refuses with it), or nothing.
  std::optional<std::string> PrepareProblem() const;
  Result<bool> ConfirmErase(const stick::Drive& d);
  Result<stick::PrepareResult> Prepare(const stick::Drive& d, const std::string& mode);
  // The preparation as it stands, for a page that was loaded again while
  // one ran (its own Prepare call went with the old page): null when none
  // has run since the program started; otherwise {"running", "mode",
  // "progress" (the last Progress, or null), "log" (every line so far)} and,
  // once it has ended, "result" (its Result) or "error" (its error text).
  nlohmann::ordered_json Running();

  // A preparation runs (the window must not end on its own meanwhile).
  bool preparing();

  // Not callable from the page.
  Result<Job> startJob();
  std::optional<stick::Release> findRelease(const std::string& version, const std::string& digest);
  Result<ISOInfo> useISO(const std::string& path, const std::string& digest, const std::optional<stick::Release>& r);

  // For tests: the token and the chosen image as they are now.
  std::string confirmedForTest();
  std::optional<ISOInfo> isoForTest();
  void setISOForTest(const ISOInfo& i);

 private:
  void emit(const std::string& event, nlohmann::ordered_json value) const;
  Ctx root() const;
  stick::ProgressFn bytesEmitter(std::string phase) const;
  // Notes a line of the running preparation and sends it to the page.
  void logLine(const std::string& line);

  StickFunctions fns_;

  shell::Context ctx;  // written once by startup, before the page's first call
  std::mutex mu;
  std::function<void()> cancel;  // guarded by mu
  bool busy = false;
  std::shared_ptr<const stick::Release> release;
  std::vector<stick::Release> releases;
  std::string confirmed;
  std::shared_ptr<const ISOInfo> iso;
  // The last preparation as Running gives it; written by Prepare.
  nlohmann::ordered_json run;
};

// The one controller of the program, with every field empty.
std::shared_ptr<App> NewApp();

// Settings read from the environment at each call.
std::string manifestURL();
std::string releasesURL();
std::string downloadsDir();

// The stick texts of the erase dialog and the confirmation token.
std::string stickName(const stick::Drive& d);
std::string eraseQuestion(const stick::Drive& d);
std::string driveKey(const stick::Drive& d);

// "42s", "12m5s", "1h0m7s": rounded to the nearest second, a half rounding up.
std::string elapsedText(std::chrono::nanoseconds d);

// The lower-case name of the system the program runs on.
const char* osName();
// The computer's own processor is a 64-bit ARM one.
bool HostIsARM();
// Nothing when the program may prepare disks; otherwise the sentence the
// page shows above the drive list.
std::optional<std::string> prepareProblem();

}  // namespace app
