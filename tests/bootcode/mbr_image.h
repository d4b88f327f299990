// Builders for disk images and boot-code blobs used by the boot-code tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bootcode_test {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
  std::uint8_t boot = 0;
  std::uint8_t type = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// A disk of `sectors` sectors, filled with a pattern, with an MBR holding
// the given entries, disk signature 0xDEADBEEF and the 0x55 0xAA signature.
inline Bytes makeDisk(std::size_t sectors, std::initializer_list<Entry> entries, bool signature = true) {
  Bytes d(sectors * 512);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xA5 ^ (i / 512));
  const std::uint8_t sig[4] = {0xEF, 0xBE, 0xAD, 0xDE};
  std::memcpy(&d[440], sig, 4);
  d[444] = 0x12;
  d[445] = 0x34;
  std::memset(&d[446], 0, 64);
  int k = 0;
  for (const auto& e : entries) {
    std::uint8_t* p = &d[446 + 16 * k++];
    p[0] = e.boot;
    p[1] = 0x20, p[2] = 0x21, p[3] = 0x00;  // CHS fields, kept as read
    p[4] = e.type;
    p[5] = 0xFE, p[6] = 0xFF, p[7] = 0xFF;
    for (int b = 0; b < 4; ++b) p[8 + b] = static_cast<std::uint8_t>(e.first >> (8 * b));
    for (int b = 0; b < 4; ++b) p[12 + b] = static_cast<std::uint8_t>(e.count >> (8 * b));
  }
  d[510] = signature ? 0x55 : 0;
  d[511] = signature ? 0xAA : 0;
  return d;
}

// A blob of `sectors` sectors with data in the first `used` of them.
inline Bytes makeBlob(std::size_t sectors, std::size_t used, bool signature = true) {
  Bytes b(sectors * 512, 0);
  for (std::size_t i = 0; i < used * 512; ++i) b[i] = static_cast<std::uint8_t>(1 + i % 251);
  b[510] = signature ? 0x55 : 0;
  b[511] = signature ? 0xAA : 0;
  return b;
}

}  // namespace bootcode_test
