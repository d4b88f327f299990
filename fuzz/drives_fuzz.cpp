// Fuzzes the drive listing as Windows gives it: the listing script's JSON
// read into disks, the drives made from them, and the filtering, judging
// and sorting the page's list goes through. A backend of the fuzzer's own
// hands the input's disks to the portable listing, so no process runs.
// Beyond crashes, it holds the listing to its contract:
// - every disk printed becomes one drive, in order, numbered and named as
//   printed (virtual disks only when allowed, then as USB);
// - the page's list holds no built-in disk, is sorted by ID as text, and
//   without "show all" only USB disks up to 300 GB, a part of the full list;
// - a judged drive's reason is empty exactly when it is eligible, and an
//   eligible drive has a size and sector size the rules allow;
// - a drive written as the page gets it reads back as the same drive;
// - a drive's device path leads back to its ID.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "stick/backend.h"
#include "stick/drives.h"
#include "stick/windows/backend.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "drives_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class InputBackend : public stick::Backend {
 public:
  std::vector<stick::ListedDisk> disks;
  stick::Result<std::vector<stick::ListedDisk>> listDisks() override { return disks; }
  stick::Result<std::string> deviceID(const std::string&) override { return base::fail("not listed"); }
};

bool asciiEqualFold(std::string_view a, std::string_view b) { return base::toLowerAscii(a) == base::toLowerAscii(b); }

bool hasAsciiLabel(const stick::Drive& d, std::string_view label) {
  for (const auto& v : d.Volumes) {
    if (asciiEqualFold(v.Label, label)) return true;
  }
  return false;
}

void checkJudged(const stick::Drive& d) {
  const std::string text = stick::driveToJsonText(d);
  if (d.Eligible == !d.Reason.empty()) fault("eligible and reason disagree", text);
  if (d.Eligible && (d.Size < stick::kMinStickSize || d.Size > stick::kMaxStickSize)) fault("eligible at this size", text);
  if (d.Eligible && d.SectorSize != 0 && d.SectorSize != 512) fault("eligible with this sector size", text);
  if (!d.Eligible && d.Size >= stick::kMinStickSize && d.Size <= stick::kMaxStickSize &&
      (d.SectorSize == 0 || d.SectorSize == 512)) {
    fault("refused though the rules allow it", text);
  }
  if (hasAsciiLabel(d, stick::kBootLabel) && hasAsciiLabel(d, stick::kDataLabel) && !d.WrenStick) {
    fault("both labels but not a Wren stick", text);
  }
  stick::Drive again = d;
  stick::judge(again);
  if (!(again == d)) fault("judging again changes the drive", text);
  // Texts read from JSON are valid UTF-8, so the page's JSON keeps them.
  auto back = stick::driveFromJsonText(text);
  if (!back) fault("the page's JSON does not read back", back.error().text());
  if (!(*back == d)) fault("the page's JSON reads back as another drive", text);
}

bool sortedById(const std::vector<stick::Drive>& ds) {
  for (std::size_t i = 1; i < ds.size(); ++i) {
    if (ds[i].ID < ds[i - 1].ID) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  auto listed = stick::listedDisks(output);
  if (!listed) return 0;

  InputBackend backend;
  backend.disks = *listed;
  stick::ScopedBackend scoped(backend);

  for (const bool allowVhd : {false, true}) {
    if (allowVhd) setenv("WREN_USB_ALLOW_VHD", "1", 1);
    else unsetenv("WREN_USB_ALLOW_VHD");

    auto drives = stick::listDrives();
    if (!drives) fault("listing failed", drives.error().text());
    std::size_t k = 0;
    for (const auto& [disk, device] : *listed) {
      const bool virt = disk.Bus == stick::kFileBackedVirtual;
      if (virt && !allowVhd) continue;
      if (k >= drives->size()) fault("a disk is missing", disk.Name);
      const auto& d = (*drives)[k++];
      if (d.ID != std::to_string(disk.Number) || d.Device != device || d.Name != base::trimSpace(disk.Name) ||
          d.Size != disk.Size || d.Bus != (virt ? "USB" : disk.Bus) || d.Serial != disk.Serial || !d.Removable ||
          d.SectorSize != disk.Sector || d.Volumes != disk.Volumes || d.WrenStick || d.Eligible || !d.Reason.empty()) {
        fault("a drive differs from its disk", stick::driveToJsonText(d));
      }
      if (device != stick::physicalDrivePath(disk.Number)) fault("device path", device);
      if (disk.Number >= 0) {
        stick::WindowsBackend windows;
        auto id = windows.deviceID(device);
        if (!id || *id != d.ID) fault("the device path does not lead back to the ID", device);
        auto n = stick::diskNumber(d);
        if (!n || *n != disk.Number) fault("the ID does not read back as the number", d.ID);
      }
    }
    if (k != drives->size()) fault("more drives than disks", output);

    auto all = stick::ListDrives(true);
    auto usb = stick::ListDrives(false);
    if (!all || !usb) fault("judged listing failed", "");
    if (!sortedById(*all) || !sortedById(*usb)) fault("not sorted by ID", output);
    std::size_t notInternal = 0;
    for (const auto& d : *drives) notInternal += !stick::internalBus(d.Bus);
    if (all->size() != notInternal) fault("show-all lost or kept the wrong drives", output);
    std::size_t at = 0;
    for (const auto& d : *usb) {
      if (!stick::equalFold(d.Bus, "usb") || d.Size > stick::kMaxUsbSizeShown) fault("offered without show-all", d.Bus);
      while (at < all->size() && !((*all)[at] == d)) ++at;
      if (at == all->size()) fault("a drive offered without show-all is missing with it", d.ID);
      ++at;
    }
    for (const auto& d : *all) {
      if (stick::internalBus(d.Bus)) fault("a built-in disk is offered", d.Bus);
      checkJudged(d);
    }
  }
  return 0;
}
