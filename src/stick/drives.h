// Drive discovery: listing the disks, judging which may become a Wren stick
// and why the others may not, and finding the chosen disk again before it is
// touched. The system-facing half (running the listing script on Windows,
// reading sysfs on Linux) sits behind the backend (stick/backend.h); what is
// here is the same on every system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stick/common.h"
#include "stick/drive.h"

namespace stick {

// One disk as the Windows listing script prints it. The Linux listing fills
// the same record from sysfs, with the kernel's diskseq as the number.
struct psDisk {
  std::int64_t Number = 0;
  std::string Name;
  std::int64_t Size = 0;
  std::string Bus;
  std::string Serial;
  std::int64_t Sector = 0;
  std::vector<Volume> Volumes;
  bool operator==(const psDisk&) const = default;
};

// Reads the listing script's output: trimmed of white space, a JSON array of
// disk objects. Keys that are not ours are ignored; a missing key (or null)
// leaves its field empty or zero. Errors are the reader's message alone
// (the caller adds "listing drives: ").
Result<std::vector<psDisk>> parsePsDisks(std::string_view output);

// The bus text of a virtual hard disk file attached as a disk.
inline constexpr std::string_view kFileBackedVirtual = "File Backed Virtual";

// The volume labels of a prepared stick.
inline constexpr std::string_view kBootLabel = "WRENBOOT";
inline constexpr std::string_view kDataLabel = "WREN";

// Sizes the judgement uses.
inline constexpr std::int64_t kMinStickSize = 14'000'000'000;        // "16 GB" sticks hold a little less
inline constexpr std::int64_t kMaxStickSize = 2'199'023'255'552;     // 2^41: the MBR's limit with 512-byte sectors
inline constexpr std::int64_t kMaxUsbSizeShown = 300'000'000'000;    // larger USB disks are hard disks

// Every listed disk in the system's order, not filtered by bus or size and
// not judged; virtual disks only with WREN_USB_ALLOW_VHD=1, then as "USB".
// Errors read "listing drives: ...".
Result<std::vector<Drive>> listDrives();

// The disks the page may offer: built-in buses never; without showAll only
// USB disks up to 300 GB. Each judged; sorted by ID as text. The error of
// listDrives unchanged.
Result<std::vector<Drive>> ListDrives(bool showAll);

// Sets WrenStick, Eligible and Reason.
void judge(Drive& d);

// Byte counts for people, in decimal units: "15.5 GB", "1000 MB", "-1 bytes".
std::string HumanSize(std::int64_t n);

// The drive with this ID, freshly listed (not judged), or "the selected
// drive is no longer connected".
Result<Drive> lookupDrive(std::string_view id);

// Nothing when `was` (as the user chose it) and `now` (as found again) are
// the same disk: same name, size and serial, byte for byte.
Result<void> sameDrive(const Drive& was, const Drive& now);
// sameDrive's refusal: "the selected drive changed (was …); please choose
// it again". Also given by a backend that finds another disk behind the
// chosen drive's device.
Error driveChanged(const Drive& was, const Drive& now);

// The drive's disk number; "invalid disk number %q" unless its ID is a
// decimal integer (optional sign, leading zeros allowed) that is 0 or more.
Result<std::int64_t> diskNumber(const Drive& d);

// WREN_USB_ALLOW_VHD is exactly "1", read now.
bool allowVirtual();
// A bus of built-in disks, never offered.
bool internalBus(std::string_view bus);
// One of the drive's volumes carries this label (Unicode simple case folding).
bool hasLabel(const Drive& d, std::string_view label);

// Equality under Unicode simple case folding; bytes that are not valid UTF-8
// count as U+FFFD.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace stick
