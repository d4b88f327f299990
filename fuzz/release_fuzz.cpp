// Fuzzes the decoding of the release manifest and the release list (the
// documents the download server sends) and the check of each record.
// Beyond crashes, it holds the decoders to their contract:
// - a decoded record checks the same way twice, and a record that passes
//   has a version, an https address, 64 lower-case hexadecimal digits and a
//   positive size; one that fails names the first rule it breaks;
// - the digest is kept normalised (no blanks around it, no upper case)
//   whatever the check decides;
// - a decoded record, written as the page gets it and decoded again, is the
//   same record, alone and inside a list;
// - a list offers exactly the entries that pass the check, in order;
// - bytes after the document's first JSON value change nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "stick/release.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "release_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The rules of a record, in their order, stated apart from the code.
std::string firstBrokenRule(const stick::Release& r) {
  if (r.Version.empty()) return "the release manifest has no version";
  if (r.URL.size() < 8 || !r.URL.starts_with("https://")) return "the release manifest has no https download URL";
  if (!lowerHex64(r.SHA256)) return "the release manifest has no valid SHA256";
  if (r.Size <= 0) return "the release manifest has no size";
  return "";
}

std::string pageJson(const stick::Release& r) {
  nlohmann::ordered_json j;
  stick::to_json(j, r);
  // Strict: decoded texts are valid UTF-8, so their JSON must be too.
  try {
    return j.dump();
  } catch (const std::exception& e) {
    fault("a decoded record does not serialise", e.what());
  }
}

void checkRecord(const stick::Release& decoded) {
  // Round trip through the page's JSON, before and after the check.
  for (int pass = 0; pass < 2; ++pass) {
    stick::Release copy = decoded;
    if (pass == 1) (void)copy.check();
    const std::string text = pageJson(copy);
    stick::Release again;
    if (auto r = stick::decodeRelease(text, again); !r) fault("the page's JSON does not decode", r.error().text());
    if (!(again == copy)) fault("the page's JSON decodes to another record", text);
    stick::ReleaseList list;
    if (auto r = stick::decodeReleaseList("{\"releases\":[" + text + "," + text + "]}", list); !r) {
      fault("a list of the page's JSON does not decode", r.error().text());
    }
    if (list.releases.size() != 2 || !(list.releases[0] == copy) || !(list.releases[1] == copy)) {
      fault("a list decodes to other records", text);
    }
  }

  stick::Release r = decoded;
  const auto first = r.check();
  const std::string digest = r.SHA256;
  if (digest != base::trimSpace(digest)) fault("the digest keeps blanks", digest);
  if (digest != base::toLowerAscii(digest)) fault("the digest keeps upper case", digest);
  const std::string want = firstBrokenRule(r);
  if (first ? !want.empty() : first.error().text() != want) {
    fault("the check disagrees with the rules", first ? "passed" : first.error().text());
  }
  // Checking again changes nothing.
  const auto second = r.check();
  if (r.SHA256 != digest || bool(second) != bool(first) || (!second && second.error().text() != first.error().text())) {
    fault("a second check differs", r.SHA256);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  stick::Release one;
  if (stick::decodeRelease(text, one)) {
    checkRecord(one);
    // Only the first JSON value counts: what follows it changes nothing.
    stick::Release more;
    if (!stick::decodeRelease(std::string(text) + "}{\"version\":1,", more) || !(more == one)) {
      fault("bytes after the first value changed the record", text);
    }
  }

  stick::ReleaseList list;
  if (stick::decodeReleaseList(text, list)) {
    for (const auto& r : list.releases) checkRecord(r);
    // The whole list through the page's JSON.
    std::string doc = "{\"releases\":[";
    for (std::size_t i = 0; i < list.releases.size(); ++i) doc += (i ? "," : "") + pageJson(list.releases[i]);
    doc += "]}";
    stick::ReleaseList again;
    if (auto r = stick::decodeReleaseList(doc, again); !r) fault("a list's JSON does not decode", r.error().text());
    if (again.releases != list.releases) fault("a list's JSON decodes to other records", doc);

    // The releases offered: exactly the entries that pass, in order.
    std::vector<stick::Release> want;
    for (auto r : list.releases) {
      if (r.check()) want.push_back(r);
    }
    auto valid = stick::validReleases(list);
    if (want.empty() != !valid) fault("valid releases and the check disagree", doc);
    if (valid && *valid != want) fault("the valid releases are not the passing entries in order", doc);
    if (!valid && valid.error().text() != "the release list has no valid releases") fault("no valid releases", doc);
  }
  return 0;
}
