#include "stick/release.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <istream>
#include <mutex>
#include <regex>
#include <set>
#include <streambuf>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/http.h"
#include "base/sha256.h"
#include "base/text.h"
#include "stick/copy.h"

namespace stick {
namespace {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- decoding

// A stream over a reader that ends after `cap` bytes; the reader's own
// error (a deadline, a broken transfer) is kept for the decoding error.
class CappedStreamBuf : public std::streambuf {
 public:
  CappedStreamBuf(base::Reader& src, std::size_t cap) : src_(src), left_(cap) {}
  const std::optional<Error>& error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ == 0 || error_) return traits_type::eof();
    const std::size_t want = std::min(left_, sizeof buf_);
    auto n = src_.read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf_), want));
    if (!n) {
      error_ = std::move(n.error());
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    left_ -= *n;
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  base::Reader& src_;
  std::size_t left_;
  std::optional<Error> error_;
  char buf_[64 * 1024];
};

class StringReader : public base::Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

// The library's message without its "[json.exception....] " prefix.
std::string parseErrorText(const std::exception& e) {
  std::string_view t = e.what();
  if (t.starts_with("[json.exception.")) {
    if (auto p = t.find("] "); p != std::string_view::npos) t.remove_prefix(p + 2);
  }
  return std::string(t);
}

// Decodes the first JSON value of the stream (anything after it is never
// read) through the cap.
Result<Json> parseFirstValue(base::Reader& src) {
  CappedStreamBuf buf(src, kManifestCap);
  std::istream in(&buf);
  Json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    if (buf.error()) return base::fail(*buf.error());
    return base::fail(parseErrorText(e));
  }
  return j;
}

std::string_view typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_float: return "a fraction";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    default: return "something else";
  }
}

Error typeError(std::string_view key, std::string_view expected, const Json& v) {
  return Error(fmt::format("{} must be {}, not {}", key, expected, typeName(v)));
}

// A null leaves a field as it is; any other type than the field's fails.
Result<void> decodeString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return base::ok();
  if (!v.is_string()) return base::fail(typeError(key, "a string", v));
  out = v.get<std::string>();
  return base::ok();
}

Result<void> decodeSize(const Json& v, std::string_view key, std::int64_t& out) {
  if (v.is_null()) return base::ok();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return base::ok();
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      return base::fail(fmt::format("{} {} is beyond a signed 64-bit integer", key, u));
    }
    out = static_cast<std::int64_t>(u);
    return base::ok();
  }
  if (v.is_number_float()) return base::fail(fmt::format("{} {} is not an integer", key, v.dump()));
  return base::fail(typeError(key, "an integer", v));
}

Result<void> decodeRecord(const Json& v, Release& r) {
  if (v.is_null()) return base::ok();
  if (!v.is_object()) return base::fail(typeError("a release", "an object", v));
  // Keys are matched ignoring case; a later key overwrites an earlier one.
  for (const auto& [key, value] : v.items()) {
    const auto k = base::toLowerAscii(key);
    Result<void> res;
    if (k == "version") res = decodeString(value, "version", r.Version);
    else if (k == "url") res = decodeString(value, "url", r.URL);
    else if (k == "sha256") res = decodeString(value, "sha256", r.SHA256);
    else if (k == "size") res = decodeSize(value, "size", r.Size);
    else if (k == "date") res = decodeString(value, "date", r.Date);
    if (!res) return res;
  }
  return base::ok();
}

Result<void> decodeList(const Json& v, ReleaseList& list) {
  if (v.is_null()) return base::ok();
  if (!v.is_object()) return base::fail(typeError("the release list", "an object", v));
  for (const auto& [key, value] : v.items()) {
    if (base::toLowerAscii(key) != "releases" || value.is_null()) continue;
    if (!value.is_array()) return base::fail(typeError("releases", "an array", value));
    std::vector<Release> entries;
    entries.reserve(value.size());
    for (const auto& item : value) {
      Release r;
      if (auto res = decodeRecord(item, r); !res) return res;
      entries.push_back(std::move(r));
    }
    list.releases = std::move(entries);
  }
  return base::ok();
}

template <class Record, class DecodeFn>
Result<void> fetchInto(const Ctx& ctx, const std::string& url, Record& into, DecodeFn decode) {
  // The limit covers the whole exchange, head and body; the derived
  // context is gone when the call returns.
  const Ctx limited = base::Context::withTimeout(ctx, kManifestTimeout);
  auto req = base::http::newRequest(limited, url);
  if (!req) return base::fail(req.error());
  auto resp = base::http::send(*req);
  if (!resp) return base::fail(base::wrap("could not reach the download server", resp.error()));
  if (resp->status() != 200) {
    return base::fail(fmt::format("the download server answered {} for {}", resp->statusLine(), url));
  }
  auto doc = parseFirstValue(*resp);
  if (!doc) return base::fail(base::wrap("the release manifest is not valid JSON", doc.error()));
  if (auto r = decode(*doc, into); !r) {
    return base::fail(base::wrap("the release manifest is not valid JSON", r.error()));
  }
  return base::ok();
}

// White space as any Unicode text knows it, for the digest's blanks.
std::string_view trimUnicodeSpace(std::string_view s) {
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (bool changed = true; changed;) {
    changed = false;
    const auto t = base::trimSpace(s);
    if (t.size() != s.size()) changed = true;
    s = t;
    for (auto w : kWide) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        changed = true;
      }
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        changed = true;
      }
    }
  }
  return s;
}

const std::regex& digestPattern() {
  static const std::regex re("^[0-9a-f]{64}$");
  return re;
}
// Prepared when the program starts, not on the first check.
[[maybe_unused]] const std::regex& kDigestPatternAtStart = digestPattern();

// ------------------------------------------------------------------- cache

Error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return Error(fmt::format("{} {}: {}", op, path, ec.message()));
}

// Each read of a download's body asks for at most this much, so that the
// bytes are still in the processor's cache when they are written to the
// file and copied into the digest's queue; with the copy loop's whole
// buffer they are not, and receiving costs measurably more.
constexpr std::size_t kBodyReadSize = 128u << 10;

// A source that ends after `limit` bytes, read at most `step` bytes at a
// time.
class LimitReader : public base::Reader {
 public:
  LimitReader(base::Reader& src, std::int64_t limit, std::size_t step = SIZE_MAX)
      : src_(src), left_(limit), step_(step) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (left_ <= 0) return std::size_t{0};
    if (static_cast<std::int64_t>(buf.size()) > left_) buf = buf.first(static_cast<std::size_t>(left_));
    if (buf.size() > step_) buf = buf.first(step_);
    auto n = src_.read(buf);
    if (n) left_ -= static_cast<std::int64_t>(*n);
    return n;
  }

 private:
  base::Reader& src_;
  std::int64_t left_;
  std::size_t step_;
};

// The digest of a download, computed on a thread of its own so that
// hashing one chunk overlaps receiving and writing the next. Chunks are
// copied into a ring of buffers of the copy loop's size, kDigestQueueBytes
// in all, so memory stays bounded whatever the image's size. A writer that
// finds the ring full, and `hexDigest`, hash the oldest buffer themselves
// when the thread is not at it: on a busy machine the thread may wait long
// for a processor, and the writer's own time is better spent hashing than
// sleeping. Whoever hashes takes the buffers strictly in the order they were
// written, one at a time.
class BackgroundDigest : public base::Writer {
 public:
  BackgroundDigest() {
    for (auto& s : slots_) s = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
    thread_ = std::thread([this] { run(); });
  }
  // Stops the thread; bytes still queued are dropped with the digest.
  ~BackgroundDigest() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Fills the slot in hand and passes each full one on. Never fails:
  // SHA-256 takes any bytes.
  Result<void> write(std::span<const std::uint8_t> buf) override {
    while (!buf.empty()) {
      if (!filling_) {
        std::unique_lock lock(mu_);
        while (queued_ == kSlots) helpOrWait(lock);
        filling_ = true;
        fill_ = 0;
      }
      const std::size_t n = std::min(buf.size(), kCopyBufferSize - fill_);
      std::memcpy(slots_[head_].get() + fill_, buf.data(), n);
      fill_ += n;
      buf = buf.subspan(n);
      if (fill_ == kCopyBufferSize) submit();
    }
    return base::ok();
  }

  // 64 lower-case hexadecimal characters, once every byte written is hashed.
  std::string hexDigest() {
    if (filling_ && fill_ > 0) submit();
    std::unique_lock lock(mu_);
    while (queued_ > 0 || hashing_) helpOrWait(lock);
    return sha_.hexDigest();
  }

 private:
  static constexpr std::size_t kSlots = kDigestQueueBytes / kCopyBufferSize;

  void submit() {
    {
      std::lock_guard lock(mu_);
      lengths_[head_] = fill_;
      head_ = (head_ + 1) % kSlots;
      ++queued_;
    }
    filling_ = false;
    changed_.notify_all();
  }

  // Hashes the oldest queued slot when nobody is hashing, else waits for a
  // change. Called with the lock held; returns with it held.
  void helpOrWait(std::unique_lock<std::mutex>& lock) {
    if (queued_ > 0 && !hashing_) {
      hashTail(lock);
    } else {
      changed_.wait(lock);
    }
  }

  // The slot stays out of the writer's reach until `queued_` drops: the
  // writer fills only slots outside the queue.
  void hashTail(std::unique_lock<std::mutex>& lock) {
    hashing_ = true;
    const std::size_t slot = tail_;
    lock.unlock();
    (void)sha_.write(std::span<const std::uint8_t>(slots_[slot].get(), lengths_[slot]));
    lock.lock();
    hashing_ = false;
    tail_ = (tail_ + 1) % kSlots;
    --queued_;
    changed_.notify_all();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return (queued_ > 0 && !hashing_) || stop_; });
      if (stop_) return;
      hashTail(lock);
    }
  }

  base::Sha256 sha_;
  std::array<std::unique_ptr<std::uint8_t[]>, kSlots> slots_;
  std::array<std::size_t, kSlots> lengths_{};
  std::size_t head_ = 0;     // the slot the writer fills next
  std::size_t fill_ = 0;     // bytes in it so far
  bool filling_ = false;     // the writer holds slot head_
  std::size_t tail_ = 0;     // the slot hashed next
  std::size_t queued_ = 0;   // slots handed over, not yet hashed
  bool hashing_ = false;     // a thread is hashing slot tail_
  bool stop_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::thread thread_;
};

void removeQuietly(const std::string& path) { (void)base::removeFile(path); }

Result<std::int64_t> fileSize(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(base::u8path(path), ec);
  if (ec || !std::filesystem::is_regular_file(st)) return base::fail("not a file");
  const auto n = std::filesystem::file_size(base::u8path(path), ec);
  if (ec) return base::fail(fsError("stat", path, ec));
  return static_cast<std::int64_t>(n);
}

}  // namespace

// ---------------------------------------------------------------- records

Result<void> Release::check() {
  SHA256 = base::toLowerAscii(trimUnicodeSpace(SHA256));
  if (Version.empty()) return base::fail("the release manifest has no version");
  if (URL.size() < 8 || !URL.starts_with("https://")) {
    return base::fail("the release manifest has no https download URL");
  }
  if (!std::regex_match(SHA256, digestPattern())) return base::fail("the release manifest has no valid SHA256");
  if (Size <= 0) return base::fail("the release manifest has no size");
  return base::ok();
}

template <class J>
static void releaseToJson(J& j, const Release& r) {
  j = J::object();
  j["version"] = r.Version;
  j["url"] = r.URL;
  j["sha256"] = r.SHA256;
  j["size"] = r.Size;
  if (!r.Date.empty()) j["date"] = r.Date;
}
void to_json(nlohmann::ordered_json& j, const Release& r) { releaseToJson(j, r); }
void to_json(nlohmann::json& j, const Release& r) { releaseToJson(j, r); }

Result<void> decodeRelease(std::string_view text, Release& into) {
  StringReader src(text);
  auto doc = parseFirstValue(src);
  if (!doc) return base::fail(doc.error());
  return decodeRecord(*doc, into);
}

Result<void> decodeReleaseList(std::string_view text, ReleaseList& into) {
  StringReader src(text);
  auto doc = parseFirstValue(src);
  if (!doc) return base::fail(doc.error());
  return decodeList(*doc, into);
}

Result<void> fetchJSON(const Ctx& ctx, const std::string& url, Release& into) {
  return fetchInto(ctx, url, into, decodeRecord);
}

Result<void> fetchJSON(const Ctx& ctx, const std::string& url, ReleaseList& into) {
  return fetchInto(ctx, url, into, decodeList);
}

Result<Release> FetchRelease(const Ctx& ctx, const std::string& url) {
  Release r;
  if (auto res = fetchJSON(ctx, url, r); !res) return base::fail(res.error());
  if (auto res = r.check(); !res) return base::fail(res.error());
  return r;
}

Result<std::vector<Release>> validReleases(const ReleaseList& list) {
  std::vector<Release> out;
  for (const auto& entry : list.releases) {
    Release copy = entry;
    if (copy.check()) out.push_back(std::move(copy));
  }
  if (out.empty()) return base::fail("the release list has no valid releases");
  return out;
}

Result<std::vector<Release>> FetchReleases(const Ctx& ctx, const std::string& url) {
  ReleaseList list;
  if (auto res = fetchJSON(ctx, url, list); !res) return base::fail(res.error());
  return validReleases(list);
}

// ------------------------------------------------------------------- cache

Result<std::string> cacheDir() {
  if (auto v = base::getEnv("WREN_USB_CACHE"); v && !v->empty()) return *v;
  auto root = base::userCacheDir();
  if (!root) return base::fail(root.error());
  return base::fromPath(base::u8path(*root) / "Wren USB");
}

std::string safeVersion(std::string_view version) {
  std::string s(version);
  for (char& c : s) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  if (s.empty() || s == "." || s == "..") return "_";
  return s;
}

Result<std::string> CachePath(const Release& r) {
  auto root = cacheDir();
  if (!root) return base::fail(root.error());
  return base::fromPath(base::u8path(*root) / base::u8path(safeVersion(r.Version)) / kImageName);
}

Result<void> Download(const Ctx& ctx, const Release& r, const std::string& dest, const ProgressFn& progress) {
  // 1. A complete, intact image in the cache needs no network.
  if (auto size = fileSize(dest); size && *size == r.Size) {
    auto digest = HashFile(ctx, dest, progress);
    if (digest && *digest == r.SHA256) return base::ok();
    if (auto e = ctx->err()) return base::fail(*e);
  }

  // 2.-3. The directory and the partial file.
  const auto parent = base::fromPath(base::u8path(dest).parent_path());
  if (!parent.empty()) {
    if (auto res = base::makeDirs(parent, 0755); !res) return res;
  }
  const std::string partPath = dest + kPartSuffix;
  // Opened for reading and writing, created 0644 when missing, never
  // truncated on opening.
  auto part = base::File::open(partPath, base::File::Mode::OpenOrCreate, 0644);
  if (!part) return base::fail(part.error());

  // 4.-5. What the partial file holds; a file longer than the image is
  // worthless and starts over.
  auto digest = std::make_unique<BackgroundDigest>();
  auto length = part->seek(0, base::File::Whence::End);
  if (!length) return base::fail(length.error());
  std::int64_t held = *length > r.Size ? 0 : *length;

  // 6. The bytes already held go into the digest again.
  if (held > 0) {
    if (auto s = part->seek(0); !s) return base::fail(s.error());
    LimitReader first(*part, held);
    auto copied = copyWithProgress(ctx, *digest, first, r.Size, progress);
    if (copied.error) return base::fail(*copied.error);
    held = copied.written;
  }

  // 7. A file that already ends there is left alone: on ext4 a truncation,
  // even to the length the file has, makes closing the file start writing
  // all of it out, which the download would then wait for.
  if (held != *length) {
    if (auto t = part->truncate(held); !t) return t;
  }
  if (auto s = part->seek(held); !s) return base::fail(s.error());

  // 8. The rest from the server.
  if (held < r.Size) {
    auto req = base::http::newRequest(ctx, r.URL);
    if (!req) return base::fail(req.error());
    if (held > 0) req->setHeader("Range", fmt::format("bytes={}-", held));
    auto resp = base::http::send(*req);
    if (!resp) return base::fail(base::wrap("download failed", resp.error()));

    const auto contentRange = resp->header("Content-Range");
    const bool continues = held > 0 && resp->status() == 206 && contentRange &&
                           contentRange->starts_with(fmt::format("bytes {}-", held));
    if (!continues) {
      if (resp->status() != 200) {
        if (held > 0) {
          (void)part->close();
          removeQuietly(partPath);
        }
        return base::fail(fmt::format("download failed: server answered {}", resp->statusLine()));
      }
      if (held > 0) {
        // The server sent the whole file: start again from its first byte.
        digest = std::make_unique<BackgroundDigest>();
        if (auto t = part->truncate(0); !t) return t;
        if (auto s = part->seek(0); !s) return base::fail(s.error());
        held = 0;
      }
    }

    // Reading stops one byte past the image's end: a server that sends
    // more than the release's size cannot fill the disk.
    LimitReader body(*resp, r.Size - held + 1, kBodyReadSize);
    TeeWriter sink(*part, *digest);
    auto copied = copyWithProgress(ctx, sink, body, r.Size, offsetProgress(progress, held));
    if (copied.error) return base::fail(base::wrap("download failed", *copied.error));
    held += copied.written;
  }

  // 9.
  if (held != r.Size) return base::fail(fmt::format("download incomplete: got {} of {} bytes", held, r.Size));

  // 10.
  const std::string got = digest->hexDigest();
  if (got != r.SHA256) {
    (void)part->close();
    removeQuietly(partPath);
    return base::fail(
        fmt::format("the downloaded file is damaged (SHA256 {}, expected {}); please try again", got, r.SHA256));
  }
  if (auto c = part->close(); !c) return c;
  return base::replaceFile(partPath, dest);
}

Result<void> PruneCache(const std::vector<Release>& keep) {
  auto root = cacheDir();
  if (!root) return base::fail(root.error());
  auto entries = base::listDir(*root);
  if (!entries) {
    std::error_code ec;
    if (!std::filesystem::exists(base::u8path(*root), ec) && !ec) return base::ok();
    return base::fail(entries.error());
  }
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::set<std::string> wanted;
  for (const auto& r : keep) wanted.insert(safeVersion(r.Version));
  for (const auto& entry : *entries) {
    // A link is not one of our directories, whatever it points to.
    if (!entry.isDir || entry.isLink) continue;
    if (wanted.contains(entry.name)) continue;
    const auto dir = base::u8path(*root) / base::u8path(entry.name);
    removeQuietly(base::fromPath(dir / kImageName));
    removeQuietly(base::fromPath(dir / (std::string(kImageName) + kPartSuffix)));
    std::error_code ec;
    std::filesystem::remove(dir, ec);
  }
  return base::ok();
}

}  // namespace stick
