/*
 * Reads small kernel text files whole and turns them into mounts, swap areas and a snapshot of the
 * block devices, then tells which devices a path or a mount refers to. takeInventory comes first:
 * it fills one map by name and one by "major:minor", and nodesOfPath and nodesOfMount resolve
 * against those, so their answers are as old as the snapshot. Text that cannot be read gives empty
 * results rather than errors. probeDevice stands apart: it asks libblkid about a descriptor its
 * caller has opened.
 */
#include "stick/linux/sysfs.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace stick::sysfs {

// The whole of a small file (sysfs attributes, mountinfo), or nothing when
// it cannot be read.
std::optional<std::string> readSmall(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // Reads on until end of file instead of asking for the size, because files under /proc report a
  // size of 0. An error half way drops what was gathered, so a caller gets the whole text or
  // nothing.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A sysfs attribute trimmed of white space; empty when missing.
std::string attr(const fs::path& path) {
  auto s = readSmall(path);
  return s ? std::string(base::trimSpace(*s)) : std::string();
}

// The trimmed text must be a decimal number from end to end: "2\n" gives 2, while "", "2a", "+2"
// and a number too big for 64 bits give nothing.
std::optional<std::int64_t> intAttr(const fs::path& path) {
  const auto s = readSmall(path);
  if (!s) return std::nullopt;
  const std::string_view t = base::trimSpace(*s);
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// The error_code form keeps exists from throwing; a path that cannot be looked at counts as
// absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// At least one digit must follow: with the prefix "loop", "loop7" passes, "loop" and "loop7p1" do
// not.
bool startsWithDigits(std::string_view s, std::string_view prefix) {
  return s.size() > prefix.size() && s.starts_with(prefix) &&
         std::all_of(s.begin() + static_cast<std::ptrdiff_t>(prefix.size()), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Mount points and sources are written with octal escapes (\040 for a blank).
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte (\377 is 255). For \040 the sum is
    // 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three such digits behind it is copied
    // as it stands.
    if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<MountEntry> readMountInfo(const fs::path& path) {
  std::vector<MountEntry> out;
  const auto text = readSmall(path);
  if (!text) return out;
  for (const auto line : base::split(*text, '\n')) {
    std::vector<std::string_view> f;
    for (const auto w : base::split(line, ' ')) {
      if (!w.empty()) f.push_back(w);
    }
    // id parent major:minor root point options [optional...] - type source superoptions
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // The number of optional fields varies, so type and source are counted from the dash. In "36
    // 35 8:2 / /home rw shared:1 - ext4 /dev/sda2 rw" dash[1] is ext4 and dash[2] is /dev/sda2.
    // The size checks keep f[5] and dash[2] within the line.
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 3) continue;
    out.push_back(MountEntry{std::string(f[2]), unescapeOctal(f[3]), unescapeOctal(f[4]), unescapeOctal(dash[2]),
                             std::string(f[5]), std::string(dash[1])});
  }
  return out;
}

std::vector<SwapEntry> readSwaps(const fs::path& path) {
  std::vector<SwapEntry> out;
  const auto text = readSmall(path);
  if (!text) return out;
  bool first = true;
  for (const auto line : base::split(*text, '\n')) {
    if (first) {  // the heading
      first = false;
      continue;
    }
    std::vector<std::string_view> f;
    for (const auto w : base::split(line, ' ')) {
      // The kernel pads the columns with both blanks and tabs, so each word is split once more and
      // the empty pieces are dropped.
      for (const auto x : base::split(w, '\t')) {
        if (!x.empty()) f.push_back(x);
      }
    }
    if (f.size() < 2) continue;
    out.push_back(SwapEntry{unescapeOctal(f[0]), f[1] == "partition"});
  }
  return out;
}

Inventory takeInventory(const fs::path& sysBlock) {
  Inventory inv;
  std::error_code ec;
  for (fs::directory_iterator it(sysBlock, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    BlockNode disk{name, name, it->path(), attr(it->path() / "dev"), 0};
    // A disk without a readable number is still listed by name; it just cannot be found through
    // byDevno.
    if (!disk.devno.empty()) inv.byDevno[disk.devno] = name;
    inv.disks.push_back(name);
    std::error_code ec2;
    for (fs::directory_iterator pit(it->path(), ec2), pend; !ec2 && pit != pend; pit.increment(ec2)) {
      // Partitions are named after their disk (sdb1, nvme0n1p1); the other
      // entries are attributes, not worth an open each.
      const std::string pname = pit->path().filename().string();
      // The name only picks candidates; the number in the entry's "partition" attribute then
      // decides whether it is one.
      if (!pname.starts_with(name) || pname.size() == name.size()) continue;
      const auto number = intAttr(pit->path() / "partition");
      if (!number) continue;
      BlockNode part{pname, name, pit->path(), attr(pit->path() / "dev"), static_cast<int>(*number)};
      if (!part.devno.empty()) inv.byDevno[part.devno] = pname;
      inv.byName.emplace(pname, std::move(part));
    }
    inv.byName.emplace(name, std::move(disk));
  }
  // A directory is read in no particular order; sorting gives the same list each time.
  std::sort(inv.disks.begin(), inv.disks.end());
  return inv;
}

// The block devices a device path may name ("/dev/sda2", "/dev/mapper/root",
// "/dev/disk/by-uuid/…"): the one whose numbers the node carries now, and,
// for a path /dev/<name> of a device the kernel has, that device too (the
// node may have gone stale since the path was used).
std::vector<std::string> nodesOfPath(const Inventory& inv, const LinuxRoots& roots, std::string_view path) {
  std::vector<std::string> out;
  if (!path.starts_with("/dev/")) return out;
  // Keeps the order of discovery and drops repeats. The order matters: nodeOfPath takes the first,
  // which is the device the node's number names, if that is known.
  const auto add = [&](const std::string& name) {
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  const std::string rel(path.substr(5));
  const fs::path p = fs::path(roots.dev) / rel;
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    const auto it = inv.byDevno.find(fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev)));
    if (it != inv.byDevno.end()) add(it->second);
  }
  if (rel.find('/') == std::string::npos && inv.byName.contains(rel)) add(rel);
  if (!out.empty()) return out;
  std::error_code ec;
  // Reached when neither the number nor the plain name led to a known device. The link's target is
  // then judged by its file name alone: a by-uuid link to ../../sda2 gives sda2.
  if (fs::is_symlink(p, ec)) {
    const auto target = fs::canonical(p, ec);
    if (!ec && inv.byName.contains(target.filename().string())) add(target.filename().string());
    if (!out.empty()) return out;
  }
  // A mapper name is compared with what each dm device calls itself. The return stands even with
  // nothing found, so that a mapping called "sda" is not taken for the disk sda below.
  if (rel.starts_with("mapper/")) {
    const std::string_view want = std::string_view(rel).substr(7);
    for (const auto& [name, node] : inv.byName) {
      if (name.starts_with("dm-") && attr(node.dir / "dm" / "name") == want) add(name);
    }
    return out;
  }
  const std::string base = fs::path(rel).filename().string();
  if (inv.byName.contains(base)) add(base);
  return out;
}

std::string nodeOfPath(const Inventory& inv, const LinuxRoots& roots, std::string_view path) {
  const auto nodes = nodesOfPath(inv, roots, path);
  return nodes.empty() ? std::string() : nodes.front();
}

std::vector<std::string> nodesOfMount(const Inventory& inv, const LinuxRoots& roots, const MountEntry& m) {
  // Major number 0 marks a file system without a block device number of its own, such as btrfs, so
  // its source is resolved instead. A number the inventory lacks ends there too.
  if (!m.devno.starts_with("0:")) {
    if (const auto it = inv.byDevno.find(m.devno); it != inv.byDevno.end()) return {it->second};
  }
  return nodesOfPath(inv, roots, m.source);
}

BlkidProbe probeDevice(int fd, bool wholeDisk, bool stickTypesOnly) {
  BlkidProbe out;
  blkid_probe pr = blkid_new_probe();
  if (!pr) return out;
  // Offset 0 and size 0 cover the device from start to end. The descriptor stays the caller's;
  // freeing the probe does not close it.
  if (blkid_probe_set_device(pr, fd, 0, 0) != 0) {
    blkid_free_probe(pr);
    return out;
  }
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
  blkid_probe_enable_partitions(pr, wholeDisk ? 1 : 0);
  if (stickTypesOnly) {
    // Probing for every type libblkid knows (RAID and volume-manager
    // signatures at the device's end among them) reads twenty times as
    // much, every two seconds, from a stick.
    static const char* kTypes[] = {"vfat",  "exfat", "ntfs", "iso9660",     "udf",  "ext2",    "ext3",      "ext4",
                                   "btrfs", "xfs",   "f2fs", "crypto_LUKS", "swap", "hfsplus", "BitLocker", nullptr};
    // The list must end with a null. A type missing from it is not reported at all, which is why
    // the search for zfs_member in system_disk.cpp passes false.
    blkid_probe_filter_superblocks_type(pr, BLKID_FLTR_ONLYIN, const_cast<char**>(kTypes));
  }
  // Only 0 means a clear result. Nothing found, a read error and contradicting signatures all
  // leave the record empty.
  if (blkid_do_safeprobe(pr) == 0) {
    const char* v = nullptr;
    if (blkid_probe_lookup_value(pr, "LABEL", &v, nullptr) == 0 && v) out.label = v;
    if (blkid_probe_lookup_value(pr, "TYPE", &v, nullptr) == 0 && v) out.type = v;
    if (blkid_probe_lookup_value(pr, "VERSION", &v, nullptr) == 0 && v) out.version = v;
    if (blkid_probe_lookup_value(pr, "LABEL_FATBOOT", &v, nullptr) == 0 && v) out.bootSectorLabel = v;
    out.partitionTable = blkid_probe_lookup_value(pr, "PTTYPE", &v, nullptr) == 0;
  }
  blkid_free_probe(pr);
  return out;
}

}  // namespace stick::sysfs
