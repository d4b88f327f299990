// The release catalogue: the release manifest and release list fetched from
// the download server, the download of a release's image into the per-user
// cache (resumed where it stopped, verified against the release's digest),
// and the pruning of images no longer wanted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stick/common.h"

namespace stick {

// One downloadable installer release.
struct Release {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Date;

  // Normalises SHA256 (lower case, no blanks around it) in place, then
  // checks the record; the first failing rule decides the message.
  Result<void> check();

  bool operator==(const Release&) const = default;
};

// The JSON form given to the page: "version", "url", "sha256", "size" and
// "date", the last left out when empty.
void to_json(nlohmann::ordered_json& j, const Release& r);
void to_json(nlohmann::json& j, const Release& r);

// The release list document: one key, "releases".
struct ReleaseList {
  std::vector<Release> releases;
};

inline constexpr std::size_t kManifestCap = 1u << 20;  // 1 MiB
inline constexpr auto kManifestTimeout = std::chrono::seconds(30);

// Fetches a document (the manifest or the list) and decodes its first JSON
// value into the record: keys matched ignoring case, unknown keys ignored,
// a value of the wrong type failing the whole document.
Result<void> fetchJSON(const Ctx& ctx, const std::string& url, Release& into);
Result<void> fetchJSON(const Ctx& ctx, const std::string& url, ReleaseList& into);

// Decodes a document's text the way fetchJSON does (only the first JSON
// value counts). Errors are the decoder's own text.
Result<void> decodeRelease(std::string_view text, Release& into);
Result<void> decodeReleaseList(std::string_view text, ReleaseList& into);

// The entries of a decoded release list that pass `check`, each with its
// digest normalised, in the document's order; "the release list has no
// valid releases" when none does.
Result<std::vector<Release>> validReleases(const ReleaseList& list);

// The latest release, checked.
Result<Release> FetchRelease(const Ctx& ctx, const std::string& url);
// The releases that pass `check`, in the document's order.
Result<std::vector<Release>> FetchReleases(const Ctx& ctx, const std::string& url);

// The image's name in a release's cache directory, and its partial file.
inline constexpr const char* kImageName = "wren-local-live.iso";
inline constexpr const char* kPartSuffix = ".part";

// The cache root: WREN_USB_CACHE when set and not empty, else "Wren USB" in
// the user's cache directory. Creates nothing.
Result<std::string> cacheDir();
// cacheDir / safeVersion(Version) / wren-local-live.iso. Creates nothing.
Result<std::string> CachePath(const Release& r);
// A version text as a directory name: "/", "\" and ":" become "_"; an
// empty result, "." and ".." become "_".
std::string safeVersion(std::string_view version);

// The download's digest runs on a thread of its own, fed through a queue of
// this many bytes (in buffers of the copy loop's size): the most of the
// image held in memory beside the copy loop's buffer.
inline constexpr std::size_t kDigestQueueBytes = 4u << 20;

// Brings `dest` to a file of exactly r.Size bytes whose SHA-256 is r.SHA256:
// reuses a complete cached image, resumes a partial file, downloads the
// rest, verifies and renames into place.
Result<void> Download(const Ctx& ctx, const Release& r, const std::string& dest, const ProgressFn& progress);

// Removes the known files of every version directory in the cache that
// belongs to none of `keep`.
Result<void> PruneCache(const std::vector<Release>& keep);

}  // namespace stick
