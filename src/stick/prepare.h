// The preparation pipeline: turns a chosen stick and a chosen installer image
// into a bootable installer stick, reporting progress and log lines.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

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
  ::stick::Drive Drive;
  std::string ISOPath;
  ::stick::Mode Mode;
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

// Runs the whole preparation under a context that is never cancelled: once
// begun it runs to its end or to its first error.
Result<PrepareResult> Prepare(const Options& opts);

}  // namespace stick
