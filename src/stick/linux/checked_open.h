// The one way this program opens a disk or a partition on Linux.
//
// A name under /dev proves nothing: where no udev runs, or where a node was
// left behind or made by hand, /dev/sda may carry the device numbers of
// another disk, and whatever goes through it (a SCSI eject, LOOP_CLR_FD,
// libblkid's probe, a boot sector) reaches that other disk. So a device is
// asked for by the kernel's name for it ("sdb", "sdb1", "loop3",
// "nvme0n1p2"), and:
//
//   1. its device numbers are read from sysfs at that moment;
//   2. /dev/<name> is used only when it is a block node with exactly those
//      numbers; otherwise (missing, stale, not a block node) a node is made
//      from sysfs's numbers in a fresh folder under /run/wren-usb (root's
//      alone), opened, and removed again at once: the descriptor outlives it;
//   3. the opened descriptor is checked with fstat (a block device with
//      those numbers), and sysfs must still give the name those numbers
//      afterwards (a device that went away may have handed its numbers on).
//
// A descriptor obtained elsewhere (from a system service) is checked the
// same way with checkOpened before it is used.
//
// Only root may make the private node; without it a stale or missing node
// fails with kStaleNode or kNoNode, and nothing is opened by name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "stick/linux/backend.h"

namespace stick::linuxprep {

using base::Result;

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Gives up ownership: the caller closes the descriptor.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// An open disk or partition, checked to be the block device that the
// kernel calls `name`.
struct BlockFd {
  Fd fd;
  std::string name;   // the kernel's name: sdb, sdb1, loop3
  dev_t devno = 0;    // its numbers, as sysfs gave them and fstat confirmed
  bool viaPrivateNode = false;  // /dev/<name> was missing or stale
  // "/dev/<name>": how messages name the device, whichever node was used.
  std::string shown() const { return "/dev/" + name; }
};

// The device numbers sysfs gives now for a kernel block device name (a
// whole disk or a partition); nothing when the kernel has no such device.
// Only plain names are looked up: a name with a '/' or "." / ".." has none.
std::optional<dev_t> blockDevno(const LinuxRoots& roots, std::string_view name);

// The kernel's name for a device number ("no device" when it has none).
std::string kernelName(const LinuxRoots& roots, dev_t devno);

// Opens block device `name` with `flags` (O_CLOEXEC is always added) as
// described above. With `want`, the device must also still have those
// numbers (a held disk whose numbers were read earlier): a device that has
// gone or changed fails with kNoDevice.
//
// Errors: kNoDevice (no such device now), kStaleNode (the node names
// another device and no private node could be made), or "open /dev/<name>:
// <reason>" from the open itself (EBUSY for O_EXCL, EACCES, ENOMEDIUM…),
// whose errno goes to `openErrno` when given (0 for the other errors).
Result<BlockFd> openBlock(const LinuxRoots& roots, std::string_view name, int flags,
                          std::optional<dev_t> want = std::nullopt, int* openErrno = nullptr);

// Checks a descriptor obtained elsewhere: a block device whose numbers are
// those sysfs gives for `name` now (and `want`, when given). Fails with
// kNoDevice or kStaleNode.
Result<void> checkOpened(const LinuxRoots& roots, int fd, std::string_view name,
                         std::optional<dev_t> want = std::nullopt);

// The disk sequence number of an open whole disk (BLKGETDISKSEQ): new on
// every attach, so it tells a re-plugged or swapped disk from the one seen
// before under the same name and numbers.
Result<std::uint64_t> diskSeqOf(const BlockFd& dev);
// The same for a descriptor held elsewhere (from udisks2); `shown` names it
// in the error.
Result<std::uint64_t> diskSeqOf(int fd, std::string_view shown);

// "major:minor", as sysfs and mountinfo write device numbers.
std::string devnoText(dev_t devno);

}  // namespace stick::linuxprep
