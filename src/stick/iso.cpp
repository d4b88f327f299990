/*
 * Opens an installer image, copies its files to a FAT32 stick and checks the copy. openImage
 * stacks a file, a byte source and an ISO 9660 reader, then walk fills Files and Total and refuses
 * an image with an entry FAT32 could not hold; OpenISO adds the test for the installer's files.
 * CopyTo works through Files and returns a digest for each path, and VerifyCopy reads the stick
 * again and compares against those digests. Both derive a destination through destinationPath and
 * test it with checkDestination, so they agree on where a file lies.
 */
#include "stick/iso.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/sha256.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "stick/copy.h"
#include "stick/uncached.h"

namespace stick {

namespace {

using base::fail;
using base::ok;

using base::fromPath;
using base::u8path;

// Positioned reads of the open image file.
class FileSource : public iso9660::Source {
 public:
  explicit FileSource(base::File& f) : f_(f) {}
  Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::int64_t offset) override {
    return f_.readAt(buf, offset);
  }

 private:
  // Not owned: the file must outlive this source. ISO keeps both, and declares the file first so
  // that it is destroyed last.
  base::File& f_;
};


// A path for a message: a NUL would cut the text short wherever it is shown.
std::string shown(std::string_view path) {
  std::string s;
  for (char c : path) {
    if (c == '\0') s += "\\0";
    else s += c;
  }
  return s;
}

Digest toDigest(std::string_view hex) {
  // Expects lower-case hex: "af" gives 10 << 4 | 15 = 175. Text that is too short leaves the
  // remaining bytes zero.
  Digest d{};
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < d.size() && 2 * i + 1 < hex.size(); ++i) {
    d[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return d;
}

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence that fills s exactly, or nothing.
std::optional<char32_t> decodeWhole(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) n = 1, cp = c;
  else if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  else return std::nullopt;
  // A cut-off sequence and one with bytes to spare are both refused, so a caller that gets a code
  // point knows the whole piece is one character.
  if (s.size() != n) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C2 A0 gives 0x02 << 6 | 0x20 = 0xA0, the no-break
    // space.
    cp = cp << 6 | (b & 0x3F);
  }
  return cp;
}

// The length announced by a lead byte. A stray continuation byte or an invalid lead counts as 1,
// so the trimming has a piece to hand to decodeWhole, which refuses it.
std::size_t utf8Length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Creates each missing directory above a file (0755), remembering the ones
// made or found so that thousands of files cost one call per directory.
class DirMaker {
 public:
  explicit DirMaker(std::string root) : root_(std::move(root)) {}
  Result<void> parentsOf(const std::string& path) {
    // Going through the slashes from left to right makes a parent before its child:
    // "boot/grub/grub.cfg" makes "boot", then "boot/grub". The part after the last slash is the
    // file and is not made.
    for (std::size_t slash = path.find('/'); slash != path.npos; slash = path.find('/', slash + 1)) {
      const auto rel = path.substr(0, slash);
      if (done_.contains(rel)) continue;
      const auto dir = destinationPath(root_, rel);
      if (auto r = base::makeDir(dir, 0755); !r) return r;
      done_.insert(rel);
    }
    return ok();
  }

 private:
  std::string root_;
  std::unordered_set<std::string> done_;
};

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    const auto n = std::min(utf8Length(static_cast<unsigned char>(s[0])), s.size());
    const auto cp = decodeWhole(s.substr(0, n));
    // Damaged UTF-8 ends the trimming and stays in the text, since it cannot be shown to be white
    // space.
    if (!cp || !isUnicodeSpace(*cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back from the last byte over at most three continuation bytes to reach the lead byte:
    // for E3 80 80 it goes back two, decodes U+3000 and removes all three bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto cp = decodeWhole(s.substr(start));
    if (!cp || !isUnicodeSpace(*cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// A name from the image becomes a file name on the stick. One that is
// empty, "." or "..", or holds a separator would land outside its folder or
// on another file; ":" makes a drive ("C:") or a stream; the other
// characters, control characters and a trailing dot or blank are not held
// by FAT32 (Windows drops the trailing ones, merging names); the device
// names, with any extension, open a device instead of a file.
bool unsafeName(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return true;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("/\\<>:\"|?*").find(c) != std::string_view::npos) {
      return true;
    }
  }
  // The stem ends at the first dot, not the last, and loses its trailing blanks, so "nul.tar.gz"
  // and "con .txt" are both recognised as device names.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = base::toLowerAscii(stem);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  // The length test keeps longer names out of this rule: "com1" is refused while "com10" and
  // "company" pass.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

// Windows compares long names on FAT32 by the simple uppercase mapping of
// each UTF-16 unit (one unit never becomes two), not by full case folding:
// "straße" and "STRASSE" are two names there.
std::u16string fat32Key(std::string_view name) {
  std::u16string key = base::utf8ToUtf16(name);
  // One unit is replaced by one unit, so the key is as long as the name in UTF-16 and walk can use
  // it for the length limit as well as for finding duplicates.
  for (auto& c : key) c = base::simpleUppercase(c);
  return key;
}

bool underRoot(const std::string& dir, const std::string& dest) {
  // Works on the text of the paths and does not ask the file system. With the root "/mnt/s",
  // "/mnt/s/a/b" becomes "a/b" and passes, "/mnt/x" becomes "../x" and fails, and the root itself
  // becomes "." and fails.
  const auto rel = u8path(dest).lexically_normal().lexically_relative(u8path(dir).lexically_normal());
  if (rel.empty() || rel.has_root_name() || rel.has_root_directory()) return false;
  const auto first = *rel.begin();
  return first != ".." && first != ".";
}

std::string destinationPath(const std::string& dir, const std::string& path) {
  // The system's own separators: backslashes on Windows.
  return fromPath((u8path(dir) / u8path(path).make_preferred()).lexically_normal());
}

namespace {

// The second wall behind the name rules: a file whose destination would not
// lie below the partition's root is neither written nor read.
Result<void> checkDestination(const std::string& dir, const std::string& path) {
  const auto dest = destinationPath(dir, path);
  if (underRoot(dir, dest)) return ok();
  return fail(fmt::format("{} lies outside {}", dest, dir));
}

}  // namespace

// The source refers to the file and the reader to the source. Each sits behind its own pointer, so
// moving an ISO changes the owner but not the addresses those references hold.
ISO::ISO(std::unique_ptr<base::File> f, std::unique_ptr<iso9660::Source> src, std::unique_ptr<iso9660::FileSystem> fs)
    : f_(std::move(f)), src_(std::move(src)), fs_(std::move(fs)) {}

ISO::~ISO() = default;

Result<void> ISO::Close() {
  // Released from the top down, because the reader uses the source and the source uses the file. A
  // second call finds no file and succeeds; ReadFile and CopyTo recognise a closed ISO by the
  // empty fs_.
  fs_.reset();
  src_.reset();
  if (!f_) return ok();
  auto r = f_->close();
  f_.reset();
  return r;
}

Result<void> ISO::walk() {
  auto root = fs_->stat(".");
  if (!root) return fail(std::move(root.error()));
  // Directories are told apart by where their extent starts. The root is entered up front, so a
  // directory that points back to it is caught as well.
  std::unordered_set<std::int64_t> seen{root->extents[0].offset};
  std::size_t count = 0;
  // Depth-first, pre-order, in the reader's order; the first stop ends it.
  std::function<Result<void>(const iso9660::Entry&, const std::string&, int)> visit =
      [&](const iso9660::Entry& dir, const std::string& prefix, int depth) -> Result<void> {
    auto entries = fs_->list(dir);
    if (!entries) return fail(std::move(entries.error()));
    // Names as the stick compares them: two alike would land on one file.
    std::unordered_map<std::u16string, std::string_view> names;
    for (const auto& e : *entries) {
      const std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
      // Directories count as well as files, so an image made of nothing but folders is bounded
      // too.
      if (++count > kMaxEntries) return fail(fmt::format("the ISO holds more than {} entries", kMaxEntries));
      // The one message that needs shown: a name holding a zero character is refused here, so the
      // paths in the messages further down have none.
      if (unsafeName(e.name)) return fail(fmt::format("unsupported entry {} in the ISO", shown(path)));
      auto key = fat32Key(e.name);
      if (key.size() > kMaxFAT32Name) {
        return fail(fmt::format("unsupported entry {} in the ISO: its name takes {} UTF-16 units, more than the {} "
                                "FAT32 holds",
                                path, key.size(), kMaxFAT32Name));
      }
      // Compared within one directory only: "README" and "readme" side by side share a key and the
      // second is refused. The views stored in the map point into entries, which lives longer than
      // the map.
      if (auto [it, added] = names.try_emplace(std::move(key), e.name); !added) {
        const std::string other = prefix.empty() ? std::string(it->second) : prefix + "/" + std::string(it->second);
        return fail(fmt::format("unsupported entry {} in the ISO: {} has the same name", path, other));
      }
      if (e.isDir) {
        // The root has depth 0, so a directory at level 64 is still walked and one at level 65 is
        // refused.
        if (depth + 1 > kMaxDepth) {
          return fail(fmt::format("{} lies deeper than {} directories in the ISO", path, kMaxDepth));
        }
        // A second record for an extent already visited is refused even where it makes no circle,
        // so no directory is walked twice and the recursion ends.
        if (!seen.insert(e.extents[0].offset).second) {
          return fail(fmt::format("the directory {} in the ISO loops back to another directory", path));
        }
        if (auto r = visit(e, path, depth + 1); !r) return r;
        continue;
      }
      if (e.type != iso9660::FileType::Regular) return fail(fmt::format("unsupported entry {} in the ISO", path));
      if (e.size > kMaxFAT32File) {
        return fail(fmt::format("{} is larger than 4 GB and cannot be stored on FAT32", path));
      }
      Files.push_back({path, e.size});
      // The sum cannot overflow: a million files of 4294967295 bytes come to about 4.3e15, far
      // below the 9.2e18 that 64 signed bits hold.
      Total += e.size;
    }
    return ok();
  };
  return visit(*root, "", 0);
}

Result<void> ISO::check() const {
  std::set<std::string_view> have;
  // The set holds views into Files, and the comparison is exact, so "efi/boot/bootx64.efi" would
  // not stand in for "EFI/boot/bootx64.efi".
  for (const auto& f : Files) have.insert(f.Path);
  for (const char* required : kRequiredFiles) {
    if (!have.contains(required)) {
      return fail(fmt::format("this ISO is not a Wren Local installer (missing {})", required));
    }
  }
  return ok();
}

Result<ISO> openImage(const std::string& path) {
  auto f = base::File::open(path, base::File::Mode::Read);
  if (!f) return fail(std::move(f.error()));
  // The file goes to the heap before the source takes a reference to it; a reference to the local
  // object would dangle once this function returns.
  auto file = std::make_unique<base::File>(std::move(*f));
  auto size = file->size();
  if (!size) return fail(std::move(size.error()));
  auto src = std::make_unique<FileSource>(*file);
  auto fs = iso9660::FileSystem::open(*src, *size, 0, iso9660::kBlockSize);
  if (!fs) {
    const auto name = fromPath(u8path(path).filename());
    // The text is built first because the next line moves the error away.
    auto text = fmt::format("{} is not a readable ISO image: {}", name, fs.error().text());
    return fail(Error(std::move(text), std::move(fs.error())));
  }
  ISO iso(std::move(file), std::move(src), std::move(*fs));
  // Each way out below closes the file with the ISO.
  if (auto r = iso.walk(); !r) return fail(std::move(r.error()));
  return iso;
}

Result<ISO> OpenISO(const std::string& path) {
  auto iso = openImage(path);
  if (!iso) return iso;
  if (auto r = iso->check(); !r) return fail(std::move(r.error()));
  return iso;
}

std::string ISO::Version() {
  // A version file that is missing, too large or blank leads on to ".disk/info" rather than to an
  // error.
  if (auto v = ReadFile("wren-version.txt", kMaxVersionFileBytes)) {
    const auto text = trimUnicodeSpace(std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
    if (!text.empty()) return std::string(text);
  }
  auto info = ReadFile(".disk/info", kMaxVersionFileBytes);
  if (!info) return "unknown";
  const auto text = trimUnicodeSpace(std::string_view(reinterpret_cast<const char*>(info->data()), info->size()));
  // The last word is taken as the build: "Wren Local amd64 77" gives "build 77". Text without a
  // blank is returned whole, even when it is empty.
  const auto space = text.rfind(' ');
  if (space == text.npos) return std::string(text);
  return "build " + std::string(text.substr(space + 1));
}

bool ISO::HasBIOSBoot() const {
  return std::ranges::any_of(Files, [](const ISOFile& f) { return f.Path == kBIOSBootPath; });
}

Result<std::vector<std::uint8_t>> ISO::ReadFile(std::string_view name, std::int64_t maxBytes) {
  if (!fs_) return fail("the ISO is closed");
  auto r = fs_->openFile(name);
  if (!r) return fail(std::move(r.error()));
  // Extents may overlap, so a small image can declare a huge file: the size
  // is judged before anything is allocated.
  auto entry = fs_->stat(name);
  if (!entry) return fail(std::move(entry.error()));
  if (entry->size > maxBytes) {
    return fail(fmt::format("{} in the ISO is {} bytes, more than the {} bytes allowed", name, entry->size, maxBytes));
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(entry->size));
  std::size_t got = 0;
  while (got < data.size()) {
    auto n = (*r)->read(std::span(data).subspan(got));
    if (!n) return fail(std::move(n.error()));
    // A reader that ends early is no error here: the result is cut to the bytes that arrived.
    if (*n == 0) break;
    got += *n;
  }
  data.resize(got);
  return data;
}

Result<Sums> ISO::CopyTo(const Ctx& ctx, const std::string& dir, const FileProgressFn& progress, int closeBehind) {
  if (!fs_) return fail("the ISO is closed");
  Sums sums;
  std::int64_t before = 0;
  DirMaker dirs(dir);
  CloseBehind closer(closeBehind);
  for (const auto& file : Files) {
    if (auto e = ctx->err()) return fail(std::move(*e));
    if (auto r = checkDestination(dir, file.Path); !r) {
      return fail(Error(fmt::format("writing {} to the stick: {}", file.Path, r.error().text()), r.error()));
    }
    if (auto r = dirs.parentsOf(file.Path); !r) return fail(std::move(r.error()));
    const auto dest = destinationPath(dir, file.Path);
    auto src = fs_->openFile(file.Path);
    if (!src) return fail(Error(fmt::format("reading {} from the ISO: {}", file.Path, src.error().text()), src.error()));
    auto out = base::File::open(dest, base::File::Mode::Create);
    if (!out) return fail(Error(fmt::format("writing {} to the stick: {}", file.Path, out.error().text()), out.error()));
    // The digest is taken from the very bytes written, in the copy loop's
    // one buffer: the file first, then the digest.
    base::Sha256 digest;
    WriteBehind behind(*out);
    TeeWriter tee(behind, digest);
    ProgressFn perFile;
    if (progress) {
      // Progress runs over all files: with files of 100 and 50 bytes, half of the second one
      // reports 75 - that is 100 done before is added to 25 - as 125 of 150.
      perFile = [&](std::int64_t done, std::int64_t) { progress(before + done, Total, file.Path); };
    }
    auto res = copyWithProgress(ctx, tee, **src, file.Size, perFile);
    src->reset();
    // Finished even after a failed copy, because behind writes to the file that is closed or
    // handed on below. If both failed, the copy's own error is the one reported.
    auto behindDone = behind.finish();
    if (!res.error && !behindDone) res.error = std::move(behindDone.error());
    if (res.error) {
      (void)out->close();
      return fail(Error(fmt::format("writing {} to the stick: {}", file.Path, res.error->text()), *res.error));
    }
    // The file moves into the closure, so it can be closed after this round of the loop has ended.
    // The error text is made now, while the path is at hand.
    auto closed = closer.add([f = std::move(*out)]() mutable { return f.close(); },
                             fmt::format("writing {} to the stick", file.Path));
    if (!closed) return fail(std::move(closed.error()));
    if (res.written != file.Size) {
      return fail(fmt::format("copying {}: wrote {} of {} bytes", file.Path, res.written, file.Size));
    }
    sums[file.Path] = toDigest(digest.hexDigest());
    before += res.written;
  }
  // A close may fail after its file was copied, so the digests are returned only once the
  // remaining closes have succeeded.
  if (auto r = closer.finish(); !r) return fail(std::move(r.error()));
  return sums;
}

Result<void> VerifyCopy(const Ctx& ctx, const std::string& dir, const std::vector<ISOFile>& files, const Sums& sums,
                        std::int64_t total, const FileProgressFn& progress) {
  std::int64_t before = 0;
  for (const auto& file : files) {
    if (auto r = checkDestination(dir, file.Path); !r) {
      return fail(Error(fmt::format("verifying {}: {}", file.Path, r.error().text()), r.error()));
    }
    auto in = openUncached(destinationPath(dir, file.Path));
    if (!in) return fail(Error(fmt::format("verifying {}: {}", file.Path, in.error().text()), in.error()));
    base::Sha256 digest;
    ProgressFn perFile;
    if (progress) {
      perFile = [&](std::int64_t done, std::int64_t) { progress(before + done, total, file.Path); };
    }
    // The digest of one buffer is taken while the next is read.
    auto res = copyReadAhead(ctx, digest, **in, file.Size, perFile);
    (void)(*in)->close();  // read only: nothing to lose
    if (res.error) {
      return fail(Error(fmt::format("verifying {}: {}", file.Path, res.error->text()), *res.error));
    }
    const auto want = sums.find(file.Path);
    // The missing digest is tested first, since want may only be followed when it was found. A
    // short file fails on its length; a read error was already reported above as such, not as a
    // mismatch.
    if (want == sums.end() || res.written != file.Size || toDigest(digest.hexDigest()) != want->second) {
      return fail(fmt::format("{} on the stick does not match the ISO; the stick may be faulty", file.Path));
    }
    before += res.written;
  }
  return ok();
}

Result<void> ClearDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  // The names are collected before anything is removed, because changing a directory during its
  // iteration leaves open which entries are still seen. Sorting them gives the error lines a fixed
  // order.
  for (fs::directory_iterator it(u8path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(fromPath(it->path().filename()));
  }
  if (ec) return fail(fmt::format("open {}: {}", dir, ec.message()));
  std::ranges::sort(names);
  std::string errors;
  for (const auto& name : names) {
    if (base::toLowerAscii(name) == "system volume information") continue;
    const auto path = u8path(dir) / u8path(name);
    base::removeAll(path, ec);
    // One entry that cannot be removed does not stop the others; the failures are gathered, one to
    // a line, and returned together.
    if (ec) {
      if (!errors.empty()) errors += "\n";
      errors += fmt::format("remove {}: {}", fromPath(path), ec.message());
    }
  }
  if (!errors.empty()) return fail(std::move(errors));
  return ok();
}

}  // namespace stick
