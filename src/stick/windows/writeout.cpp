// Writing out the stick's caches and finding its device for the eject.
#include "base/text.h"
#include "stick/drives.h"
#include "stick/powershell.h"
#include "stick/windows/backend.h"

namespace stick {

namespace {

// Disk number. Writes out every lettered partition of the disk, then prints
// the disk's device instance path.
constexpr std::string_view kFinishFormat = R"PS(
$n = %d
foreach ($p in @(Get-Partition -DiskNumber $n | Where-Object { [int][char]$_.DriveLetter -ne 0 })) {
  Write-VolumeCache -DriveLetter $p.DriveLetter
}
(Get-CimInstance Win32_DiskDrive -Filter "Index=$n").PNPDeviceID)PS";

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The drive letter of a root such as "E:\" ("E"). Only a letter can come
// back, so nothing but a letter ever lands between the script's quotes; a
// root without one gives the empty text, which Write-VolumeCache refuses.
std::string driveLetter(std::string_view root) {
  if (root.size() >= 2 && asciiLetter(root[0]) && root[1] == ':') return std::string(1, root[0]);
  return {};
}

}  // namespace

std::string flushScript(const mounts& m) {
  return "Write-VolumeCache -DriveLetter '" + driveLetter(m.Boot) + "','" + driveLetter(m.Data) + "'";
}

std::string finishScript(std::int64_t n) { return Logf::formatLine(kFinishFormat, {{std::to_string(n), true}}); }

Result<void> WindowsBackend::flush(const Ctx& ctx, const mounts& m) {
  if (auto out = powershell(ctx, flushScript(m)); !out) {
    return base::fail(base::wrap("flushing the stick", std::move(out.error())));
  }
  return base::ok();
}

Result<void> WindowsBackend::finish(const Ctx& ctx, const Logf& logf, const Drive& drive, const mounts&) {
  auto n = diskNumber(drive);
  if (!n) return base::fail(std::move(n.error()));
  auto out = powershell(ctx, finishScript(*n));
  if (!out) return base::fail(base::wrap("writing out the stick", std::move(out.error())));
  const std::string instancePath = lastLines(*out, 1);
  if (instancePath.empty()) return base::fail("could not find the stick's device to eject it");
  logf("Ejecting %s", instancePath);
  return ejectDevice(ctx, instancePath, *ops_, wait_);
}

}  // namespace stick
