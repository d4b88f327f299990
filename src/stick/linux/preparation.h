// The pieces that the Linux backend's preparation operations share:
// holding the chosen disk, its partitions as the kernel sees them, mounting
// them, and finding the processes that keep a disk busy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "stick/linux/backend.h"
#include "stick/linux/checked_open.h"

namespace stick::linuxprep {

// The stick while a preparation works on it: its whole-disk node, opened,
// checked to be the disk the user chose and locked (an exclusive flock, the
// lock that udev and the partitioning tools honour), and the private folder
// with the device nodes and mounts this program made.
struct HeldDiskState {
  std::string device;  // /dev/<name>, for messages
  std::string name;    // <name>, the entry under /sys/block
  std::string id;      // its diskseq, the Drive's ID
  dev_t devno = 0;     // as sysfs gives it
  Fd fd;
  std::string folder;                // /run/wren-usb/<name>-XXXXXX
  std::vector<std::string> nodes;    // device nodes made in the folder
  std::vector<std::string> mounted;  // mount points this program made
  std::vector<std::string> fuseFat;  // FAT partitions (private nodes) mounted through the FUSE driver
};

// Closing a held disk removes the nodes it made and its private folder,
// when no mount is left in it.
struct HeldDisk : HeldDiskState {
  HeldDisk() = default;
  HeldDisk(HeldDisk&& o) noexcept : HeldDiskState(std::move(o)), noted(o.noted) {
    o.folder.clear();
    o.nodes.clear();
    o.noted = false;
  }
  HeldDisk& operator=(HeldDisk&&) = delete;
  ~HeldDisk();
  // Makes the disk known to heldIdentity until this object goes.
  void note();

 private:
  bool noted = false;
};

// What a preparation checked of the disk it holds now under the kernel
// name `name`: its numbers and its sequence number (the Drive's ID). The
// boot code, written between the preparation's steps, goes to that disk
// only.
struct HeldIdentity {
  dev_t devno = 0;
  std::string id;
};
std::optional<HeldIdentity> heldIdentity(const std::string& name);

// Opens the drive's whole-disk node and checks, on the opened descriptor,
// that the disk behind it still has the drive's diskseq; then takes the
// exclusive lock. A disk that has gone fails with "the selected drive is no
// longer connected"; another disk behind the same node with the text of the
// drive-changed check ("the selected drive changed (was …)").
Result<HeldDisk> holdDisk(const LinuxRoots& roots, const Drive& drive);

// "major:minor" as sysfs writes it.
std::optional<dev_t> parseDevno(const std::string& text);
// The device numbers sysfs gives now for `name`: the disk itself or one of
// its partitions.
std::optional<dev_t> sysDevno(const LinuxRoots& roots, const std::string& disk, const std::string& name);
// /run/wren-usb, made when missing, and checked to be a folder of root's
// alone before anything is made in it.
Result<void> ensureRunDir();
// The private folder of this preparation: /run/wren-usb, root's alone,
// then a fresh folder of its own in it.
Result<void> makeFolder(HeldDisk& held);
// A node for partition `name` of the held disk, made in the private folder
// from the numbers sysfs gives for it now.
Result<std::string> privateNode(const LinuxRoots& roots, HeldDisk& held, const std::string& name);
// privateNode, opened and checked to be that partition of the held disk.
Result<std::string> checkedNode(const LinuxRoots& roots, HeldDisk& held, const std::string& name);
void removeNodes(HeldDisk& held);

// What holds a disk: "the LVM volume "vg-root" (dm-1)", "the RAID array md0".
std::string describeHolder(const LinuxRoots& roots, const std::string& holder);
// The first kernel device built on the disk or one of its partitions
// (sysfs holders/), as a refusal (kHeldBy); nothing when there is none.
std::optional<std::string> heldBy(const LinuxRoots& roots, const std::string& disk);
// A loop device whose image is one of the disk's devices or a file on one
// of its file systems, as a refusal (kBacksLoop).
std::optional<std::string> backsLoop(const LinuxRoots& roots, const std::string& disk);
// heldBy, then backsLoop, as errors.
Result<void> checkNoHolders(const LinuxRoots& roots, const std::string& disk);
// A program (other than this one) with the disk or one of its partitions
// open, but for the partitions in `skip`: kOpenedBy.
Result<void> checkNotOpened(const LinuxRoots& roots, const HeldDisk& held, const std::set<dev_t>& skip = {});
// Opens the disk (or one of its partitions) exclusively, which the kernel
// refuses while anything else claims it (a mount, a holder, a file system
// spanning disks, another program's exclusive open): kClaimed.
Result<Fd> claimExclusive(const LinuxRoots& roots, HeldDisk& held, const std::string& name);

// A partition of a disk as the kernel knows it now.
struct Part {
  std::string name;  // sdb1, loop0p2
  int number = 0;
  std::int64_t start = 0;    // in 512-byte sectors
  std::int64_t sectors = 0;  // in 512-byte sectors
  dev_t devno = 0;
};
std::vector<Part> partitionsOf(const LinuxRoots& roots, const std::string& disk);
// The name the kernel gives partition `number` of `disk` (sdb1, loop0p1).
std::string partName(const std::string& disk, int number);

// A process that keeps a disk busy.
struct Holder {
  std::string name;
  int pid = 0;
};
// The processes other than this one that have one of the block devices
// open, or a file, a working or root folder on one of the file systems
// (by device number), lowest pid first.
std::vector<Holder> holders(const LinuxRoots& roots, const std::set<dev_t>& blockDevices,
                            const std::set<dev_t>& fileSystems);
// "bash, pid 4242"
std::string holderText(const Holder& h);

// The mount points of the disk's partitions (and of the disk itself),
// innermost first: kernel mounts whose device number is one of the disk's
// (node names it), and the mounts this program made in its folder for the
// disk. A mount whose source merely names the disk is not among them.
struct Mounted {
  std::string point;
  std::string node;  // the partition's name
  bool readOnly = false;
  bool whole = false;  // the file system's root is mounted there
  bool ours = false;   // made by this program in its folder under kRunDir (now or by an earlier run)
};
std::vector<Mounted> mountsOf(const LinuxRoots& roots, const std::string& disk);

// Unmounts a mount point. A busy one is refused with "could not unmount
// <point> because a program is using it (bash, pid 4242)", or when ejecting
// with "Linux could not eject it because a program is using it (…)".
Result<void> unmount(const LinuxRoots& roots, const std::string& point, bool ejecting);

// Unmounts what an earlier run of this program left for the held disk in
// its folder (a run that was killed), and removes those folders.
Result<void> clearLeftovers(const LinuxRoots& roots, const HeldDisk& held);

// Unmounts every file system of the disk, then waits until the FUSE drivers
// that served any of them have let go of its partitions.
Result<void> unmountAll(const LinuxRoots& roots, const std::string& disk, bool ejecting);

// "Linux could not eject it because "
inline constexpr const char* kEjectRefused = "Linux could not eject it because ";

// The USB device a disk hangs under (empty when none), and another disk of
// that device that is mounted, held or open (a card reader's other slot;
// empty when none).
std::filesystem::path usbDeviceFor(const LinuxRoots& roots, const std::string& disk);
std::string siblingInUse(const LinuxRoots& roots, const std::filesystem::path& usb, const std::string& disk);

// Waits (up to a few seconds) until no other process holds the disk or a
// partition of it open; returns those still holding it.
std::vector<Holder> waitForRelease(const LinuxRoots& roots, const std::string& disk, int passes);

// Mounts partition `part` of the held disk read-write ("vfat" or "exfat";
// FUSE drivers where the kernel lacks the type) in the held disk's private
// folder under `sub`, or reuses a read-write mount it already has. Returns
// the root path.
Result<std::string> mountPart(const Ctx& ctx, const LinuxRoots& roots, HeldDisk& held, const std::string& part,
                              const std::string& type, const std::string& sub);

// Both partitions found by label, checked and mounted.
Result<mounts> wrenMounts(const Ctx& ctx, const LinuxRoots& roots, HeldDisk& held);

// Writes out one mounted file system: syncfs, then the partition's own
// buffers (a FUSE driver writes through them).
Result<void> writeOut(const LinuxRoots& roots, const std::string& root);

// The FUSE FAT driver shows the volume label's directory entry as a file
// in the root, so emptying the root deletes it. Once the driver has let
// go, the label is written back from the boot sector's copy.
Result<void> restoreFatLabels(const Ctx& ctx, const LinuxRoots& roots, const HeldDisk& held);

// The kernel has the file system `type`: in /proc/filesystems, or as a
// module that a mount loads.
bool kernelHas(const LinuxRoots& roots, const std::string& type);

// The private folder's parent.
inline constexpr const char* kRunDir = "/run/wren-usb";

}  // namespace stick::linuxprep
