/*
 * Reads an ISO 9660 image through positioned reads and presents it as a tree of entries. open
 * scans the volume descriptors and has chooseTree settle on Rock Ridge, Joliet or plain names;
 * from then on directory parses a directory's extent into entries, with parseSystemUse for the
 * Rock Ridge data, and list, stat and openFile build on it. Directory and system use bytes are
 * counted by charge against a budget, while file contents are not. Parsed directories and raw
 * blocks are cached in the FileSystem, and damaged records end in an error.
 */
#include "stick/iso9660.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_set>

#include "base/text.h"

namespace stick::iso9660 {

namespace {

using base::fail;
using base::ok;

// The format stores such numbers twice, little-endian first, so reading the first half is enough.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

bool sig(const std::uint8_t* e, const char* two) { return e[0] == std::uint8_t(two[0]) && e[1] == std::uint8_t(two[1]); }

// Directory record fields (ECMA-119 9.1).
constexpr std::size_t kRecMin = 34;
constexpr std::uint8_t kFlagDir = 0x02;
constexpr std::uint8_t kFlagAssociated = 0x04;
constexpr std::uint8_t kFlagMultiExtent = 0x80;

// Trusts the length byte: the caller must have checked that 33 plus the length stays within the
// record, as directory does.
std::span<const std::uint8_t> recordId(const std::uint8_t* rec) { return {rec + 33, rec[32]}; }

// The system use field: after the identifier and its padding byte.
std::span<const std::uint8_t> recordSystemUse(const std::uint8_t* rec, std::size_t skip) {
  const std::size_t nameLen = rec[32];
  // The padding byte is there when the identifier's length is even, which keeps the field at an
  // even offset: lengths 4 and 5 both lead to byte 38. The skip is added on top of that.
  std::size_t from = 33 + nameLen + (nameLen % 2 == 0 ? 1 : 0) + skip;
  const std::size_t to = rec[0];
  if (from >= to) return {};
  return {rec + from, to - from};
}

// Joliet names are UCS-2 big-endian; writers put UTF-16 surrogates there for
// characters beyond the first plane, so decode them as UTF-16.
std::string jolietName(std::span<const std::uint8_t> id) {
  std::u16string s;
  // An odd last byte would be dropped here, so directory refuses such names beforehand.
  for (std::size_t i = 0; i + 1 < id.size(); i += 2) s.push_back(char16_t(id[i] << 8 | id[i + 1]));
  return base::utf16ToUtf8(s);
}

// A file's name loses a trailing ";1", then one trailing ".".
void trimFileName(std::string& name) {
  // "README.;1" becomes "README", and "A.TXT;1" becomes "A.TXT". Other version numbers stay in the
  // name.
  if (name.size() >= 2 && name.ends_with(";1")) name.resize(name.size() - 2);
  if (!name.empty() && name.back() == '.') name.pop_back();
}

FileType typeFromMode(std::uint32_t mode) {
  // The mask keeps the file type bits of a POSIX mode and drops the permissions: 0100644 is a
  // regular file.
  switch (mode & 0170000) {
    case 0100000: return FileType::Regular;
    case 0040000: return FileType::Directory;
    case 0120000: return FileType::Symlink;
    case 0060000: return FileType::Device;
    case 0020000: return FileType::CharDevice;
    case 0010000: return FileType::NamedPipe;
    case 0140000: return FileType::Socket;
    default: return FileType::Other;
  }
}

// Reads a file's extents in order, through the file system's bounded reads.
class ExtentReader : public base::Reader {
 public:
  using ReadFn = std::function<Result<void>(std::span<std::uint8_t>, std::int64_t)>;
  ExtentReader(std::vector<Extent> extents, ReadFn readAll) : extents_(std::move(extents)), readAll_(std::move(readAll)) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // Empty extents are passed over in a loop, because returning zero bytes for one would look
    // like the end of the file.
    while (idx_ < extents_.size() && pos_ >= extents_[idx_].length) {
      ++idx_;
      pos_ = 0;
    }
    if (idx_ == extents_.size() || buf.empty()) return std::size_t{0};
    const auto& ext = extents_[idx_];
    // A read stops at the end of an extent, so it may return less than asked for before the file
    // ends; callers repeat until they get zero.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(std::int64_t(buf.size()), ext.length - pos_));
    if (auto r = readAll_(buf.first(n), ext.offset + pos_); !r) return fail(std::move(r.error()));
    pos_ += std::int64_t(n);
    return n;
  }

 private:
  std::vector<Extent> extents_;
  ReadFn readAll_;
  std::size_t idx_ = 0;
  std::int64_t pos_ = 0;
};

}  // namespace

// What one record's system use entries (with their continuation areas) say.
struct FileSystem::SuInfo {
  bool rrIdentified = false;  // ER names Rock Ridge
  bool hasName = false;
  // Grows with each NM entry, since a long name may be split over several.
  std::string name;
  bool hasMode = false;
  std::uint32_t mode = 0;
  bool symlink = false;
  bool hasChild = false;
  std::uint32_t child = 0;
  // Set by an RE entry; directory leaves such a record out of its listing.
  bool relocated = false;
};

Result<void> FileSystem::readAll(std::span<std::uint8_t> buf, std::int64_t offset) {
  while (!buf.empty()) {
    auto n = src_.readAt(buf, offset);
    if (!n) return fail(std::move(n.error()));
    // A short read is continued, but one of zero bytes would repeat forever, so it is an error.
    if (*n == 0) return fail(fmt::format("unexpected end of the image at byte {}", offset));
    buf = buf.subspan(*n);
    offset += std::int64_t(*n);
  }
  return ok();
}

Result<void> FileSystem::charge(std::int64_t offset, std::int64_t length, std::int64_t cost) {
  if (length > 0) {
    // Merge [offset, offset + length) into the ranges already covered.
    std::int64_t from = offset;
    std::int64_t to = offset + length;
    // covered_ maps the start of a range to its end, and the ranges neither overlap nor touch. The
    // search finds the first range starting after from, then steps back if the one before it
    // reaches that far.
    auto it = covered_.upper_bound(from);
    if (it != covered_.begin() && std::prev(it)->second >= from) --it;
    // Touching ranges merge too. With [0, 2048) and [4096, 6144) covered, adding [2048, 4096)
    // removes both, taking metaCovered_ from 4096 to 0, and stores [0, 6144), bringing it to 6144.
    while (it != covered_.end() && it->first <= to) {
      from = std::min(from, it->first);
      to = std::max(to, it->second);
      metaCovered_ -= it->second - it->first;
      it = covered_.erase(it);
    }
    covered_.emplace(from, to);
    metaCovered_ += to - from;
  }
  // Reading the same bytes again raises the charge but not the cover, so an image whose records
  // keep pointing at the same areas runs out of budget, while distinct areas enlarge it.
  metaCharged_ += std::max<std::int64_t>(length, 0) + cost;
  const std::int64_t budget = kMetadataBaseBudget + kMetadataBudgetFactor * metaCovered_;
  if (metaCharged_ > budget) {
    return fail(fmt::format(
        "the image's directories and system use areas overlap: reading them takes more than {} bytes for {} bytes "
        "of their own",
        budget, metaCovered_));
  }
  return ok();
}

Result<void> FileSystem::readMetadata(std::span<std::uint8_t> buf, std::int64_t offset) {
  // Charged before reading, so a request over the budget costs no read.
  if (auto r = charge(offset, std::int64_t(buf.size()), kMetadataReadCost); !r) return r;
  return readAll(buf, offset);
}

Result<void> FileSystem::readMetadataCached(std::span<std::uint8_t> buf, std::int64_t offset) {
  // The bytes are charged here without a fixed cost; a block that has to be fetched adds its own
  // cost below. Many small areas in one block therefore pay for one fetch as long as it stays
  // cached.
  if (auto r = charge(offset, std::int64_t(buf.size()), 0); !r) return r;
  // The range lies inside the image (checked by the caller), so every block
  // it touches holds the bytes asked for.
  while (!buf.empty()) {
    const std::int64_t block = offset / kBlockSize;
    const std::int64_t blockStart = block * kBlockSize;
    auto it = blocks_.find(block);
    if (it == blocks_.end()) {
      // A length of zero leaves the cover unchanged and adds the cost alone.
      if (auto r = charge(0, 0, kBlockSize); !r) return r;
      // A full cache is emptied as a whole, which bounds the memory. No iterator into it is in use
      // at this point: it is set anew after the read.
      if (blocks_.size() >= kMaxCachedBlocks) blocks_.clear();
      // The last block is shorter when the image does not end on a block boundary.
      std::vector<std::uint8_t> bytes(std::size_t(std::min<std::int64_t>(kBlockSize, size_ - blockStart)));
      if (auto r = readAll(bytes, blockStart); !r) return r;
      it = blocks_.emplace(block, std::move(bytes)).first;
    }
    const auto in = std::size_t(offset - blockStart);
    if (in >= it->second.size()) return fail(fmt::format("unexpected end of the image at byte {}", offset));
    // With blocks of 2048 bytes, 1500 bytes at offset 5000 start 904 bytes into block 2, which
    // gives 1144; the next round takes the other 356 from block 3.
    const auto n = std::min(buf.size(), it->second.size() - in);
    std::memcpy(buf.data(), it->second.data() + in, n);
    buf = buf.subspan(n);
    offset += std::int64_t(n);
  }
  return ok();
}

Result<void> FileSystem::checkRange(std::int64_t offset, std::int64_t length, std::string_view what) {
  // Compares the length with what is left instead of adding it to the offset, which could
  // overflow. The test before it guarantees that the subtraction is not negative.
  if (offset < 0 || length < 0 || offset > size_ || length > size_ - offset) {
    return fail(fmt::format("{} lies beyond the end of the image", what));
  }
  return ok();
}

Result<void> FileSystem::parseSystemUse(std::span<const std::uint8_t> area, std::int64_t at, SuInfo& info) {
  std::vector<std::uint8_t> continuation;
  std::unordered_set<std::int64_t> seen;
  int hops = 0;
  for (;;) {
    // A continuation is noted here and followed after the current area is read to its end, so
    // entries behind the CE entry still count. Of several in one area the last one wins.
    std::optional<std::array<std::uint32_t, 3>> ce;
    std::size_t pos = 0;
    while (pos < area.size()) {
      const std::uint8_t* e = area.data() + pos;
      const std::size_t rest = area.size() - pos;
      // Fewer than four bytes cannot hold an entry header; they give length 0 and go to the
      // padding test.
      const std::size_t len = rest >= 4 ? e[2] : 0;
      if (len < 4 || len > rest) {
        // Zeros to the end are padding; anything else is a damaged entry,
        // and reading on past it would lose the entry's name and mode.
        if (std::all_of(e, e + rest, [](std::uint8_t b) { return b == 0; })) break;
        return fail(fmt::format("a damaged system use entry at byte {} of the image", at + std::int64_t(pos)));
      }
      pos += len;
      // Ends this area only: a continuation noted before it is still followed.
      if (sig(e, "ST")) break;
      if (sig(e, "CE") && len >= 28) {
        ce = {le32(e + 4), le32(e + 12), le32(e + 20)};
      } else if (sig(e, "NM") && len >= 5) {
        info.hasName = true;
        if (e[4] & 0x02) {
          info.name += ".";
        } else if (e[4] & 0x04) {
          info.name += "..";
        } else {
          info.name.append(reinterpret_cast<const char*>(e + 5), len - 5);
        }
        // Tested after each piece, so a name spread over many entries cannot grow without bound.
        if (info.name.size() > kMaxNameBytes) {
          return fail(fmt::format("a Rock Ridge name is longer than {} bytes", kMaxNameBytes));
        }
      } else if (sig(e, "PX") && len >= 12) {
        info.hasMode = true;
        info.mode = le32(e + 4);
      } else if (sig(e, "SL")) {
        info.symlink = true;
      } else if (sig(e, "CL") && len >= 12) {
        info.hasChild = true;
        info.child = le32(e + 4);
      } else if (sig(e, "RE")) {
        info.relocated = true;
      } else if (sig(e, "ER") && len >= 8) {
        const std::size_t idLen = e[4];
        // Keeps the identifier inside its own entry, whatever length it claims.
        if (8 + idLen <= len) {
          const std::string_view id(reinterpret_cast<const char*>(e + 8), idLen);
          if (id == "RRIP_1991A" || id == "IEEE_P1282") info.rrIdentified = true;
        }
      }
    }
    if (!ce) return ok();
    // Bounds a chain that never returns to an earlier area; the set below catches one that does.
    if (++hops > kMaxContinuations) {
      return fail(fmt::format("more than {} SUSP continuation areas for one entry", kMaxContinuations));
    }
    at = start_ + std::int64_t((*ce)[0]) * kBlockSize + (*ce)[1];
    const std::int64_t len = (*ce)[2];
    if (!seen.insert(at).second) return fail("SUSP continuation areas form a loop");
    if (len > kMaxContinuationBytes) return fail(fmt::format("a SUSP continuation area of {} bytes", len));
    if (auto r = checkRange(at, len, "a SUSP continuation area"); !r) return r;
    // The area in hand may be a view of this very buffer. It can be overwritten now because ce
    // holds copies of the numbers, and area is set again after the read.
    continuation.assign(std::size_t(len), 0);
    if (auto r = readMetadataCached(continuation, at); !r) return r;
    area = continuation;
  }
}

Result<std::unique_ptr<FileSystem>> FileSystem::open(Source& src, std::int64_t size, std::int64_t start,
                                                     std::uint32_t blockSize) {
  if (blockSize != kBlockSize) return fail(fmt::format("unsupported logical block size {}", blockSize));
  if (start < 0 || size < start || size - start < kMinImageSize) {
    return fail(fmt::format("the image is too short ({} bytes; an ISO 9660 image has at least {})",
                            size < start ? 0 : size - start, kMinImageSize));
  }
  auto fs = std::make_unique<FileSystem>(src, size, start);
  std::array<std::uint8_t, kBlockSize> b{};
  std::optional<Entry> primary;
  std::optional<Entry> joliet;
  // A root record from a descriptor: its extent is checked when it is read.
  auto rootOf = [&](const std::uint8_t* rec) -> Result<Entry> {
    if (rec[0] < kRecMin) return fail("the root directory record is damaged");
    Entry e;
    e.isDir = true;
    e.type = FileType::Directory;
    e.size = le32(rec + 10);
    // The second byte of a record counts the blocks of an extended attribute record ahead of the
    // data, which are skipped: location 20 with one such block means block 21, byte 43008 with
    // blocks of 2048 bytes and a start of 0.
    e.extents = {{start + (std::int64_t(le32(rec + 2)) + rec[1]) * kBlockSize, e.size}};
    return e;
  };
  for (int i = 0;; ++i) {
    if (i >= kMaxDescriptors) {
      return fail(fmt::format("no volume descriptor set terminator among the first {} descriptors", kMaxDescriptors));
    }
    const std::int64_t at = start + 32768 + std::int64_t(i) * kBlockSize;
    if (at + std::int64_t(kBlockSize) > size) return fail("no volume descriptor set terminator before the end of the image");
    if (auto r = fs->readAll(b, at); !r) return fail(base::wrap("reading the volume descriptors", std::move(r.error())));
    if (std::memcmp(b.data() + 1, "CD001", 5) != 0) {
      if (i == 0) return fail("no ISO 9660 volume descriptor at byte 32768");
      return fail(fmt::format("volume descriptor {} is damaged (no CD001 identifier)", i));
    }
    const std::uint8_t type = b[0];
    if (type == 255) break;
    // Type 2 covers any supplementary descriptor; the three escape sequences for UCS-2 mark it as
    // Joliet.
    const bool isJoliet = type == 2 && b[88] == '%' && b[89] == '/' && (b[90] == '@' || b[90] == 'C' || b[90] == 'E');
    // The first descriptor of each kind counts and later ones are ignored.
    if ((type == 1 && !primary) || (isJoliet && !joliet)) {
      if (const auto lbs = le16(b.data() + 128); lbs != kBlockSize) {
        return fail(fmt::format("unsupported logical block size {}", lbs));
      }
      auto root = rootOf(b.data() + 156);
      if (!root) return fail(std::move(root.error()));
      (type == 1 ? primary : joliet) = std::move(*root);
    }
  }
  if (!primary) return fail("no primary volume descriptor");
  if (auto r = fs->chooseTree(*primary, joliet.has_value()); !r) return fail(std::move(r.error()));
  // chooseTree picks Joliet only when it was told that a Joliet root exists, so joliet has a value
  // here.
  if (fs->tree_ == Tree::Joliet) fs->root_ = std::move(*joliet);
  else fs->root_ = std::move(*primary);
  return fs;
}

Result<void> FileSystem::chooseTree(const Entry& primaryRoot, bool haveJoliet) {
  const auto& ext = primaryRoot.extents[0];
  const std::int64_t len = std::min<std::int64_t>(ext.length, kBlockSize);
  if (auto r = checkRange(ext.offset, len, "the root directory"); !r) return r;
  std::array<std::uint8_t, kBlockSize> b{};
  if (auto r = readMetadata(std::span(b).first(std::size_t(len)), ext.offset); !r) return r;
  const std::uint8_t* rec = b.data();
  // The SP entry that announces system use data stands in the root's own "." record, the first
  // one, whose identifier is a single zero byte. The length tests come first, so the fields read
  // after them lie in the record.
  if (len >= std::int64_t(kRecMin) && rec[0] >= kRecMin && rec[0] <= len && 33u + rec[32] <= rec[0] && rec[32] == 1 &&
      rec[33] == 0) {
    const auto su = recordSystemUse(rec, 0);
    if (su.size() >= 7 && sig(su.data(), "SP") && su[2] >= 7 && su[4] == 0xBE && su[5] == 0xEF) {
      susp_ = true;
      // The number of bytes to skip ahead of the system use entries in the other records. This
      // record is read without a skip, since SP stands at its very start.
      suspSkip_ = su[6];
      SuInfo info;
      if (auto r = parseSystemUse(su, ext.offset + (su.data() - rec), info); !r) return r;
      // Once SP is found, the choice is between Rock Ridge and plain names, even if a Joliet tree
      // exists.
      tree_ = info.rrIdentified ? Tree::RockRidge : Tree::Primary;
      return ok();
    }
  }
  tree_ = haveJoliet ? Tree::Joliet : Tree::Primary;
  return ok();
}

Result<std::shared_ptr<const FileSystem::Dir>> FileSystem::directory(const Entry& dir) {
  const Extent ext = dir.extents.empty() ? Extent{} : dir.extents[0];
  // Cached by where the extent starts. Callers share ownership of the parsed directory, so
  // emptying the cache below does not take it away from them.
  if (auto it = cache_.find(ext.offset); it != cache_.end()) return it->second;
  if (ext.length > kMaxDirectoryBytes) {
    return fail(fmt::format("a directory of {} bytes (at most {} are read)", ext.length, kMaxDirectoryBytes));
  }
  if (auto r = checkRange(ext.offset, ext.length, "a directory"); !r) return fail(std::move(r.error()));
  std::vector<std::uint8_t> buf(std::size_t(ext.length));
  if (auto r = readMetadata(buf, ext.offset); !r) return fail(std::move(r.error()));

  auto dirp = std::make_shared<Dir>();
  auto* entries = &dirp->entries;
  std::optional<Entry> pending;  // a file whose further extents follow
  std::span<const std::uint8_t> pendingId;
  const std::size_t len = buf.size();
  std::size_t pos = 0;
  while (pos < len) {
    // The end of the block holding this record: with blocks of 2048 bytes, position 2100 gives
    // 4096, or the directory's end if that comes first.
    const std::size_t blockEnd = std::min<std::size_t>((pos / kBlockSize + 1) * kBlockSize, len);
    const std::uint8_t* rec = buf.data() + pos;
    const std::size_t rl = rec[0];
    if (rl == 0) {
      // The rest of this block is padding, zero to its end (records never
      // cross a block). A record after the padding is damage: skipping it
      // would silently drop the entries that follow.
      const auto from = buf.begin() + std::ptrdiff_t(pos);
      const auto to = buf.begin() + std::ptrdiff_t(blockEnd);
      if (auto nz = std::find_if(from, to, [](std::uint8_t b) { return b != 0; }); nz != to) {
        return fail(fmt::format("a damaged directory block at byte {} of the image: data after its padding",
                                ext.offset + std::int64_t(nz - buf.begin())));
      }
      pos = blockEnd;
      continue;
    }
    if (rl < kRecMin || pos + rl > blockEnd || 33u + rec[32] > rl) {
      return fail(fmt::format("a damaged directory record at byte {} of the image", ext.offset + std::int64_t(pos)));
    }
    pos += rl;
    const auto id = recordId(rec);
    const std::uint8_t flags = rec[25];
    const bool self = id.size() == 1 && (id[0] == 0 || id[0] == 1);
    // The records of one file must follow each other under the same identifier. pendingId is a
    // view into buf, which stays unchanged for the whole call.
    if (pending && (self || !std::ranges::equal(id, pendingId))) {
      return fail(fmt::format("the file {} lacks its last extent", base::quote(pending->name)));
    }
    if (self || (flags & kFlagAssociated)) continue;
    // Extents are read as one unbroken run, so a file with gaps between its units would come out
    // wrong.
    if (rec[26] != 0 || rec[27] != 0) {
      return fail(fmt::format("an interleaved file at byte {} of the image", ext.offset + std::int64_t(pos - rl)));
    }
    const Extent data{start_ + (std::int64_t(le32(rec + 2)) + rec[1]) * kBlockSize, le32(rec + 10)};

    if (pending) {
      if (pending->extents.size() >= kMaxExtents) {
        return fail(fmt::format("the file {} has more than {} extents", base::quote(pending->name), kMaxExtents));
      }
      if (auto r = checkRange(data.offset, data.length, base::quote(pending->name)); !r) return fail(std::move(r.error()));
      pending->extents.push_back(data);
      pending->size += data.length;
      // The flag says that more follows: a file in three extents has it set, set and clear, and is
      // listed once the third has been added to its size.
      if (!(flags & kFlagMultiExtent)) {
        entries->push_back(std::move(*pending));
        pending.reset();
      }
      continue;
    }

    Entry e;
    e.isDir = (flags & kFlagDir) != 0;
    SuInfo info;
    if (tree_ == Tree::RockRidge) {
      const auto su = recordSystemUse(rec, suspSkip_);
      if (auto r = parseSystemUse(su, ext.offset + (su.data() - buf.data()), info); !r) return fail(std::move(r.error()));
      if (info.relocated) continue;  // listed where its CL entry stands
    }
    if (tree_ == Tree::Joliet) {
      // Two bytes a character: an odd length would lose the last byte.
      if (id.size() % 2 != 0) {
        return fail(fmt::format("a Joliet name of odd length at byte {} of the image", ext.offset + std::int64_t(pos - rl)));
      }
      e.name = jolietName(id);
    } else if (info.hasName) {
      e.name = std::move(info.name);
    } else {
      e.name.assign(reinterpret_cast<const char*>(id.data()), id.size());
    }
    if (info.hasChild) {
      // A directory moved elsewhere by deep-directory relocation: its own
      // "." record gives its length.
      const std::int64_t at = start_ + std::int64_t(info.child) * kBlockSize;
      std::array<std::uint8_t, kRecMin> dot{};
      if (auto r = checkRange(at, kRecMin, "a relocated directory"); !r) return fail(std::move(r.error()));
      if (auto r = readMetadataCached(dot, at); !r) return fail(std::move(r.error()));
      // Set by hand, because the record standing here is a placeholder that need not carry the
      // directory flag.
      e.isDir = true;
      e.extents = {{at, le32(dot.data() + 10)}};
    } else {
      e.extents = {data};
    }
    if (e.isDir) {
      e.type = FileType::Directory;
      if (flags & kFlagMultiExtent) {
        return fail(fmt::format("the directory {} has several extents", base::quote(e.name)));
      }
    } else {
      trimFileName(e.name);
      if (info.hasMode) {
        e.type = typeFromMode(info.mode);
        if (e.type == FileType::Directory) e.type = FileType::Other;  // a directory that is no directory
      } else if (info.symlink) {
        e.type = FileType::Symlink;
      }
    }
    e.size = e.extents[0].length;
    // For a directory only the start is checked here; its length is checked when it is read.
    if (auto r = checkRange(e.extents[0].offset, e.isDir ? 0 : e.size, base::quote(e.name)); !r) {
      return fail(std::move(r.error()));
    }
    if (flags & kFlagMultiExtent) {
      pending = std::move(e);
      pendingId = id;
      continue;
    }
    entries->push_back(std::move(e));
  }
  if (pending) return fail(fmt::format("the file {} lacks its last extent", base::quote(pending->name)));

  // With equal names the first one stays in the index, so stat finds that one, while list returns
  // them all.
  for (std::size_t i = 0; i < entries->size(); ++i) dirp->index.try_emplace((*entries)[i].name, i);
  // The limit counts entries, not directories. One that exceeds it alone is still cached, after
  // the others have been dropped.
  if (cached_ + entries->size() > kMaxCachedEntries) {
    cache_.clear();
    cached_ = 0;
  }
  cached_ += entries->size();
  cache_.emplace(ext.offset, dirp);
  return std::shared_ptr<const Dir>(std::move(dirp));
}

Result<std::vector<Entry>> FileSystem::list(const Entry& dir) {
  if (!dir.isDir) return fail(fmt::format("{}: not a directory", base::quote(dir.name)));
  auto d = directory(dir);
  if (!d) return fail(std::move(d.error()));
  // Returns a copy, which the caller can keep while further directories are read.
  return (*d)->entries;
}

Result<Entry> FileSystem::stat(std::string_view path) {
  Entry cur = root_;
  if (path == ".") return cur;
  std::size_t end = 0;  // the path walked so far is path.substr(0, end)
  for (auto name : base::split(path, '/')) {
    // Kept for the messages: if "grub" is missing in "boot/grub/x", next is 4 + 1 + 4 = 9 and the
    // error names "boot/grub". Empty parts are passed over, so "boot//grub" finds the same entry
    // as "boot/grub".
    const std::size_t next = end + (end ? 1 : 0) + name.size();
    if (name.empty()) {
      end = next;
      continue;
    }
    if (!cur.isDir) return fail(fmt::format("{}: not a directory", path.substr(0, end)));
    auto d = directory(cur);
    if (!d) return fail(std::move(d.error()));
    const auto& dir = **d;
    auto it = dir.index.find(name);
    if (it == dir.index.end()) return fail(fmt::format("{}: no such file or directory in the ISO", path.substr(0, next)));
    cur = dir.entries[it->second];
    end = next;
  }
  return cur;
}

Result<std::vector<Entry>> FileSystem::list(std::string_view path) {
  auto dir = stat(path);
  if (!dir) return fail(std::move(dir.error()));
  if (!dir->isDir) return fail(fmt::format("{}: not a directory", path));
  return list(*dir);
}

std::unique_ptr<base::Reader> FileSystem::openFile(const Entry& file) {
  // The reader copies the extents but reads through this object, which must outlive it. File
  // contents go straight to readAll and are not charged to the metadata budget.
  return std::make_unique<ExtentReader>(
      file.extents, [this](std::span<std::uint8_t> buf, std::int64_t at) { return readAll(buf, at); });
}

Result<std::unique_ptr<base::Reader>> FileSystem::openFile(std::string_view path) {
  auto e = stat(path);
  if (!e) return fail(std::move(e.error()));
  if (e->isDir) return fail(fmt::format("{}: is a directory", path));
  // Symbolic links are refused, not followed.
  if (e->type != FileType::Regular) return fail(fmt::format("{}: not a regular file", path));
  return openFile(*e);
}

}  // namespace stick::iso9660
