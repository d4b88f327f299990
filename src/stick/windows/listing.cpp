#include "stick/windows/backend.h"

#include <algorithm>

#include "stick/powershell.h"

namespace stick {

// It begins and ends with a line feed. The array wrapping and -InputObject
// make the output a JSON array even for zero or one disk.
const std::string_view kListDrivesScript = R"PS(
$list = @(Get-Disk | Where-Object { -not $_.IsBoot -and -not $_.IsSystem } | ForEach-Object {
  $d = $_
  $vols = @(Get-Partition -DiskNumber $d.Number -ErrorAction SilentlyContinue | ForEach-Object {
    $p = $_
    $v = $p | Get-Volume -ErrorAction SilentlyContinue
    $letter = ''
    if ([int][char]$p.DriveLetter -ne 0) { $letter = "$($p.DriveLetter):\" }
    [pscustomobject]@{ label = [string]$v.FileSystemLabel; fs = [string]$v.FileSystem; mount = $letter; size = [int64]$p.Size }
  })
  [pscustomobject]@{ number = [int]$d.Number; name = [string]$d.FriendlyName; size = [int64]$d.Size; bus = [string]$d.BusType;
    serial = ([string]$d.SerialNumber).Trim(); sector = [int]$d.LogicalSectorSize; volumes = $vols }
})
ConvertTo-Json -InputObject $list -Depth 4 -Compress
)PS";

namespace {
constexpr std::string_view kPhysicalDrive = "\\\\.\\PhysicalDrive";
}  // namespace

std::string physicalDrivePath(std::int64_t number) { return std::string(kPhysicalDrive) + std::to_string(number); }

Result<std::vector<ListedDisk>> listedDisks(std::string_view output) {
  auto disks = parsePsDisks(output);
  if (!disks) return base::fail(disks.error());
  std::vector<ListedDisk> listed;
  listed.reserve(disks->size());
  for (auto& d : *disks) {
    std::string device = physicalDrivePath(d.Number);
    listed.push_back(ListedDisk{std::move(d), std::move(device)});
  }
  return listed;
}

Result<std::vector<ListedDisk>> WindowsBackend::listDisks() {
  // The listing is short and the page waits for it; it is never cancelled.
  auto out = powershell(base::Context::background(), kListDrivesScript);
  if (!out) return base::fail(out.error());
  return listedDisks(*out);
}

Result<std::string> WindowsBackend::deviceID(const std::string& device) {
  // The device path is made from the disk number, so it names the same
  // number for as long as it exists.
  std::string_view rest = device;
  if (rest.starts_with(kPhysicalDrive)) {
    rest.remove_prefix(kPhysicalDrive.size());
    if (!rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::string(rest);
    }
  }
  return base::fail("the selected drive is no longer connected");
}

}  // namespace stick
