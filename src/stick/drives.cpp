#include "stick/drives.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "stick/backend.h"

namespace stick {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Unicode simple case folding (the C and S mappings of Unicode 14's
// CaseFolding.txt), as runs {first, last, stride, delta}: every code point
// from first to last in steps of stride folds to itself plus delta. Runs of
// stride 2 may interleave with others, so a lookup checks them all.

namespace {

struct FoldRun {
  char32_t first, last;
  int stride;
  int delta;
};

constexpr FoldRun kFoldRuns[] = {
{0x41, 0x5A, 1, 32}, {0xB5, 0xB5, 1, 775}, {0xC0, 0xD6, 1, 32}, {0xD8, 0xDE, 1, 32},
{0x100, 0x12E, 2, 1}, {0x132, 0x136, 2, 1}, {0x139, 0x147, 2, 1}, {0x14A, 0x176, 2, 1},
{0x178, 0x178, 1, -121}, {0x179, 0x17D, 2, 1}, {0x17F, 0x17F, 1, -268}, {0x181, 0x181, 1, 210},
{0x182, 0x184, 2, 1}, {0x186, 0x186, 1, 206}, {0x187, 0x187, 1, 1}, {0x189, 0x18A, 1, 205},
{0x18B, 0x18B, 1, 1}, {0x18E, 0x18E, 1, 79}, {0x18F, 0x18F, 1, 202}, {0x190, 0x190, 1, 203},
{0x191, 0x191, 1, 1}, {0x193, 0x193, 1, 205}, {0x194, 0x194, 1, 207}, {0x196, 0x196, 1, 211},
{0x197, 0x197, 1, 209}, {0x198, 0x198, 1, 1}, {0x19C, 0x19C, 1, 211}, {0x19D, 0x19D, 1, 213},
{0x19F, 0x19F, 1, 214}, {0x1A0, 0x1A4, 2, 1}, {0x1A6, 0x1A6, 1, 218}, {0x1A7, 0x1A7, 1, 1},
{0x1A9, 0x1A9, 1, 218}, {0x1AC, 0x1AC, 1, 1}, {0x1AE, 0x1AE, 1, 218}, {0x1AF, 0x1AF, 1, 1},
{0x1B1, 0x1B2, 1, 217}, {0x1B3, 0x1B5, 2, 1}, {0x1B7, 0x1B7, 1, 219}, {0x1B8, 0x1B8, 1, 1},
{0x1BC, 0x1BC, 1, 1}, {0x1C4, 0x1C4, 1, 2}, {0x1C5, 0x1C5, 1, 1}, {0x1C7, 0x1C7, 1, 2},
{0x1C8, 0x1C8, 1, 1}, {0x1CA, 0x1CA, 1, 2}, {0x1CB, 0x1DB, 2, 1}, {0x1DE, 0x1EE, 2, 1},
{0x1F1, 0x1F1, 1, 2}, {0x1F2, 0x1F4, 2, 1}, {0x1F6, 0x1F6, 1, -97}, {0x1F7, 0x1F7, 1, -56},
{0x1F8, 0x21E, 2, 1}, {0x220, 0x220, 1, -130}, {0x222, 0x232, 2, 1}, {0x23A, 0x23A, 1, 10795},
{0x23B, 0x23B, 1, 1}, {0x23D, 0x23D, 1, -163}, {0x23E, 0x23E, 1, 10792}, {0x241, 0x241, 1, 1},
{0x243, 0x243, 1, -195}, {0x244, 0x244, 1, 69}, {0x245, 0x245, 1, 71}, {0x246, 0x24E, 2, 1},
{0x345, 0x345, 1, 116}, {0x370, 0x372, 2, 1}, {0x376, 0x376, 1, 1}, {0x37F, 0x37F, 1, 116},
{0x386, 0x386, 1, 38}, {0x388, 0x38A, 1, 37}, {0x38C, 0x38C, 1, 64}, {0x38E, 0x38F, 1, 63},
{0x391, 0x3A1, 1, 32}, {0x3A3, 0x3AB, 1, 32}, {0x3C2, 0x3C2, 1, 1}, {0x3CF, 0x3CF, 1, 8},
{0x3D0, 0x3D0, 1, -30}, {0x3D1, 0x3D1, 1, -25}, {0x3D5, 0x3D5, 1, -15}, {0x3D6, 0x3D6, 1, -22},
{0x3D8, 0x3EE, 2, 1}, {0x3F0, 0x3F0, 1, -54}, {0x3F1, 0x3F1, 1, -48}, {0x3F4, 0x3F4, 1, -60},
{0x3F5, 0x3F5, 1, -64}, {0x3F7, 0x3F7, 1, 1}, {0x3F9, 0x3F9, 1, -7}, {0x3FA, 0x3FA, 1, 1},
{0x3FD, 0x3FF, 1, -130}, {0x400, 0x40F, 1, 80}, {0x410, 0x42F, 1, 32}, {0x460, 0x480, 2, 1},
{0x48A, 0x4BE, 2, 1}, {0x4C0, 0x4C0, 1, 15}, {0x4C1, 0x4CD, 2, 1}, {0x4D0, 0x52E, 2, 1},
{0x531, 0x556, 1, 48}, {0x10A0, 0x10C5, 1, 7264}, {0x10C7, 0x10C7, 1, 7264}, {0x10CD, 0x10CD, 1, 7264},
{0x13F8, 0x13FD, 1, -8}, {0x1C80, 0x1C80, 1, -6222}, {0x1C81, 0x1C81, 1, -6221}, {0x1C82, 0x1C82, 1, -6212},
{0x1C83, 0x1C84, 1, -6210}, {0x1C85, 0x1C85, 1, -6211}, {0x1C86, 0x1C86, 1, -6204}, {0x1C87, 0x1C87, 1, -6180},
{0x1C88, 0x1C88, 1, 35267}, {0x1C90, 0x1CBA, 1, -3008}, {0x1CBD, 0x1CBF, 1, -3008}, {0x1E00, 0x1E94, 2, 1},
{0x1E9B, 0x1E9B, 1, -58}, {0x1E9E, 0x1E9E, 1, -7615}, {0x1EA0, 0x1EFE, 2, 1}, {0x1F08, 0x1F0F, 1, -8},
{0x1F18, 0x1F1D, 1, -8}, {0x1F28, 0x1F2F, 1, -8}, {0x1F38, 0x1F3F, 1, -8}, {0x1F48, 0x1F4D, 1, -8},
{0x1F59, 0x1F5F, 2, -8}, {0x1F68, 0x1F6F, 1, -8}, {0x1F88, 0x1F8F, 1, -8}, {0x1F98, 0x1F9F, 1, -8},
{0x1FA8, 0x1FAF, 1, -8}, {0x1FB8, 0x1FB9, 1, -8}, {0x1FBA, 0x1FBB, 1, -74}, {0x1FBC, 0x1FBC, 1, -9},
{0x1FBE, 0x1FBE, 1, -7173}, {0x1FC8, 0x1FCB, 1, -86}, {0x1FCC, 0x1FCC, 1, -9}, {0x1FD8, 0x1FD9, 1, -8},
{0x1FDA, 0x1FDB, 1, -100}, {0x1FE8, 0x1FE9, 1, -8}, {0x1FEA, 0x1FEB, 1, -112}, {0x1FEC, 0x1FEC, 1, -7},
{0x1FF8, 0x1FF9, 1, -128}, {0x1FFA, 0x1FFB, 1, -126}, {0x1FFC, 0x1FFC, 1, -9}, {0x2126, 0x2126, 1, -7517},
{0x212A, 0x212A, 1, -8383}, {0x212B, 0x212B, 1, -8262}, {0x2132, 0x2132, 1, 28}, {0x2160, 0x216F, 1, 16},
{0x2183, 0x2183, 1, 1}, {0x24B6, 0x24CF, 1, 26}, {0x2C00, 0x2C2F, 1, 48}, {0x2C60, 0x2C60, 1, 1},
{0x2C62, 0x2C62, 1, -10743}, {0x2C63, 0x2C63, 1, -3814}, {0x2C64, 0x2C64, 1, -10727}, {0x2C67, 0x2C6B, 2, 1},
{0x2C6D, 0x2C6D, 1, -10780}, {0x2C6E, 0x2C6E, 1, -10749}, {0x2C6F, 0x2C6F, 1, -10783}, {0x2C70, 0x2C70, 1, -10782},
{0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, 1, -10815}, {0x2C80, 0x2CE2, 2, 1},
{0x2CEB, 0x2CED, 2, 1}, {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 2, 1}, {0xA680, 0xA69A, 2, 1},
{0xA722, 0xA72E, 2, 1}, {0xA732, 0xA76E, 2, 1}, {0xA779, 0xA77B, 2, 1}, {0xA77D, 0xA77D, 1, -35332},
{0xA77E, 0xA786, 2, 1}, {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, 1, -42280}, {0xA790, 0xA792, 2, 1},
{0xA796, 0xA7A8, 2, 1}, {0xA7AA, 0xA7AA, 1, -42308}, {0xA7AB, 0xA7AB, 1, -42319}, {0xA7AC, 0xA7AC, 1, -42315},
{0xA7AD, 0xA7AD, 1, -42305}, {0xA7AE, 0xA7AE, 1, -42308}, {0xA7B0, 0xA7B0, 1, -42258}, {0xA7B1, 0xA7B1, 1, -42282},
{0xA7B2, 0xA7B2, 1, -42261}, {0xA7B3, 0xA7B3, 1, 928}, {0xA7B4, 0xA7C2, 2, 1}, {0xA7C4, 0xA7C4, 1, -48},
{0xA7C5, 0xA7C5, 1, -42307}, {0xA7C6, 0xA7C6, 1, -35384}, {0xA7C7, 0xA7C9, 2, 1}, {0xA7D0, 0xA7D0, 1, 1},
{0xA7D6, 0xA7D8, 2, 1}, {0xA7F5, 0xA7F5, 1, 1}, {0xAB70, 0xABBF, 1, -38864}, {0xFF21, 0xFF3A, 1, 32},
{0x10400, 0x10427, 1, 40}, {0x104B0, 0x104D3, 1, 40}, {0x10570, 0x1057A, 1, 39}, {0x1057C, 0x1058A, 1, 39},
{0x1058C, 0x10592, 1, 39}, {0x10594, 0x10595, 1, 39}, {0x10C80, 0x10CB2, 1, 64}, {0x118A0, 0x118BF, 1, 32},
{0x16E40, 0x16E5F, 1, 32}, {0x1E900, 0x1E921, 1, 34}, };

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  for (const auto& r : kFoldRuns) {
    if (c >= r.first && c <= r.last && (c - r.first) % static_cast<char32_t>(r.stride) == 0) {
      return static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
    }
  }
  return c;
}

// The code points of a text; bytes that are not valid UTF-8 become U+FFFD.
std::u32string codePoints(std::string_view s) {
  const std::u16string units = base::utf8ToUtf16(s);
  std::u32string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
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

bool equalFold(std::string_view a, std::string_view b) {
  const auto ca = codePoints(a);
  const auto cb = codePoints(b);
  if (ca.size() != cb.size()) return false;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    if (ca[i] != cb[i] && simpleFold(ca[i]) != simpleFold(cb[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// JSON of the records. Readers check types strictly (a text where a number
// belongs is an error), but a missing key or a null leaves the field as it
// was, so a record from an older or newer writer still reads.

namespace {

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
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return base::ok();
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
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

void to_json(json& j, const Volume& v) { volumeTo(j, v); }
void to_json(json& j, const Drive& d) { driveTo(j, d); }
void to_json(nlohmann::ordered_json& j, const Volume& v) { volumeTo(j, v); }
void to_json(nlohmann::ordered_json& j, const Drive& d) { driveTo(j, d); }

nlohmann::ordered_json volumeToJson(const Volume& v) { return nlohmann::ordered_json(v); }
nlohmann::ordered_json driveToJson(const Drive& d) { return nlohmann::ordered_json(d); }

std::string driveToJsonText(const Drive& d) {
  // Names and labels come from the system and need not be valid UTF-8;
  // replace what is not rather than fail.
  return driveToJson(d).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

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
  return std::find(kInternal.begin(), kInternal.end(), upper) != kInternal.end();
}

bool hasLabel(const Drive& d, std::string_view label) {
  return std::any_of(d.Volumes.begin(), d.Volumes.end(), [&](const Volume& v) { return equalFold(v.Label, label); });
}

namespace {

// Fixed notation with `decimals` digits, correctly rounded (halves to even).
std::string fixed(double v, int decimals) {
  std::array<char, 64> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  return std::string(buf.data(), r.ptr);
}

}  // namespace

std::string HumanSize(std::int64_t n) {
  const double d = static_cast<double>(n);
  if (n >= 1'000'000'000'000) return fixed(d / 1e12, 1) + " TB";
  if (n >= 1'000'000'000) return fixed(d / 1e9, 1) + " GB";
  if (n < 1'000'000) return fmt::format("{} bytes", n);
  return fixed(d / 1e6, 0) + " MB";
}

void judge(Drive& d) {
  d.WrenStick = hasLabel(d, kBootLabel) && hasLabel(d, kDataLabel);
  d.Eligible = false;
  if (d.Size < kMinStickSize) {
    d.Reason = fmt::format("Too small: at least 16 GB is needed (this drive has {})", HumanSize(d.Size));
  } else if (d.Size > kMaxStickSize) {
    d.Reason = "Too large: drives over 2 TB are not supported";
  } else if (d.SectorSize != 0 && d.SectorSize != 512) {
    d.Reason = fmt::format("Unsupported sector size {}", d.SectorSize);
  } else {
    d.Eligible = true;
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
      bus = "USB";
    }
    Drive d;
    d.ID = std::to_string(disk.Number);
    d.Device = device;
    d.Name = std::string(base::trimSpace(disk.Name));
    d.Size = disk.Size;
    d.Bus = std::move(bus);
    d.Serial = disk.Serial;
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
    if (internalBus(d.Bus)) continue;
    if (!showAll && (!equalFold(d.Bus, "usb") || d.Size > kMaxUsbSizeShown)) continue;
    judge(d);
    kept.push_back(std::move(d));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Drive& a, const Drive& b) { return a.ID < b.ID; });
  return kept;
}

// ---------------------------------------------------------------------------
// Finding the chosen drive again.

Result<Drive> lookupDrive(std::string_view id) {
  auto listed = listDrives();
  if (!listed) return base::fail(listed.error());
  for (auto& d : *listed) {
    if (d.ID == id) return std::move(d);
  }
  return base::fail("the selected drive is no longer connected");
}

Result<void> sameDrive(const Drive& was, const Drive& now) {
  if (was.Size == now.Size && was.Serial == now.Serial && was.Name == now.Name) return base::ok();
  return base::fail(driveChanged(was, now));
}

Error driveChanged(const Drive& was, const Drive& now) {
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
  const bool digitsOnly = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::uint64_t value = 0;
  bool fits = false;
  if (digitsOnly) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
    fits = r.ec == std::errc() && r.ptr == s.data() + s.size();
  }
  // A negative number is refused whatever its size, "-0" alone reads as 0.
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (fits && value <= max && (!negative || value == 0)) return static_cast<std::int64_t>(value);
  return base::fail(fmt::format("invalid disk number {}", base::quote(d.ID)));
}

}  // namespace stick
