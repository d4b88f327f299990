// What the Linux backend reads from the kernel: sysfs attributes, the block
// devices under /sys/block, the mount table and the swap areas.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "stick/linux/backend.h"

namespace stick::sysfs {

namespace fs = std::filesystem;

// The whole of a small file (sysfs attributes, mountinfo), or nothing when
// it cannot be read.
std::optional<std::string> readSmall(const fs::path& path);

// A sysfs attribute trimmed of white space; empty when missing.
std::string attr(const fs::path& path);
std::optional<std::int64_t> intAttr(const fs::path& path);

bool present(const fs::path& p);
bool startsWithDigits(std::string_view s, std::string_view prefix);

// Mount points and sources are written with octal escapes (\040 for a blank).
std::string unescapeOctal(std::string_view s);

struct MountEntry {
  std::string devno;  // "major:minor"
  std::string root;   // the part of the file system mounted here
  std::string point;
  std::string source;
  std::string options;  // the mount's own options ("rw,nosuid,…")
  std::string type;     // the file system's type ("ext4", "btrfs", "zfs", "fuse")
};
std::vector<MountEntry> readMountInfo(const fs::path& path);

struct SwapEntry {
  std::string path;
  bool partition = false;
};
std::vector<SwapEntry> readSwaps(const fs::path& path);

// One block device the kernel knows: a whole disk or one of its partitions.
struct BlockNode {
  std::string name;
  std::string disk;  // the whole disk it belongs to (itself for a disk)
  fs::path dir;      // its sysfs directory
  std::string devno;
  int partition = 0;  // partition number; 0 for a whole disk
};

// Every block device under /sys/block, by name and by device number.
struct Inventory {
  std::map<std::string, BlockNode> byName;
  std::map<std::string, std::string> byDevno;
  std::vector<std::string> disks;  // in the order of the directory, sorted by name
};
Inventory takeInventory(const fs::path& sysBlock);

// The block devices a device path may name ("/dev/sda2", "/dev/mapper/root",
// "/dev/disk/by-uuid/…"): the one whose numbers its node carries, and for
// /dev/<name> also the device the kernel calls so (a node can be stale).
// Those who keep a disk out or refuse it take them all.
std::vector<std::string> nodesOfPath(const Inventory& inv, const LinuxRoots& roots, std::string_view path);
// The first of nodesOfPath, or empty.
std::string nodeOfPath(const Inventory& inv, const LinuxRoots& roots, std::string_view path);
// The block devices of a mount: its device number's, else its source's.
std::vector<std::string> nodesOfMount(const Inventory& inv, const LinuxRoots& roots, const MountEntry& m);


// The mount whose point holds a file (the longest matching point), or null.
const MountEntry* mountHolding(const std::vector<MountEntry>& mounts, std::string_view file);

// The disks the running system lives on: those holding /, /boot, /boot/efi,
// /efi, /usr or a swap area, followed through partitions, device-mapper and
// md members and loop devices' backing files.
std::set<std::string> systemDisks(const Inventory& inv, const LinuxRoots& roots, const std::vector<MountEntry>& mounts,
                                  const std::vector<SwapEntry>& swaps);

// What libblkid finds on a device, with libblkid's own names.
struct BlkidProbe {
  std::string label;
  std::string type;             // vfat, exfat, ntfs, …
  std::string version;          // FAT32 for a FAT32 vfat
  std::string bootSectorLabel;  // a FAT boot sector's copy of the label
  bool partitionTable = false;  // only looked for with `wholeDisk`
};

// Probes an open device (opened with openBlock: never by a /dev name); an
// empty record when it cannot be read.
// `wholeDisk` also looks for a partition table (a partition holds none worth
// knowing, and skipping the search halves the time). `stickTypesOnly` looks
// only for the file systems a stick may carry.
BlkidProbe probeDevice(int fd, bool wholeDisk, bool stickTypesOnly);

}  // namespace stick::sysfs
