// Fuzzes the bridge's dispatch of the page's calls: the method's name, its
// JSON arguments read into the declared types, the controller's method and
// the reply's encoding. The controller runs on fakes of its stick functions
// and of the window shell (no network, no disk, no dialog); the one image
// it opens is held in memory.
//
// An input is a few lines, each one call: the method's name, a space and
// the arguments as the page sends them (a JSON array). A line "#TEXT" sets
// the text the fakes put into what they give back (a drive's name and
// label, a release's version and date, the preparation's eject error): any
// bytes, not always UTF-8. A line "!" makes the fakes fail from then on,
// with that text as their error.
//
// Beyond crashes, it holds the bridge to its contract:
// - every reply is valid UTF-8 (the page gets it as a string), a result is
//   JSON of the method's shape, an error a plain text;
// - a call with the wrong arguments reaches no method;
// - the drive and the mode that reach the preparation are those of the
//   arguments, and a drive argument read, written and read again is the
//   same drive;
// - each drive in a drive list reads back, and its reason is empty exactly
//   when it is eligible.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bridge.h"
#include "base/text.h"
#include "stick/drives.h"

namespace {

using nlohmann::json;

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "bridge_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool validUtf8(std::string_view s) { return base::utf16ToUtf8(base::utf8ToUtf16(s)) == s; }

// The installer image the fakes "download" and the file dialog "chooses",
// in memory.
std::string gImagePath;
std::int64_t gImageSize = 0;

class FakeShell : public shell::Shell {
 public:
  void Emit(const std::string&, nlohmann::ordered_json) override {}
  base::Result<std::string> Question(const shell::QuestionDialog&) override { return std::string("Erase"); }
  base::Result<std::string> OpenFile(const shell::OpenFileDialog&) override { return gImagePath; }
  base::Result<void> OpenURL(const std::string&) override { return base::ok(); }
};

struct Fakes {
  std::string text = "Wren Stick";
  bool failing = false;
  std::optional<stick::Options> prepared;

  base::Error error() const { return base::Error(text); }

  stick::Release release(std::string version, char digit) const {
    return {.Version = std::move(version),
            .URL = "https://downloads.wrenlocal.com/installer/wren-local-live.iso",
            .SHA256 = std::string(64, digit),
            .Size = gImageSize,
            .Date = text};
  }

  app::StickFunctions functions() {
    app::StickFunctions f;
    f.FetchRelease = [this](const base::Ctx&, const std::string&) -> base::Result<stick::Release> {
      if (failing) return base::fail(error());
      return release("2.1", 'a');
    };
    f.FetchReleases = [this](const base::Ctx&, const std::string&) -> base::Result<std::vector<stick::Release>> {
      if (failing) return base::fail(error());
      return std::vector<stick::Release>{release(text, 'c'), release("2.1", 'a'), release("2.0", 'b'),
                                         release("1.9", 'd')};
    };
    f.CachePath = [this](const stick::Release&) -> base::Result<std::string> {
      if (failing) return base::fail(error());
      return gImagePath;
    };
    f.Download = [this](const base::Ctx& ctx, const stick::Release& r, const std::string&,
                        const stick::ProgressFn& progress) -> base::Result<void> {
      progress(r.Size / 2, r.Size);
      if (auto e = ctx->err()) return base::fail(*e);
      if (failing) return base::fail(error());
      return base::ok();
    };
    f.PruneCache = [](const std::vector<stick::Release>&) -> base::Result<void> { return base::ok(); };
    f.HashFile = [this](const base::Ctx&, const std::string&, const stick::ProgressFn&) -> base::Result<std::string> {
      if (failing) return base::fail(error());
      return std::string(64, 'b');
    };
    f.ListDrives = [this](bool all) -> base::Result<std::vector<stick::Drive>> {
      if (failing) return base::fail(error());
      std::vector<stick::Drive> ds(all ? 3 : 1);
      for (std::size_t i = 0; i < ds.size(); ++i) {
        auto& d = ds[i];
        d.ID = std::to_string(i + 1);
        d.Device = "\\\\.\\PhysicalDrive" + d.ID;
        d.Name = i == 0 ? text : "Flash Disk";
        d.Size = i == 2 ? 8'000'000'000 : 15'502'147'584;
        d.Bus = "USB";
        d.Serial = text;
        d.Removable = true;
        d.SectorSize = i == 1 ? 4096 : 512;
        d.Volumes = {{.Label = text, .FS = "FAT32", .Mount = "E:\\", .Size = 1 << 30}};
        stick::judge(d);
      }
      return ds;
    };
    f.Prepare = [this](const stick::Options& o) -> base::Result<stick::PrepareResult> {
      prepared = o;
      o.OnLog(text);
      o.OnProgress(1, text, 0.5, 0.3);
      if (failing) return base::fail(error());
      return stick::PrepareResult{.Ejected = false, .EjectError = text};
    };
    f.HostIsARM = [] { return false; };
    f.DriveAccessProblem = [] { return std::optional<std::string>(); };
    return f;
  }
};

struct Call {
  std::string method;
  std::string args;
};

std::size_t arity(std::string_view m) {
  if (m == "Download" || m == "Drives" || m == "ConfirmErase") return 1;
  if (m == "Prepare") return 2;
  return 0;
}

const json* requireKeys(const json& v, std::initializer_list<const char*> keys, std::string_view what) {
  if (!v.is_object()) fault("not an object", what);
  for (const char* k : keys) {
    if (!v.contains(k)) fault("a key is missing", k);
  }
  return &v;
}

void checkDriveArg(const json& v) {
  if (!v.is_object()) return;
  auto d = stick::driveFromJson(v);
  if (!d) return;
  auto back = stick::driveFromJsonText(stick::driveToJsonText(*d));
  if (!back || !(*back == *d)) fault("a drive argument does not read back", v.dump());
}

// A result's JSON has the shape of the method's result.
void checkResult(const std::string& method, const json& v, const std::string& text) {
  if (method == "Info") {
    requireKeys(v, {"version", "os", "guideUrl", "arm"}, text);
    if (v["version"] != stick::kToolVersion) fault("Info's version", text);
  } else if (method == "Steps") {
    if (v != json(std::vector<std::string>(app::StepNames.begin(), app::StepNames.end()))) fault("Steps", text);
  } else if (method == "OpenGuide" || method == "Cancel") {
    if (!v.is_null()) fault("no result expected", text);
  } else if (method == "Release" || method == "Releases") {
    const json list = method == "Release" ? json::array({v}) : v;
    if (!list.is_array() || list.empty() || list.size() > 3) fault("a release list of 1 to 3", text);
    for (const auto& r : list) {
      requireKeys(r, {"version", "url", "sha256", "size"}, text);
      stick::Release back;
      if (!stick::decodeRelease(r.dump(), back)) fault("a release does not read back", text);
    }
  } else if (method == "Download" || method == "ChooseISO") {
    if (method == "ChooseISO" && v.is_null()) return;
    requireKeys(v, {"path", "version", "sha256", "size", "verified", "bios"}, text);
  } else if (method == "Drives") {
    if (!v.is_array()) fault("Drives gives an array", text);
    for (const auto& item : v) {
      auto d = stick::driveFromJson(item);
      if (!d) fault("a listed drive does not read back", d.error().text());
      if (d->Eligible == !d->Reason.empty()) fault("eligible and reason disagree", item.dump());
    }
  } else if (method == "ConfirmErase") {
    if (!v.is_boolean()) fault("ConfirmErase gives a boolean", text);
  } else if (method == "Prepare") {
    requireKeys(v, {"ejected", "ejectError"}, text);
  }
}

void run(const std::vector<Call>& calls, Fakes& fakes) {
  FakeShell shell;
  auto a = std::make_shared<app::App>(fakes.functions());
  a->startup({base::Context::background(), &shell});
  for (const auto& c : calls) {
    if (c.method == "!") {
      fakes.failing = true;
      continue;
    }
    fakes.prepared.reset();
    const app::Reply r = app::dispatch(*a, c.method, c.args);
    if (!validUtf8(r.value)) fault("a reply is not valid UTF-8", r.value);

    const json args = json::parse(c.args.empty() ? std::string("[]") : c.args, nullptr, false);
    const bool wellFormed = !args.is_discarded() && args.is_array() && args.size() == arity(c.method);
    if (r.ok && !wellFormed) fault("a call with the wrong arguments succeeded", c.method + " " + c.args);
    if (wellFormed) {
      for (const auto& v : args) checkDriveArg(v);
    }

    if (fakes.prepared) {
      if (!wellFormed || c.method != "Prepare") fault("the preparation ran for another call", c.method);
      auto d = args[0].is_null() ? base::Result<stick::Drive>(stick::Drive{}) : stick::driveFromJson(args[0]);
      if (!d || !(*d == fakes.prepared->Drive)) fault("the drive that reached the preparation", c.args);
      const std::string mode = args[1].is_string() ? args[1].get<std::string>() : "";
      if (fakes.prepared->Mode != mode) fault("the mode that reached the preparation", c.args);
    }

    if (r.ok) {
      const json v = json::parse(r.value, nullptr, false);
      if (v.is_discarded()) fault("a result is not JSON", r.value);
      checkResult(c.method, v, r.value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* path = std::getenv("WREN_FUZZ_IMAGE");
  if (!path) path = WREN_FUZZ_IMAGE;
  std::ifstream in(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.empty()) fault("no installer image (make it with make_text_seeds.sh, or set WREN_FUZZ_IMAGE)", path);
  const int fd = memfd_create("installer.iso", 0);
  if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
    fault("cannot hold the image in memory", path);
  }
  gImagePath = "/proc/self/fd/" + std::to_string(fd);
  gImageSize = static_cast<std::int64_t>(image.size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Fakes fakes;
  std::vector<Call> calls;
  for (auto line : base::split(input, '\n')) {
    if (calls.size() == 12) break;
    if (line.starts_with("#")) {
      fakes.text = std::string(line.substr(1));
      continue;
    }
    const auto space = line.find(' ');
    calls.push_back({std::string(line.substr(0, space)),
                     space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1))});
  }
  run(calls, fakes);
  return 0;
}
