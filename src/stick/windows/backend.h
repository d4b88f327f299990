// The Windows backend: what Windows knows of its disks comes from PowerShell's
// Storage cmdlets through the one runner (stick/powershell.h). The script
// texts and the reading of their output are plain text work, so this file
// builds and is tested on every system; the Win32 leaves live in
// *_win32.cpp files.
#pragma once

#include <string>
#include <string_view>

#include "stick/backend.h"

namespace stick {

// The drive-listing script: every disk that is neither the boot nor the
// system disk, with its partitions and volumes, as one line of JSON.
extern const std::string_view kListDrivesScript;

// The raw device path of a Windows disk number.
std::string physicalDrivePath(std::int64_t number);

class WindowsBackend : public Backend {
 public:
  Result<std::vector<ListedDisk>> listDisks() override;
  Result<std::string> deviceID(const std::string& device) override;
};

}  // namespace stick
