// Our own ISO 9660 reader: volume descriptors, directory records, Joliet and
// Rock Ridge (SUSP with continuation areas, NM, SL, PX, CL, RE, ER).
//
// Why we write it ourselves: the names, order and sizes this reader yields
// become the paths written to the stick, so they must follow our rules to
// the byte, and the image may be any file a user picks. The libraries at
// hand do not meet that: libcdio prefers Joliet over Rock Ridge, does not
// follow SUSP continuation areas (long Rock Ridge names come out cut),
// translates names in its own way and crashes on crafted images; libarchive
// streams an image and can give neither directory-record order nor random
// access to a file by its path. This reader is small, follows the rules
// exactly, bounds every loop and every length read from the image, and is
// fuzzed (fuzz/iso_fuzz.cpp).
//
// The rules it follows:
// - Volume descriptors are read from byte 32,768 in 2,048-byte blocks until
//   the set terminator (type 255). Type 1 gives the primary tree; a type 2
//   descriptor whose escape sequences begin with a UCS-2 level 1-3 sequence
//   is Joliet.
// - When the primary root's own "." record carries the SUSP indicator (SP),
//   the primary tree is used, with Rock Ridge names (NM) replacing the ISO
//   9660 identifiers wherever an entry has one, provided an ER entry names
//   RRIP_1991A or IEEE_P1282. Otherwise a Joliet tree is used (UCS-2
//   big-endian names), otherwise the primary tree with plain identifiers.
// - A file's name (not a directory's) loses a trailing ";1", then one
//   trailing ".". Names are taken byte for byte; lookups are exact.
// - Entries come in directory-record order; a file's size is its recorded
//   data length; files recorded in several extents are joined.
// - Damage refuses the image rather than being read around: a directory
//   block's padding is zero to its end, a system use entry lies whole in
//   its area (zeros after the last entry are padding), a Joliet name has an
//   even length. Dropping what follows would lose entries or their names.
// - Directories and continuation areas are read within one budget for the
//   whole image (see kMetadataBaseBudget).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/io.h"
#include "stick/common.h"

namespace stick::iso9660 {

inline constexpr std::uint32_t kBlockSize = 2048;
// The system area, one volume descriptor, the terminator and one block.
inline constexpr std::int64_t kMinImageSize = 38912;

// Robustness limits: each one ends in an error, never a hang.
inline constexpr int kMaxDescriptors = 256;          // descriptors before the terminator
inline constexpr int kMaxContinuations = 32;         // CE hops for one record
inline constexpr std::int64_t kMaxContinuationBytes = 65536;
inline constexpr std::int64_t kMaxDirectoryBytes = 64ll << 20;
inline constexpr std::size_t kMaxNameBytes = 4096;
inline constexpr std::size_t kMaxExtents = 4096;     // extents of one file
inline constexpr std::size_t kMaxCachedEntries = 1u << 20;
// The whole image's metadata work: the bytes of directories and continuation
// areas read (each read costing kMetadataReadCost more) may not exceed
// kMetadataBaseBudget plus kMetadataBudgetFactor times the distinct bytes
// they cover. A sound image reads each of them once; a crafted one that
// points many records at the same or overlapping areas runs out of budget,
// so opening costs time in proportion to the image's real metadata.
inline constexpr std::int64_t kMetadataBaseBudget = 4ll << 20;
inline constexpr std::int64_t kMetadataBudgetFactor = 4;
inline constexpr std::int64_t kMetadataReadCost = 64;
// Continuation areas and relocated directories' records are small reads
// that crafted records repeat at will: they go through a cache of whole
// blocks, each block fetched from the image costing kBlockSize more.
inline constexpr std::size_t kMaxCachedBlocks = 1024;

// The image bytes: positioned reads from a file or memory. readAt returns
// fewer bytes than asked only at the end of the source.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::int64_t offset) = 0;
};

enum class FileType { Regular, Directory, Symlink, Device, NamedPipe, Socket, CharDevice, Other };

enum class Tree { RockRidge, Joliet, Primary };

// A byte range of the image.
struct Extent {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct Entry {
  std::string name;
  bool isDir = false;
  FileType type = FileType::Regular;
  std::int64_t size = 0;
  // Where the content lies, in order. A directory has exactly one.
  std::vector<Extent> extents;
};

class FileSystem {
 public:
  // Reads the volume descriptors and picks the tree. `start` is the byte
  // offset of the file system in the source; `size` the source's length.
  static Result<std::unique_ptr<FileSystem>> open(Source& src, std::int64_t size, std::int64_t start,
                                                  std::uint32_t blockSize);

  Tree tree() const { return tree_; }
  // Metadata bytes charged so far, and the distinct bytes they cover.
  std::int64_t metadataCharged() const { return metaCharged_; }
  std::int64_t metadataCovered() const { return metaCovered_; }

  // The entry at a "/"-separated path; "." (or "") is the root.
  Result<Entry> stat(std::string_view path);
  // A directory's entries in record order, without "." and "..".
  Result<std::vector<Entry>> list(std::string_view path);
  Result<std::vector<Entry>> list(const Entry& dir);
  // A regular file's content, read to its end.
  Result<std::unique_ptr<base::Reader>> openFile(std::string_view path);
  std::unique_ptr<base::Reader> openFile(const Entry& file);

  FileSystem(Source& src, std::int64_t size, std::int64_t start) : src_(src), size_(size), start_(start) {}

 private:
  struct SuInfo;
  Result<void> readAll(std::span<std::uint8_t> buf, std::int64_t offset);
  // readAll for directories and system use areas, within the image's budget.
  Result<void> readMetadata(std::span<std::uint8_t> buf, std::int64_t offset);
  // The same through the block cache, for small areas.
  Result<void> readMetadataCached(std::span<std::uint8_t> buf, std::int64_t offset);
  // Counts `length` bytes at `offset` (and `cost` more) against the budget.
  Result<void> charge(std::int64_t offset, std::int64_t length, std::int64_t cost);
  Result<void> checkRange(std::int64_t offset, std::int64_t length, std::string_view what);
  // `at` is the image offset of the area, for messages.
  Result<void> parseSystemUse(std::span<const std::uint8_t> area, std::int64_t at, SuInfo& info);
  // A listed directory, with its first entry of each name for lookups.
  struct Dir {
    std::vector<Entry> entries;
    std::unordered_map<std::string_view, std::size_t> index;
  };
  Result<std::shared_ptr<const Dir>> directory(const Entry& dir);
  Result<void> chooseTree(const Entry& primaryRoot, bool haveJoliet);

  Source& src_;
  std::int64_t size_;
  std::int64_t start_;
  Tree tree_ = Tree::Primary;
  bool susp_ = false;        // the primary root carries SP
  std::uint8_t suspSkip_ = 0;
  Entry root_;
  std::unordered_map<std::int64_t, std::shared_ptr<const Dir>> cache_;
  std::size_t cached_ = 0;
  std::int64_t metaCharged_ = 0;
  std::int64_t metaCovered_ = 0;
  std::map<std::int64_t, std::int64_t> covered_;  // start -> end of the metadata ranges read
  std::unordered_map<std::int64_t, std::vector<std::uint8_t>> blocks_;  // block number -> its bytes
};

}  // namespace stick::iso9660
