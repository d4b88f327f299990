/*
 * Turns the disks reported by the backend into Drive records, decides which may be offered, and
 * carries the records to JSON and back. The backend's records enter through listDrives, which
 * ListDrives filters, judges and sorts, while lookupDrive searches the same list unfiltered. No
 * list is kept between calls, so each lookup sees the disks as they are at that moment, and
 * sameDrive can compare an earlier record with a new one. A small set of strict field readers
 * serves both the listing script's output and the drives sent back by the page. Failures travel as
 * Result values, except in the from_json overloads, which throw.
 */
#include "stick/drives.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/unicode_case.h"
#include "stick/backend.h"

namespace stick {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Labels and bus names compare under Unicode simple case folding (the C and
// S mappings of CaseFolding.txt, generated at build time).

namespace {

// The code points of a text; bytes that are not valid UTF-8 become U+FFFD.
std::u32string codePoints(std::string_view s) {
  const std::u16string units = base::utf8ToUtf16(s);
  std::u32string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // Characters above U+FFFF arrive as two units and must be joined before folding. For U+1F600
    // the units are D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The bound on i + 1
    // keeps the read of the second unit inside the string.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) {
      out += static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      out += u;
    }
  }
  return out;
}

}  // namespace

// Lengths are compared in code points, not bytes, because simple folding maps one code point to
// one. The Kelvin sign (three bytes) therefore equals "k" (one byte), while "ß" never equals "ss".
// Two different invalid bytes compare equal, since both have become U+FFFD.
bool equalFold(std::string_view a, std::string_view b) {
  const auto ca = codePoints(a);
  const auto cb = codePoints(b);
  if (ca.size() != cb.size()) return false;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    if (ca[i] != cb[i] && base::simpleCaseFold(ca[i]) != base::simpleCaseFold(cb[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// JSON of the records. Readers check types strictly (a text where a number
// belongs is an error), but a missing key or a null leaves the field as it
// was, so a record from an older or newer writer still reads.

namespace {

// The names carry their article so that they fit straight into the error sentences.
const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a number with a fraction";
    default: return "an unknown value";
  }
}

// Gives, for example: the value of "size" is a string, not an integer.
Error wrongType(const char* key, const json& v, const char* want) {
  return Error(fmt::format("the value of \"{}\" is {}, not {}", key, typeName(v), want));
}

// The value of a key, or nothing when the key is missing or null.
const json* field(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<void> readText(const json& obj, const char* key, std::string& out) {
  const json* v = field(obj, key);
  if (!v) return base::ok();
  if (!v->is_string()) return base::fail(wrongType(key, *v, "a string"));
  out = v->get<std::string>();
  return base::ok();
}

Result<void> readInt(const json& obj, const char* key, std::int64_t& out) {
  const json* v = field(obj, key);
  if (!v) return base::ok();
  // is_number_integer is also true for unsigned values, hence the second test. The parser stores
  // -1 as signed and 5 as unsigned, so ordinary sizes take the branch below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return base::ok();
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Without this check 9223372036854775808 (2^63) would turn negative in the cast. The largest
    // value accepted is 9223372036854775807.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return base::fail(fmt::format("the value of \"{}\" is out of range", key));
    }
    out = static_cast<std::int64_t>(u);
    return base::ok();
  }
  return base::fail(wrongType(key, *v, "an integer"));
}

Result<void> readBool(const json& obj, const char* key, bool& out) {
  const json* v = field(obj, key);
  if (!v) return base::ok();
  if (!v->is_boolean()) return base::fail(wrongType(key, *v, "a boolean"));
  out = v->get<bool>();
  return base::ok();
}

Result<Volume> readVolume(const json& j) {
  Volume v;
  if (!j.is_object()) return base::fail(fmt::format("a volume is {}, not an object", typeName(j)));
  if (auto r = readText(j, "label", v.Label); !r) return base::fail(r.error());
  if (auto r = readText(j, "fs", v.FS); !r) return base::fail(r.error());
  if (auto r = readText(j, "mount", v.Mount); !r) return base::fail(r.error());
  if (auto r = readInt(j, "size", v.Size); !r) return base::fail(r.error());
  return v;
}

// A present array replaces what out held. When an element fails, out keeps the volumes read before
// it, so the caller must drop the whole record, as both callers here do. A null element is an
// error, unlike a null for the whole key.
Result<void> readVolumes(const json& obj, std::vector<Volume>& out) {
  const json* v = field(obj, "volumes");
  if (!v) return base::ok();
  if (!v->is_array()) return base::fail(wrongType("volumes", *v, "an array"));
  out.clear();
  for (const auto& item : *v) {
    auto vol = readVolume(item);
    if (!vol) return base::fail(vol.error());
    out.push_back(std::move(*vol));
  }
  return base::ok();
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string readerMessage(const json::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (const auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

}  // namespace

// One bad disk fails the whole listing, so a partial list is never returned. Empty output is a
// parse error, whereas "[]" gives an empty list.
Result<std::vector<psDisk>> parsePsDisks(std::string_view output) {
  const std::string_view text = base::trimSpace(output);
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return base::fail(readerMessage(e));
  }
  if (!doc.is_array()) return base::fail(fmt::format("the output is {}, not a JSON array", typeName(doc)));
  std::vector<psDisk> disks;
  disks.reserve(doc.size());
  for (const auto& item : doc) {
    // A null in place of a disk would read as disk 0, the system disk on
    // most computers; refuse it rather than list a disk nobody printed.
    if (!item.is_object()) return base::fail(fmt::format("a disk is {}, not an object", typeName(item)));
    psDisk d;
    // The braced list runs all the readers, left to right, before the loop looks at the first
    // result. The error returned is thus the first in this order, and d is dropped with whatever
    // was already filled in.
    for (auto r : {readInt(item, "number", d.Number), readText(item, "name", d.Name), readInt(item, "size", d.Size),
                   readText(item, "bus", d.Bus), readText(item, "serial", d.Serial),
                   readInt(item, "sector", d.Sector), readVolumes(item, d.Volumes)}) {
      if (!r) return base::fail(r.error());
    }
    disks.push_back(std::move(d));
  }
  return disks;
}

namespace {

// One template serves both JSON types. With ordered_json the order of these assignments is the
// order of the keys in the output, so moving a line changes the text.
template <class J>
void volumeTo(J& j, const Volume& v) {
  j = J::object();
  j["label"] = v.Label;
  j["fs"] = v.FS;
  j["mount"] = v.Mount;
  j["size"] = v.Size;
}

template <class J>
void driveTo(J& j, const Drive& d) {
  j = J::object();
  j["id"] = d.ID;
  j["device"] = d.Device;
  j["name"] = d.Name;
  j["size"] = d.Size;
  j["bus"] = d.Bus;
  j["serial"] = d.Serial;
  j["removable"] = d.Removable;
  j["sectorSize"] = d.SectorSize;
  // Built even for a drive without volumes, so that "volumes" is then an empty array and not null.
  J vols = J::array();
  for (const auto& v : d.Volumes) {
    J one;
    volumeTo(one, v);
    vols.push_back(std::move(one));
  }
  j["volumes"] = std::move(vols);
  j["wrenStick"] = d.WrenStick;
  j["eligible"] = d.Eligible;
  j["reason"] = d.Reason;
}

}  // namespace

// The library finds these overloads by argument type. The ordered_json pair is what the
// conversions in volumeToJson and driveToJson run through.
void to_json(json& j, const Volume& v) { volumeTo(j, v); }
void to_json(json& j, const Drive& d) { driveTo(j, d); }
void to_json(nlohmann::ordered_json& j, const Volume& v) { volumeTo(j, v); }
void to_json(nlohmann::ordered_json& j, const Drive& d) { driveTo(j, d); }

nlohmann::ordered_json volumeToJson(const Volume& v) { return nlohmann::ordered_json(v); }
nlohmann::ordered_json driveToJson(const Drive& d) { return nlohmann::ordered_json(d); }

// The -1 puts everything on one line, and the false leaves non-ASCII characters as UTF-8 instead
// of escaping them.
std::string driveToJsonText(const Drive& d) {
  // Names and labels come from the system and need not be valid UTF-8;
  // replace what is not rather than fail.
  return driveToJson(d).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// WrenStick, Eligible and Reason are taken as sent; judge is not run here. The first error in
// field order is returned, after all fields have been read.
Result<Drive> driveFromJson(const json& j) {
  if (!j.is_object()) return base::fail(fmt::format("a drive is {}, not an object", typeName(j)));
  Drive d;
  for (auto r : {readText(j, "id", d.ID), readText(j, "device", d.Device), readText(j, "name", d.Name),
                 readInt(j, "size", d.Size), readText(j, "bus", d.Bus), readText(j, "serial", d.Serial),
                 readBool(j, "removable", d.Removable), readInt(j, "sectorSize", d.SectorSize),
                 readVolumes(j, d.Volumes), readBool(j, "wrenStick", d.WrenStick), readBool(j, "eligible", d.Eligible),
                 readText(j, "reason", d.Reason)}) {
    if (!r) return base::fail(r.error());
  }
  return d;
}

Result<Drive> driveFromJsonText(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return base::fail(readerMessage(e));
  }
  return driveFromJson(doc);
}

void from_json(const json& j, Volume& v) {
  auto r = readVolume(j);
  // 302 is the library's own number for a value of the wrong type. The target is assigned only
  // after a successful read, so it is unchanged when this throws.
  if (!r) throw json::type_error::create(302, r.error().text(), &j);
  v = std::move(*r);
}

void from_json(const json& j, Drive& d) {
  auto r = driveFromJson(j);
  if (!r) throw json::type_error::create(302, r.error().text(), &j);
  d = std::move(*r);
}

// ---------------------------------------------------------------------------
// Listing and judging.

bool allowVirtual() { return base::getEnv("WREN_USB_ALLOW_VHD") == std::optional<std::string>("1"); }

bool internalBus(std::string_view bus) {
  static constexpr std::array<std::u32string_view, 9> kInternal = {
      U"ATA", U"SAS", U"NVME", U"PCIE", U"RAID", U"SATA", U"SPACES", U"PCI EXPRESS", U"PCI-EXPRESS"};
  // Upper case as Unicode's simple mapping has it; only ASCII letters and
  // the dotless i and long s become ASCII, and the names are all ASCII.
  std::u32string upper = codePoints(bus);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c -= 32;
    else if (c == 0x131) c = 'I';
    else if (c == 0x17F) c = 'S';
  }
  // The whole name must match: "nvme" is found, but "NVMe disk" or a name with a blank around it
  // is not.
  return std::find(kInternal.begin(), kInternal.end(), upper) != kInternal.end();
}

bool hasLabel(const Drive& d, std::string_view label) {
  return std::any_of(d.Volumes.begin(), d.Volumes.end(), [&](const Volume& v) { return equalFold(v.Label, label); });
}

namespace {

// Fixed notation with `decimals` digits, correctly rounded (halves to even).
std::string fixed(double v, int decimals) {
  // 64 characters are ample for HumanSize: the largest 64-bit count gives "9223372.0" in TB.
  std::array<char, 64> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  return std::string(buf.data(), r.ptr);
}

}  // namespace

// The unit is chosen before rounding, so 999,999,999 stays in MB and reads "1000 MB". Negative
// counts fall under the bytes test and are printed as they are.
std::string HumanSize(std::int64_t n) {
  const double d = static_cast<double>(n);
  if (n >= 1'000'000'000'000) return fixed(d / 1e12, 1) + " TB";
  if (n >= 1'000'000'000) return fixed(d / 1e9, 1) + " GB";
  if (n < 1'000'000) return fmt::format("{} bytes", n);
  return fixed(d / 1e6, 0) + " MB";
}

void judge(Drive& d) {
  // Labels are compared whole, so one volume cannot satisfy both tests and two volumes are needed.
  // The result does not depend on whether the drive is eligible.
  d.WrenStick = hasLabel(d, kBootLabel) && hasLabel(d, kDataLabel);
  d.Eligible = false;
  // The first failing test gives the reason, so a disk of size 0 is "Too small" whatever its
  // sectors. Both limits are inclusive: exactly 14,000,000,000 bytes passes, and so does exactly
  // 2^41. A sector size of 0 means unknown and passes, while 4096 is refused.
  if (d.Size < kMinStickSize) {
    d.Reason = fmt::format("Too small: at least 16 GB is needed (this drive has {})", HumanSize(d.Size));
  } else if (d.Size > kMaxStickSize) {
    d.Reason = "Too large: drives over 2 TB are not supported";
  } else if (d.SectorSize != 0 && d.SectorSize != 512) {
    d.Reason = fmt::format("Unsupported sector size {}", d.SectorSize);
  } else {
    d.Eligible = true;
    // Clears the reason of an earlier judgement when the same record is judged again.
    d.Reason.clear();
  }
}

Result<std::vector<Drive>> listDrives() {
  auto disks = backend().listDisks();
  if (!disks) return base::fail(base::wrap("listing drives", disks.error()));
  std::vector<Drive> drives;
  drives.reserve(disks->size());
  for (auto& [disk, device] : *disks) {
    std::string bus = disk.Bus;
    if (bus == kFileBackedVirtual) {
      if (!allowVirtual()) continue;
      // Renamed so that an allowed virtual disk passes the USB filter in ListDrives like a real
      // stick.
      bus = "USB";
    }
    Drive d;
    d.ID = std::to_string(disk.Number);
    d.Device = device;
    // Trimmed here for every caller, so sameDrive compares names that were prepared the same way.
    // The serial is kept exactly as reported.
    d.Name = std::string(base::trimSpace(disk.Name));
    d.Size = disk.Size;
    d.Bus = std::move(bus);
    d.Serial = disk.Serial;
    // Set for every disk; the backend's record has no such field.
    d.Removable = true;
    d.SectorSize = disk.Sector;
    d.Volumes = std::move(disk.Volumes);
    drives.push_back(std::move(d));
  }
  return drives;
}

Result<std::vector<Drive>> ListDrives(bool showAll) {
  auto listed = listDrives();
  if (!listed) return listed;
  std::vector<Drive> kept;
  for (auto& d : *listed) {
    // Comes before the showAll test, so built-in disks stay hidden even when everything is asked
    // for.
    if (internalBus(d.Bus)) continue;
    if (!showAll && (!equalFold(d.Bus, "usb") || d.Size > kMaxUsbSizeShown)) continue;
    // Drives judged ineligible are kept too, with their reason for the page to show.
    judge(d);
    kept.push_back(std::move(d));
  }
  // IDs are compared as text, so "10" comes before "2". Equal IDs keep the order of the listing.
  std::stable_sort(kept.begin(), kept.end(), [](const Drive& a, const Drive& b) { return a.ID < b.ID; });
  return kept;
}

// ---------------------------------------------------------------------------
// Finding the chosen drive again.

Result<Drive> lookupDrive(std::string_view id) {
  auto listed = listDrives();
  if (!listed) return base::fail(listed.error());
  for (auto& d : *listed) {
    // The ID is compared as text, so "07" does not find disk 7. Neither bus nor size is filtered
    // here: a built-in disk's ID is found as well, and the result carries no judgement.
    if (d.ID == id) return std::move(d);
  }
  return base::fail("the selected drive is no longer connected");
}

Result<void> sameDrive(const Drive& was, const Drive& now) {
  // Volumes, bus and sector size are left out, so a drive that was only relabelled or reformatted
  // still counts as the same.
  if (was.Size == now.Size && was.Serial == now.Serial && was.Name == now.Name) return base::ok();
  return base::fail(driveChanged(was, now));
}

Error driveChanged(const Drive& was, const Drive& now) {
  // The serial is not shown, so when it alone differs both halves of the message read alike.
  return Error(fmt::format("the selected drive changed (was {} {}, now {} {}); please choose it again", was.Name,
                           HumanSize(was.Size), now.Name, HumanSize(now.Size)));
}

Result<std::int64_t> diskNumber(const Drive& d) {
  std::string_view s = d.ID;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after one sign has been removed: "+5" and "007" pass, while "", "+", "+-5" and "5 " do
  // not.
  const bool digitsOnly = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::uint64_t value = 0;
  bool fits = false;
  if (digitsOnly) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars reports a number beyond 64 bits through ec. One that fits unsigned but not
    // signed, such as 9223372036854775808, is stopped by the comparison with max below.
    fits = r.ec == std::errc() && r.ptr == s.data() + s.size();
  }
  // A negative number is refused whatever its size, "-0" alone reads as 0.
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (fits && value <= max && (!negative || value == 0)) return static_cast<std::int64_t>(value);
  return base::fail(fmt::format("invalid disk number {}", base::quote(d.ID)));
}

}  // namespace stick
