// The disk records that travel between the listing, the page and the
// preparation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace stick
