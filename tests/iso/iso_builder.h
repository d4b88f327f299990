// Hand-made ISO 9660 images, byte by byte, for what no image tool writes:
// broken records, loops, hostile names, odd Rock Ridge entries.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace isotest {

inline constexpr std::uint32_t kBlock = 2048;

inline void putBoth32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = std::uint8_t(v >> (8 * i));
    p[7 - i] = std::uint8_t(v >> (8 * i));
  }
}
inline void putBoth16(std::uint8_t* p, std::uint16_t v) {
  p[0] = p[3] = std::uint8_t(v);
  p[1] = p[2] = std::uint8_t(v >> 8);
}
inline void put32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// One directory record.
struct Rec {
  std::string id;          // ISO 9660 identifier ("\0" is ".", "\1" is "..")
  std::uint8_t flags = 0;  // 0x02 directory, 0x80 more extents follow
  std::uint32_t lba = 0;
  std::uint32_t len = 0;
  std::vector<std::uint8_t> su;  // system use entries
};

// System use entries.
inline std::vector<std::uint8_t> suEntry(const char* sig, std::vector<std::uint8_t> body) {
  // Built in place: GCC 12 at -O3 misreads an insert into a 4-byte vector
  // as an out-of-bounds copy.
  std::vector<std::uint8_t> e(4 + body.size());
  e[0] = std::uint8_t(sig[0]);
  e[1] = std::uint8_t(sig[1]);
  e[2] = std::uint8_t(4 + body.size());
  e[3] = 1;
  std::copy(body.begin(), body.end(), e.begin() + 4);
  return e;
}
inline std::vector<std::uint8_t> SP() { return suEntry("SP", {0xBE, 0xEF, 0}); }
inline std::vector<std::uint8_t> ER(const std::string& id) {
  std::vector<std::uint8_t> body(4 + id.size(), 0);  // built in place, as suEntry
  body[0] = std::uint8_t(id.size());
  body[3] = 1;
  std::copy(id.begin(), id.end(), body.begin() + 4);
  return suEntry("ER", body);
}
inline std::vector<std::uint8_t> NM(const std::string& name, std::uint8_t flags = 0) {
  std::vector<std::uint8_t> body = {flags};
  body.insert(body.end(), name.begin(), name.end());
  return suEntry("NM", body);
}
inline std::vector<std::uint8_t> PX(std::uint32_t mode) {
  std::vector<std::uint8_t> body(32, 0);
  putBoth32(body.data(), mode);
  return suEntry("PX", body);
}
inline std::vector<std::uint8_t> CE(std::uint32_t lba, std::uint32_t off, std::uint32_t len) {
  std::vector<std::uint8_t> body(24, 0);
  putBoth32(body.data(), lba);
  putBoth32(body.data() + 8, off);
  putBoth32(body.data() + 16, len);
  return suEntry("CE", body);
}
inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class Image {
 public:
  explicit Image(std::uint32_t blocks = 19) : bytes_(std::size_t(blocks) * kBlock, 0) {}

  std::uint8_t* block(std::uint32_t lba) {
    if ((std::size_t(lba) + 1) * kBlock > bytes_.size()) bytes_.resize((std::size_t(lba) + 1) * kBlock, 0);
    return bytes_.data() + std::size_t(lba) * kBlock;
  }

  // A volume descriptor at 16 + index: type 1 (primary), 2 (supplementary,
  // Joliet when `joliet`), 255 (terminator).
  void descriptor(int index, std::uint8_t type, std::uint32_t rootLba = 0, std::uint32_t rootLen = kBlock,
                  bool joliet = false, std::uint16_t blockSize = kBlock) {
    std::uint8_t* d = block(16 + index);
    d[0] = type;
    std::memcpy(d + 1, "CD001", 5);
    d[6] = 1;
    if (type == 255) return;
    putBoth16(d + 128, blockSize);
    if (joliet) std::memcpy(d + 88, "%/E", 3);
    std::uint8_t* r = d + 156;
    r[0] = 34;
    putBoth32(r + 2, rootLba);
    putBoth32(r + 10, rootLen);
    r[25] = 0x02;
    r[32] = 1;
  }

  // Writes records into the directory's blocks from `lba` on; a record that
  // would cross a block starts the next one. Gives the bytes used.
  std::uint32_t directory(std::uint32_t lba, const std::vector<Rec>& recs) {
    std::size_t pos = 0;
    for (const auto& r : recs) {
      const std::size_t idLen = r.id.size();
      const std::size_t len = 33 + idLen + (idLen % 2 == 0 ? 1 : 0) + r.su.size();
      if (pos % kBlock + len > kBlock) pos = (pos / kBlock + 1) * kBlock;
      std::uint8_t* p = block(lba + std::uint32_t(pos / kBlock)) + pos % kBlock;
      p[0] = std::uint8_t(len);
      putBoth32(p + 2, r.lba);
      putBoth32(p + 10, r.len);
      p[25] = r.flags;
      putBoth16(p + 28, 1);
      p[32] = std::uint8_t(idLen);
      if (idLen) std::memcpy(p + 33, r.id.data(), idLen);
      if (!r.su.empty()) std::memcpy(p + 33 + idLen + (idLen % 2 == 0 ? 1 : 0), r.su.data(), r.su.size());
      pos += len;
    }
    return std::uint32_t((pos + kBlock - 1) / kBlock * kBlock);
  }

  // Self and parent records of a directory.
  static Rec self(std::uint32_t lba, std::uint32_t len = kBlock, std::vector<std::uint8_t> su = {}) {
    return {std::string(1, '\0'), 0x02, lba, len, std::move(su)};
  }
  static Rec parent(std::uint32_t lba, std::uint32_t len = kBlock) { return {std::string(1, '\1'), 0x02, lba, len, {}}; }

  void put(std::uint32_t lba, std::size_t offset, const std::vector<std::uint8_t>& data) {
    if (!data.empty()) std::memcpy(block(lba) + offset, data.data(), data.size());
  }

  void resize(std::size_t size) { bytes_.resize(size, 0); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::string str() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A minimal readable image: primary descriptor, terminator, root at block
// 18 holding `recs` (after "." and ".."). With `rockRidge`, the root's "."
// record carries SP and an ER naming RRIP_1991A.
inline Image simpleImage(const std::vector<Rec>& recs, bool rockRidge = false) {
  Image img(19);
  img.descriptor(1, 255);
  std::vector<Rec> all = {Image::self(18, kBlock, rockRidge ? cat({SP(), ER("RRIP_1991A")}) : std::vector<std::uint8_t>{}),
                          Image::parent(18)};
  all.insert(all.end(), recs.begin(), recs.end());
  const auto len = Image().directory(18, all);
  all[0].len = all[1].len = len;
  img.directory(18, all);
  img.descriptor(0, 1, 18, len);
  return img;
}

// A 1 MiB image whose root lists thousands of files, each record chaining
// the same 32 continuation areas of `areaLen` bytes (the most one record
// may have), 32 bytes apart and so overlapping: a CE to the next, then ST.
inline Image overlappingContinuations(std::uint32_t areaLen = 65536) {
  Image img(512);
  img.descriptor(1, 255);
  std::vector<Rec> recs = {Image::self(18, 0, cat({SP(), ER("RRIP_1991A")})), Image::parent(18)};
  for (int i = 0; i < 11000; ++i) recs.push_back({"F" + std::to_string(100000 + i) + ";1", 0, 18, 0, CE(420, 0, areaLen)});
  const auto len = img.directory(18, recs);
  recs[0].len = recs[1].len = len;
  img.directory(18, recs);
  img.descriptor(0, 1, 18, len);
  const std::vector<std::uint8_t> st = {'S', 'T', 4, 1};
  for (std::uint32_t i = 0; i < 31; ++i) img.put(420, 32 * i, CE(420, 32 * (i + 1), areaLen));
  for (std::uint32_t i = 0; i < 32; ++i) img.put(420, 32 * i + (i < 31 ? 28 : 0), st);
  return img;
}
// The same with areas of 32 bytes: the most reads for the budget.
inline Image smallContinuations() { return overlappingContinuations(32); }

// A 1 MiB image whose root lists 480 directories, each reaching from its
// own block to the end of the image: together they read the image ~240 times.
inline Image overlappingDirectories() {
  Image img(512);
  img.descriptor(1, 255);
  std::vector<Rec> recs = {Image::self(18), Image::parent(18)};
  for (std::uint32_t i = 0; i < 480; ++i) {
    recs.push_back({"D" + std::to_string(1000 + i), 0x02, 30 + i, (512 - 30 - i) * kBlock, {}});
  }
  const auto len = img.directory(18, recs);
  recs[0].len = recs[1].len = len;
  img.directory(18, recs);
  img.descriptor(0, 1, 18, len);
  return img;
}

}  // namespace isotest
