// The byte-stream seams of the copy loop: a source and a destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. 0 means the end of the source.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf or fails.
  virtual Result<void> write(std::span<const std::uint8_t> buf) = 0;
};

}  // namespace base
