// The disk records that travel between the listing, the page and the
// preparation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace stick {

// One partition of a disk with what the system knows of its volume.
struct Volume {
  std::string Label;  // file-system label; empty without volume or label
  std::string FS;     // file-system name; empty without volume
  std::string Mount;  // where the volume is reachable (E:\ on Windows); empty when not
  std::int64_t Size = 0;
  bool operator==(const Volume&) const = default;
};

// One disk as offered to the page and handed back by it.
struct Drive {
  std::string ID;      // disk number in decimal
  std::string Device;  // raw device path
  std::string Name;
  std::int64_t Size = 0;
  std::string Bus;
  std::string Serial;
  bool Removable = false;
  std::int64_t SectorSize = 0;  // 0 when the system reports none
  std::vector<Volume> Volumes;
  bool WrenStick = false;
  bool Eligible = false;
  std::string Reason;
  bool operator==(const Drive&) const = default;
};

// The JSON of the page: every key present, in the order of the fields
// (ordered_json keeps it; plain json sorts keys by name)
// ("label", "fs", "mount", "size"; "id", "device", "name", "size", "bus",
// "serial", "removable", "sectorSize", "volumes", "wrenStick", "eligible",
// "reason").
nlohmann::ordered_json volumeToJson(const Volume& v);
nlohmann::ordered_json driveToJson(const Drive& d);
std::string driveToJsonText(const Drive& d);

// Reads a drive as the page sends it back. A missing key or a null leaves
// the field empty, zero or false; a value of the wrong type is an error.
base::Result<Drive> driveFromJson(const nlohmann::json& j);
base::Result<Drive> driveFromJsonText(std::string_view text);

// For nlohmann's get<>() and implicit conversions. from_json throws
// nlohmann::json::type_error on a value of the wrong type (the library's
// way), so callers in our code use driveFromJson.
void to_json(nlohmann::json& j, const Volume& v);
void to_json(nlohmann::json& j, const Drive& d);
void to_json(nlohmann::ordered_json& j, const Volume& v);
void to_json(nlohmann::ordered_json& j, const Drive& d);
void from_json(const nlohmann::json& j, Volume& v);
void from_json(const nlohmann::json& j, Drive& d);

}  // namespace stick
