// The seam between the portable work of package stick and the system: one
// implementation per system, chosen at start-up (platformBackend), and fakes
// in tests (ScopedBackend). Only what must touch the system goes through it.
//
// It carries the listing side of drive discovery and the stick side of a
// preparation: partitioning, locating the stick's partitions, writing out
// and finishing (eject).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// The two partitions of a prepared stick as the rest of the pipeline sees
// them: the root paths of the boot (WRENBOOT) and data (WREN) partitions
// ("E:\\" on Windows, a mount point on Linux).
struct mounts {
  std::string Boot;
  std::string Data;
  bool operator==(const mounts&) const = default;
};

// A preparation's log function: a printf-like format ("%s", "%d", "%v",
// "%q") and its values, formatted only when someone listens.
class Logf {
 public:
  Logf() = default;
  explicit Logf(LogFn sink) : sink_(std::move(sink)) {}
  bool enabled() const { return static_cast<bool>(sink_); }
  template <class... Args>
  void operator()(std::string_view format, const Args&... args) const {
    if (sink_) sink_(formatLine(format, {fmtArg(args)...}));
  }

  // One value of a log line, kept as text with its kind.
  struct Arg {
    std::string text;
    bool number = false;
  };
  static std::string formatLine(std::string_view format, std::initializer_list<Arg> args);

 private:
  static Arg fmtArg(const std::string& s) { return {s, false}; }
  static Arg fmtArg(std::string_view s) { return {std::string(s), false}; }
  static Arg fmtArg(const char* s) { return {s, false}; }
  static Arg fmtArg(const Error& e) { return {e.text(), false}; }
  template <class N>
    requires std::is_arithmetic_v<N>
  static Arg fmtArg(N n) {
    return {fmt::format("{}", n), true};
  }
  LogFn sink_;
};

// The preparation's operations fail with "this system cannot prepare a
// stick" in a backend that does not offer them (listing-only test fakes).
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

  // Erases the chosen stick and gives it its two partitions (FAT32
  // WRENBOOT, exFAT WREN), then finds and reaches both. `drive` is the
  // freshly found and judged record.
  virtual Result<mounts> partition(const Ctx& ctx, const Logf& logf, const Drive& drive);

  // Finds and reaches the two partitions of a stick prepared before,
  // changing nothing on the disk. Does not log.
  virtual Result<mounts> locate(const Ctx& ctx, const Logf& logf, const Drive& drive);

  // Writes the system's caches of both partitions out to the stick.
  virtual Result<void> flush(const Ctx& ctx, const mounts& m);

  // Writes everything out, lets go of the partitions and ejects the stick.
  // On success the stick can be unplugged.
  virtual Result<void> finish(const Ctx& ctx, const Logf& logf, const Drive& drive, const mounts& m);

  // Writes the legacy BIOS boot code into the stick's first sectors (see
  // WriteBootCode). By default through the drive's raw device; a backend
  // that holds the disk writes through what it holds.
  virtual Result<void> writeBootCode(const Ctx& ctx, const LogFn& log, std::span<const std::uint8_t> blob,
                                     const Drive& drive);

  // Whether the stick's boot partition can take the image's largest file
  // (its path and size), asked before anything is written. Every system
  // can, unless its backend says otherwise.
  virtual Result<void> checkLargestFile(const std::string& path, std::int64_t size);

  // How many finished files the copy may leave closing on other threads
  // while it goes on: more than none where the system makes every close
  // wait for the stick.
  virtual int closeBehind() const { return 0; }

  // Whether the chosen stick has left the system (unplugged, or another
  // disk in its place) since the preparation began: a failure is then told
  // as its removal. False where the backend cannot tell.
  virtual bool removed(const Drive& drive);

  // A preparation that failed after partition or locate gives the stick
  // back: what the backend mounted is written out and unmounted, and what
  // it holds is closed. Nothing to do where the system keeps nothing open
  // between the calls.
  virtual void letGo(const Ctx& ctx);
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
