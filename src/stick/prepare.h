// The preparation pipeline: turns a chosen stick and a chosen installer image
// into a bootable installer stick, reporting progress and log lines.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "stick/backend.h"
#include "stick/common.h"
#include "stick/drive.h"

namespace stick {

// "fresh" erases and partitions the whole stick; "update" keeps the stick's
// partitions and the data partition's content. Any other text is refused
// (after the drive checks).
using Mode = std::string;
inline constexpr const char* kModeFresh = "fresh";
inline constexpr const char* kModeUpdate = "update";

// Receives every progress report: the step index (0..4), the detail text,
// the step's fraction (-1: under way, not measured) and the overall fraction.
using StepFn =
    std::function<void(int step, const std::string& detail, double fraction, double overall)>;

// What the caller hands to Prepare.
struct Options {
  stick::Drive Drive;
  std::string ISOPath;
  stick::Mode Mode;
  StepFn OnProgress;  // may be empty
  LogFn OnLog;        // may be empty
};

// The "progress" event's payload ("step", "fraction", "overall", "detail").
struct Progress {
  int Step = 0;
  double Fraction = 0;
  double Overall = 0;
  std::string Detail;
  bool operator==(const Progress&) const = default;
};
nlohmann::ordered_json progressToJson(const Progress& p);

// What Prepare returns beside its error ("ejected", "ejectError"). Only
// meaningful when there is no error; on an error both fields are zero.
struct PrepareResult {
  bool Ejected = false;
  std::string EjectError;
  bool operator==(const PrepareResult&) const = default;
};
nlohmann::ordered_json prepareResultToJson(const PrepareResult& r);

// The share of the whole preparation that each of the five steps carries,
// index by index with StepNames. They add up to 1.
inline constexpr std::array<double, 5> stepWeights = {0.05, 0.55, 0.33, 0.02, 0.05};

// The overall fraction of a progress report: the weights of the steps before
// `step`, plus this step's weight times `fraction` when it is above 0.
double overallFraction(int step, double fraction);

// The marker file at the boot partition's root, and the data partition's
// folders a preparation creates.
inline constexpr const char* kMarkerFile = "wren-usb.json";
inline constexpr std::array<const char*, 2> kDataFolders = {"wren-logs", "wren-certs"};

// The marker file's record ("version", "prepared", "tool").
struct Marker {
  std::string Version;
  std::chrono::system_clock::time_point Prepared;
  std::string Tool;
};

// The marker file's content: indented JSON, members in the order version,
// prepared, tool, and a final line feed.
std::string markerText(const Marker& m);

// RFC 3339 in UTC with up to nine digits of the second's fraction, its
// trailing zeros dropped and no fraction when it is zero:
// "2026-03-01T10:00:00.5Z", "2026-03-01T10:00:00Z".
std::string rfc3339(std::chrono::system_clock::time_point t);

// The time the marker records; tests put a fixed clock in place.
using NowFn = std::function<std::chrono::system_clock::time_point()>;

// The image's boot-code blob (kBIOSBootPath), which must exist. The boot
// code may fill at most kMaxBootCodeBytes (what fits before the first
// partition); whole zero sectors after that are accepted and left out,
// anything else there is refused.
class ISO;
Result<std::vector<std::uint8_t>> readBootCode(ISO& iso);

// Runs the preparation under `ctx`, filling `result` only on its way to
// success. `now` (empty: the system clock) gives the marker's time.
Result<void> prepare(const Ctx& ctx, PrepareResult& result, const Options& opts, const NowFn& now = {});

// Runs the whole preparation under a context that is never cancelled: once
// begun it runs to its end or to its first error.
Result<PrepareResult> Prepare(const Options& opts);

}  // namespace stick
