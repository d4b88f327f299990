// The seam between the portable work of package stick and the system: one
// implementation per system, chosen at start-up (platformBackend), and fakes
// in tests (ScopedBackend). Only what must touch the system goes through it.
//
// For now it carries the listing side of drive discovery. Partitioning,
// locating the stick's partitions, flushing, finishing/ejecting, reading a
// file past the cache, opening the raw device and telling the host's
// processor join it with the subjects that need them.
#pragma once

#include <string>
#include <vector>

#include "stick/common.h"
#include "stick/drives.h"

namespace stick {

// One disk as the system lists it: the record the Windows script prints (or
// the Linux listing builds) and the raw device path that reaches it.
struct ListedDisk {
  psDisk disk;
  std::string device;  // \\.\PhysicalDrive<Number> on Windows, /dev/<name> on Linux
  bool operator==(const ListedDisk&) const = default;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Every disk that is neither the boot nor the system disk, with its
  // partitions in table order, in the system's own order. Virtual disks are
  // included with the bus "File Backed Virtual"; the portable listing
  // decides whether they are offered. The error is the bare cause; the
  // caller adds "listing drives: ". Safe to call from several threads.
  virtual Result<std::vector<ListedDisk>> listDisks() = 0;

  // The ID (disk number in decimal) that the disk behind a raw device path
  // has now. On Linux that is the device's current diskseq, which changes
  // whenever a disk is attached, so comparing it with a Drive's ID right
  // before a destructive step shows that /dev/sdX still is the disk the
  // user chose. Fails with "the selected drive is no longer connected" when
  // no disk is behind the path.
  virtual Result<std::string> deviceID(const std::string& device) = 0;
};

// The backend of the system this program runs on (Windows or Linux).
Backend& platformBackend();

// The backend in use: the one a test put in place, else platformBackend().
Backend& backend();

// Puts a backend in place for the lifetime of the object (tests); the
// previous one comes back afterwards. Not for use while other threads list.
class ScopedBackend {
 public:
  explicit ScopedBackend(Backend& b);
  ~ScopedBackend();
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  Backend* previous_;
};

}  // namespace stick
