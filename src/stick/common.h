// Types every subject of the stick package shares.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace stick {

using base::Ctx;
using base::Error;
using base::Result;

// Progress of a long transfer: bytes done so far, bytes expected in all.
// May be empty.
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

// One line for a preparation's log.
using LogFn = std::function<void(const std::string& line)>;

// The tool's version text, reported to the page and written into the
// marker file of every stick.
inline constexpr const char* kToolVersion = "usb-v1.1";

}  // namespace stick
