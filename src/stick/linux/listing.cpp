#include "stick/linux/backend.h"
#include "stick/linux/sysfs.h"
#include "stick/linux/checked_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace stick {

namespace fs = std::filesystem;
using namespace sysfs;

namespace {

// What libblkid finds on a partition (or a disk without partitions).
struct Probe {
  std::string label;
  std::string fs;
  bool partitionTable = false;
};

// Windows' names for the file systems it knows, so that both systems show
// the same; others keep libblkid's name.
std::string fsName(std::string_view type, std::string_view version) {
  if (type == "vfat") return version.empty() ? std::string("FAT") : std::string(version);
  if (type == "exfat") return "exFAT";
  if (type == "ntfs") return "NTFS";
  return std::string(type);
}

// Probes the device the kernel calls `name` (never a /dev node that names
// another); nothing when it cannot be opened.
Probe probe(const LinuxRoots& roots, const std::string& name, bool wholeDisk) {
  auto dev = linuxprep::openBlock(roots, name, O_RDONLY | O_NONBLOCK);
  if (!dev) return {};
  const BlkidProbe found = probeDevice(dev->fd.get(), wholeDisk, true);
  // A FAT volume whose label entry in the root folder is gone (the FUSE
  // driver deletes it with the root's files) still has the boot sector's.
  const std::string& label = found.label.empty() ? found.bootSectorLabel : found.label;
  return Probe{label, fsName(found.type, found.version), found.partitionTable};
}

// Disks that never hold a file system a stick could need.
bool skippedName(std::string_view name) {
  for (const std::string_view p : {"ram", "zram", "dm-", "md", "sr", "fd"}) {
    if (name.starts_with(p)) return true;
  }
  // eMMC boot areas beside the user area of a built-in chip.
  const auto boot = name.find("boot");
  return name.starts_with("mmcblk") && boot != std::string_view::npos;
}

bool hasComponent(const fs::path& p, auto pred) {
  return std::any_of(p.begin(), p.end(), [&](const fs::path& c) { return pred(c.string()); });
}

// A serial number from the SCSI unit serial number page (0x80): a 4-byte
// header whose bytes 2 and 3 give the length, then the text.
std::string vpdSerial(const fs::path& path) {
  const auto raw = readSmall(path);
  if (!raw || raw->size() < 4 || static_cast<unsigned char>((*raw)[1]) != 0x80) return {};
  const std::size_t len = (static_cast<unsigned char>((*raw)[2]) << 8) | static_cast<unsigned char>((*raw)[3]);
  std::string s = raw->substr(4, std::min(len, raw->size() - 4));
  s.erase(std::find(s.begin(), s.end(), '\0'), s.end());
  return std::string(base::trimSpace(s));
}

std::string joinNonEmpty(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{} {}", a, b);
}

}  // namespace

Result<std::vector<ListedDisk>> LinuxBackend::listDisks() {
  const fs::path sys(roots_.sys);
  const fs::path sysBlock = sys / "block";
  if (!present(sysBlock)) return base::fail(fmt::format("{} is missing", sysBlock.string()));

  const Inventory inv = takeInventory(sysBlock);
  const auto mounts = readMountInfo(fs::path(roots_.proc) / "self" / "mountinfo");
  if (mounts.empty()) {
    // Without the mount table the system disk cannot be told apart.
    return base::fail(fmt::format("cannot read {}", (fs::path(roots_.proc) / "self" / "mountinfo").string()));
  }
  const auto system = systemDisks(inv, roots_, mounts, readSwaps(fs::path(roots_.proc) / "swaps"));

  // Where each block device is mounted, by name: a mount of the whole file
  // system before a bind mount of a folder in it. Only the device number
  // the kernel gives a mount ties it to a device: a FUSE file system's
  // source is whatever name its driver chose (fsname=/dev/sdb1 for a
  // folder of somewhere else), so a mount without a device number of its
  // own belongs to none.
  std::map<std::string, std::pair<std::string, bool>> mountOf;
  for (const auto& m : mounts) {
    const auto dev = m.devno.starts_with("0:") ? inv.byDevno.end() : inv.byDevno.find(m.devno);
    if (dev == inv.byDevno.end()) continue;
    const std::string& node = dev->second;
    const bool whole = m.root == "/";
    const auto it = mountOf.find(node);
    if (it == mountOf.end() || (whole && !it->second.second)) mountOf[node] = {m.point, whole};
  }
  const auto mountPoint = [&](const std::string& node) -> std::string {
    const auto it = mountOf.find(node);
    return it == mountOf.end() ? std::string() : it->second.first;
  };

  std::vector<ListedDisk> out;
  for (const auto& name : inv.disks) {
    const BlockNode& node = inv.byName.at(name);
    if (skippedName(name) || system.contains(name) || attr(node.dir / "hidden") == "1") continue;
    const auto sectors = intAttr(node.dir / "size");
    if (!sectors || *sectors <= 0) continue;
    const bool loop = name.starts_with("loop");
    std::string backing;
    if (loop) {
      backing = attr(node.dir / "loop" / "backing_file");
      if (backing.empty()) continue;
    }
    std::error_code ec;
    const fs::path real = fs::canonical(node.dir, ec);
    if (ec) continue;  // unplugged while we looked
    const auto seq = intAttr(node.dir / "diskseq");
    if (!seq) {
      if (!present(node.dir)) continue;
      return base::fail(fmt::format("{} has no disk sequence number (Linux 5.15 or later is needed)", name));
    }

    // The USB device the disk hangs under, if any: the nearest ancestor
    // with a vendor ID.
    fs::path usb;
    for (fs::path p = real.parent_path(); p.has_relative_path() && p != sys; p = p.parent_path()) {
      if (present(p / "idVendor")) {
        usb = p;
        break;
      }
    }
    const fs::path device = node.dir / "device";

    psDisk d;
    d.Number = *seq;
    d.Size = *sectors * 512;
    d.Sector = intAttr(node.dir / "queue" / "logical_block_size").value_or(0);

    if (loop) {
      d.Bus = std::string(kFileBackedVirtual);
    } else if (!usb.empty()) {
      d.Bus = "USB";
    } else if (name.starts_with("nvme")) {
      d.Bus = "NVMe";
    } else if (name.starts_with("mmcblk")) {
      const std::string type = attr(device / "type");
      d.Bus = type == "MMC" ? "MMC" : "SD";
    } else if (name.starts_with("vd") || name.starts_with("xvd") ||
               hasComponent(real, [](const std::string& c) { return startsWithDigits(c, "virtio"); })) {
      // A virtio or Xen disk is built into the virtual machine; a bus the
      // judgement treats as built in keeps it from ever being offered.
      d.Bus = "SAS";
    } else if (hasComponent(real, [](const std::string& c) { return startsWithDigits(c, "ata"); })) {
      d.Bus = "SATA";
    } else if (hasComponent(real, [](const std::string& c) { return c.starts_with("end_device-"); })) {
      d.Bus = "SAS";
    } else if (hasComponent(real, [](const std::string& c) { return startsWithDigits(c, "session"); })) {
      d.Bus = "iSCSI";
    } else if (name.starts_with("sd")) {
      d.Bus = "SCSI";
    } else {
      d.Bus = "Unknown";
    }

    // The friendly name: vendor and model as the disk reports them. "ATA"
    // is the placeholder libata puts in the vendor field, and virtio gives
    // its PCI vendor number there.
    std::string vendor = attr(device / "vendor");
    if (vendor == "ATA" || vendor.starts_with("0x")) vendor.clear();
    d.Name = joinNonEmpty(vendor, attr(device / "model"));
    if (d.Name.empty() && !usb.empty()) d.Name = joinNonEmpty(attr(usb / "manufacturer"), attr(usb / "product"));
    if (d.Name.empty() && name.starts_with("mmcblk")) d.Name = attr(device / "name");
    if (d.Name.empty() && loop) {
      std::string image = backing;
      if (image.ends_with(" (deleted)")) image.resize(image.size() - 10);
      d.Name = fmt::format("Loop ({})", fs::path(image).filename().string());
    }
    if (d.Name.empty()) d.Name = name;

    if (!usb.empty()) d.Serial = attr(usb / "serial");
    if (d.Serial.empty() && (name.starts_with("nvme") || name.starts_with("mmcblk"))) d.Serial = attr(device / "serial");
    if (d.Serial.empty()) d.Serial = vpdSerial(device / "vpd_pg80");

    // Partitions in table order; a disk formatted without a partition table
    // shows its one file system as its one volume.
    std::vector<const BlockNode*> parts;
    for (const auto& [pname, p] : inv.byName) {
      if (p.disk == name && p.partition > 0) parts.push_back(&p);
    }
    std::sort(parts.begin(), parts.end(), [](const BlockNode* a, const BlockNode* b) { return a->partition < b->partition; });
    for (const BlockNode* p : parts) {
      const Probe found = probe(roots_, p->name, false);
      d.Volumes.push_back(Volume{found.label, found.fs, mountPoint(p->name), intAttr(p->dir / "size").value_or(0) * 512});
    }
    if (parts.empty()) {
      const Probe found = probe(roots_, name, true);
      if (!found.partitionTable && !found.fs.empty()) {
        d.Volumes.push_back(Volume{found.label, found.fs, mountPoint(name), d.Size});
      }
    }
    out.push_back(ListedDisk{std::move(d), "/dev/" + name});
  }
  return out;
}

Result<std::string> LinuxBackend::deviceID(const std::string& device) {
  std::string_view name = device;
  if (name.starts_with("/dev/")) name.remove_prefix(5);
  if (!name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..") {
    if (const auto seq = intAttr(fs::path(roots_.sys) / "block" / name / "diskseq")) return std::to_string(*seq);
  }
  return base::fail("the selected drive is no longer connected");
}

}  // namespace stick
