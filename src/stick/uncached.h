// Reading a file past the system's file cache, so that a verification reads
// what the stick really holds rather than what was just written to it.
#pragma once

#include <memory>
#include <string>

#include "base/io.h"
#include "stick/common.h"

namespace stick {

// An open file read past the cache. Reads must land in a page-aligned
// buffer and ask for a whole number of sectors (the copy loop's 1 MiB reads
// from the start of the file do); the last read returns the bytes up to the
// file's end.
class UncachedFile : public base::Reader {
 public:
  virtual Result<void> close() = 0;
};

// Windows: CreateFileW with FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN.
// Linux: O_DIRECT; where the file system refuses direct I/O, a normal read
// after the file's cached pages were dropped (posix_fadvise DONTNEED).
// Errors read "open <path>: <reason>".
Result<std::unique_ptr<UncachedFile>> openUncached(const std::string& path);

}  // namespace stick
