// Erasing the stick and laying out its two partitions: the MBR through
// libfdisk, the kernel's view of the new table (BLKRRPART, else BLKPG where
// nothing rescans for us), then mkfs.fat and mkfs.exfat.
#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "stick/drives.h"
#include "stick/linux/preparation.h"
#include "stick/linux/sysfs.h"
#include "stick/powershell.h"

#ifndef BLKGETDISKSEQ
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

namespace stick {

namespace fs = std::filesystem;
using namespace linuxprep;

namespace {

constexpr std::int64_t kSector = 512;
constexpr std::int64_t kBootStart = 2048;                   // 1 MiB
constexpr std::int64_t kBootSectors = 4096LL * 2048;        // 4096 MiB
constexpr std::int64_t kDataStart = kBootStart + kBootSectors;  // on a 1 MiB boundary

Error sysError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, base::errnoText(err)));
}

// Writes zeros over [offset, offset + len) through the exclusive descriptor.
Result<void> zero(const HeldDisk& held, int fd, std::int64_t offset, std::int64_t len) {
  static const std::vector<std::uint8_t> zeros(1 << 20);
  while (len > 0) {
    const auto n = ::pwrite(fd, zeros.data(), static_cast<std::size_t>(std::min<std::int64_t>(len, zeros.size())),
                            offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("erasing", held.device, errno));
    }
    offset += n;
    len -= n;
  }
  return base::ok();
}

// Clears what could make the old content show through the new layout:
// the old tables (a GPT keeps a copy in the disk's last sectors) and the
// first MiB of both partitions, where file-system signatures live.
Result<void> wipe(const HeldDisk& held, int fd, std::int64_t size) {
  for (const auto& [off, len] : {std::pair{std::int64_t{0}, std::int64_t{2} << 20},
                                 std::pair{kDataStart * kSector, std::int64_t{1} << 20},
                                 std::pair{size - (std::int64_t{1} << 20), std::int64_t{1} << 20}}) {
    if (off < 0 || off + len > size) continue;
    if (auto r = zero(held, fd, off, len); !r) return r;
  }
  if (::fdatasync(fd) != 0) return base::fail(sysError("erasing", held.device, errno));
  return base::ok();
}

// The MBR of the stick: partition 1 at 1 MiB, 4096 MiB, type 0x0C,
// active; partition 2 type 0x07 from the next MiB to the end.
Result<void> writeTable(const HeldDisk& held, int fd) {
  struct Cxt {
    fdisk_context* c = fdisk_new_context();
    ~Cxt() {
      if (c) {
        fdisk_deassign_device(c, 1);
        fdisk_unref_context(c);
      }
    }
  } cxt;
  const auto failed = [&](std::string_view what, int rc) {
    return base::fail(fmt::format("writing the partition table of {}: {}: {}", held.device, what, base::errnoText(-rc)));
  };
  if (!cxt.c) return base::fail("writing the partition table: out of memory");
  fdisk_disable_dialogs(cxt.c, 1);
  if (int rc = fdisk_assign_device_by_fd(cxt.c, fd, held.device.c_str(), 0); rc != 0) {
    return failed("opening", rc);
  }
  if (int rc = fdisk_create_disklabel(cxt.c, "dos"); rc != 0) return failed("creating an MBR", rc);
  fdisk_label* lb = fdisk_get_label(cxt.c, "dos");

  const auto add = [&](std::size_t partno, std::int64_t start, std::int64_t sectors, unsigned code) -> Result<void> {
    fdisk_partition* pa = fdisk_new_partition();
    fdisk_parttype* type = fdisk_label_get_parttype_from_code(lb, code);
    fdisk_partition_set_partno(pa, partno);
    fdisk_partition_set_start(pa, static_cast<std::uint64_t>(start));
    if (sectors > 0) {
      fdisk_partition_set_size(pa, static_cast<std::uint64_t>(sectors));
    } else {
      fdisk_partition_end_follow_default(pa, 1);
    }
    fdisk_partition_set_type(pa, type);
    const int rc = fdisk_add_partition(cxt.c, pa, nullptr);
    fdisk_unref_partition(pa);
    if (rc != 0) return failed(fmt::format("adding partition {}", partno + 1), rc);
    return base::ok();
  };
  if (auto r = add(0, kBootStart, kBootSectors, 0x0C); !r) return r;
  if (auto r = add(1, kDataStart, 0, 0x07); !r) return r;
  if (int rc = fdisk_toggle_partition_flag(cxt.c, 0, DOS_FLAG_ACTIVE); rc != 0) return failed("marking partition 1 active", rc);
  if (int rc = fdisk_write_disklabel(cxt.c); rc != 0) return failed("writing", rc);
  if (::fsync(fd) != 0) return base::fail(sysError("writing out", held.device, errno));
  return base::ok();
}

bool layoutSeen(const LinuxRoots& roots, const std::string& disk, std::int64_t dataSectors) {
  const auto parts = partitionsOf(roots, disk);
  if (parts.size() != 2) return false;
  return parts[0].number == 1 && parts[0].start == kBootStart && parts[0].sectors == kBootSectors &&
         parts[1].number == 2 && parts[1].start == kDataStart && parts[1].sectors == dataSectors &&
         parts[0].devno != 0 && parts[1].devno != 0;
}

bool waitForLayout(const LinuxRoots& roots, const std::string& disk, std::int64_t dataSectors, int passes) {
  for (int i = 0; i < passes; ++i) {
    if (layoutSeen(roots, disk, dataSectors)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return layoutSeen(roots, disk, dataSectors);
}

// Makes the kernel use the new table. BLKRRPART rescans it; where that
// leaves the partitions out (a loop device without partition scanning, a
// kernel that defers the scan to udev), they are set one by one with BLKPG.
Result<void> tellKernel(const LinuxRoots& roots, const HeldDisk& held, int fd, std::int64_t dataSectors) {
  ::ioctl(fd, BLKFLSBUF, 0);
  const int rr = ::ioctl(fd, BLKRRPART, 0);
  const int rrErr = errno;
  if (rr == 0 && waitForLayout(roots, held.name, dataSectors, 10)) return base::ok();

  for (const Part& p : partitionsOf(roots, held.name)) {
    blkpg_partition bp{};
    bp.pno = p.number;
    blkpg_ioctl_arg arg{BLKPG_DEL_PARTITION, 0, sizeof bp, &bp};
    if (::ioctl(fd, BLKPG, &arg) != 0) {
      return base::fail(fmt::format("the kernel keeps the old partition {} of {}: {}", p.number, held.device,
                                    base::errnoText(errno)));
    }
  }
  for (const auto& [no, start, sectors] :
       {std::tuple{1, kBootStart, kBootSectors}, std::tuple{2, kDataStart, dataSectors}}) {
    blkpg_partition bp{};
    bp.pno = no;
    bp.start = start * kSector;
    bp.length = sectors * kSector;
    blkpg_ioctl_arg arg{BLKPG_ADD_PARTITION, 0, sizeof bp, &bp};
    if (::ioctl(fd, BLKPG, &arg) != 0) {
      const int err = errno;
      return base::fail(fmt::format("the kernel did not take the new partitions of {} ({}; {})", held.device,
                                    rr == 0 ? "rescan left them out" : base::errnoText(rrErr), base::errnoText(err)));
    }
  }
  if (!waitForLayout(roots, held.name, dataSectors, 40)) {
    return base::fail(fmt::format("the kernel did not show the new partitions of {}", held.device));
  }
  return base::ok();
}

Result<void> mkfs(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args,
                  const std::string& node) {
  const auto out = base::runProcess(ctx, program, args);
  if (!out.ok()) {
    std::string text = lastLines(out.out + "\n" + out.err, 4);
    if (text.empty()) text = out.cause;
    return base::fail(fmt::format("{} could not format {}: {}", program, node, text));
  }
  return base::ok();
}

}  // namespace

Result<HeldDisk> linuxprep::holdDisk(const LinuxRoots& roots, const Drive& drive) {
  const auto gone = [] { return base::fail("the selected drive is no longer connected"); };
  std::string_view name = drive.Device;
  if (!name.starts_with("/dev/")) return gone();
  name.remove_prefix(5);
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return gone();

  HeldDisk held;
  held.name = std::string(name);
  held.device = (fs::path(roots.dev) / held.name).string();
  const auto devno = sysDevno(roots, held.name, held.name);
  if (!devno) return gone();
  held.devno = *devno;
  {
    auto dev = openBlock(roots, held.name, O_RDWR, *devno);
    if (!dev) {
      if (sysDevno(roots, held.name, held.name) != devno) return gone();
      return base::fail(dev.error());
    }
    held.fd = std::move(dev->fd);
  }
  if (auto r = makeFolder(held); !r) return base::fail(r.error());
  std::uint64_t seq = 0;
  if (::ioctl(held.fd.get(), BLKGETDISKSEQ, &seq) != 0) {
    return base::fail(sysError("reading the disk sequence number of", held.device, errno));
  }
  held.id = std::to_string(seq);
  if (held.id != drive.ID) {
    // Another disk now answers to this name: say which, as the listing
    // shows it.
    auto listed = LinuxBackend(roots).listDisks();
    if (listed) {
      for (const ListedDisk& now : *listed) {
        if (now.device == drive.Device && std::to_string(now.disk.Number) == held.id) {
          Drive found;
          found.Name = std::string(base::trimSpace(now.disk.Name));
          found.Size = now.disk.Size;
          return base::fail(driveChanged(drive, found));
        }
      }
    }
    return gone();
  }
  // udev and the disk tools take a shared lock while they look at a disk;
  // wait a moment for such a look to end.
  for (int i = 0;; ++i) {
    if (::flock(held.fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK || i == 50) {
      return base::fail(fmt::format("another program has locked {}; close it and try again", held.device));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return held;
}

std::string linuxprep::partName(const std::string& disk, int number) {
  const bool digit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
  return fmt::format("{}{}{}", disk, digit ? "p" : "", number);
}

std::vector<Part> linuxprep::partitionsOf(const LinuxRoots& roots, const std::string& disk) {
  std::vector<Part> out;
  const fs::path dir = fs::path(roots.sys) / "block" / disk;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pname = it->path().filename().string();
    if (!pname.starts_with(disk) || pname.size() == disk.size()) continue;
    const auto number = sysfs::intAttr(it->path() / "partition");
    if (!number) continue;
    Part p;
    p.name = pname;
    p.number = static_cast<int>(*number);
    p.start = sysfs::intAttr(it->path() / "start").value_or(-1);
    p.sectors = sysfs::intAttr(it->path() / "size").value_or(0);
    unsigned maj = 0, min = 0;
    if (std::sscanf(sysfs::attr(it->path() / "dev").c_str(), "%u:%u", &maj, &min) == 2) p.devno = makedev(maj, min);
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const Part& a, const Part& b) { return a.number < b.number; });
  return out;
}

void LinuxBackend::letGoLocked(const Ctx& ctx) {
  if (!held_) return;
  std::unique_ptr<HeldDisk> held = std::move(held_);
  // What was written through the mounts goes out to the stick first.
  for (const std::string& point : held->mounted) (void)writeOut(roots_, point);
  for (auto it = held->mounted.rbegin(); it != held->mounted.rend(); ++it) {
    bool gone = false;
    for (int i = 0; i < 20 && !gone; ++i) {
      gone = ::umount2(it->c_str(), UMOUNT_NOFOLLOW) == 0 || errno == EINVAL || errno == ENOENT;
      if (!gone && errno != EBUSY) break;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A program still in the folder keeps the file system alive; it leaves
    // the mount table all the same, and its driver ends with the last user.
    if (!gone) ::umount2(it->c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  }
  if (!held->fuseFat.empty()) {
    waitForRelease(roots_, held->name, 50);
    (void)restoreFatLabels(ctx ? ctx : base::Context::background(), roots_, *held);
  }
  // Closing removes our nodes and folder and ends the lock.
}

Result<void> LinuxBackend::take(const Drive& drive) {
  // An earlier preparation that never reached finish.
  letGoLocked(base::Context::background());
  auto held = holdDisk(roots_, drive);
  if (!held) return base::fail(held.error());
  held_ = std::make_unique<HeldDisk>(std::move(*held));
  held_->note();
  return base::ok();
}

void LinuxBackend::letGo(const Ctx& ctx) {
  std::lock_guard lock(mu_);
  letGoLocked(ctx);
}

bool LinuxBackend::removed(const Drive& drive) {
  std::string name = fs::path(drive.Device).filename().string();
  {
    std::lock_guard lock(mu_);
    if (held_) name = held_->name;
  }
  const auto seq = sysfs::intAttr(fs::path(roots_.sys) / "block" / name / "diskseq");
  return !seq || std::to_string(*seq) != drive.ID;
}

LinuxBackend::LinuxBackend() = default;
LinuxBackend::LinuxBackend(LinuxRoots roots) : roots_(std::move(roots)) {}
// The program's exit in the middle of a preparation lets go of the stick
// like a failed run does.
LinuxBackend::~LinuxBackend() { letGo(base::Context::background()); }

Result<mounts> LinuxBackend::partition(const Ctx& ctx, const Logf& logf, const Drive& drive) {
  std::lock_guard lock(mu_);
  if (auto r = take(drive); !r) return base::fail(r.error());
  auto m = partitionHeld(ctx, logf);
  if (!m) letGoLocked(ctx);
  return m;
}

Result<mounts> LinuxBackend::partitionHeld(const Ctx& ctx, const Logf& logf) {
  HeldDisk& held = *held_;

  std::uint64_t bytes = 0;
  if (::ioctl(held.fd.get(), BLKGETSIZE64, &bytes) != 0) return base::fail(sysError("reading the size of", held.device, errno));
  const auto size = static_cast<std::int64_t>(bytes);
  const std::int64_t dataSectors = size / kSector - kDataStart;
  if (dataSectors < 2048) return base::fail(fmt::format("{} is too small for the two partitions", held.device));

  // Nothing built on the disk, no desktop mount left (a desktop may have
  // mounted the old partitions), no program with it open, and no claim on
  // it: then the disk is ours alone while the table is written.
  if (auto r = checkNoHolders(roots_, held.name); !r) return base::fail(r.error());
  if (auto r = clearLeftovers(roots_, held); !r) return base::fail(r.error());
  if (auto r = unmountAll(roots_, held.name, false); !r) return base::fail(r.error());
  if (auto r = checkNotOpened(roots_, held); !r) return base::fail(r.error());
  {
    auto excl = claimExclusive(roots_, held, held.name);
    if (!excl) return base::fail(excl.error());
    if (auto r = wipe(held, excl->get(), size); !r) return base::fail(r.error());
    if (auto r = writeTable(held, excl->get()); !r) return base::fail(r.error());
    if (auto r = tellKernel(roots_, held, excl->get(), dataSectors); !r) return base::fail(r.error());
  }  // mkfs claims each partition exclusively for itself

  const std::string bootName = partName(held.name, 1);
  const std::string dataName = partName(held.name, 2);
  auto boot = checkedNode(roots_, held, bootName);
  if (!boot) return base::fail(boot.error());
  auto data = checkedNode(roots_, held, dataName);
  if (!data) return base::fail(data.error());
  const std::string bootDev = (fs::path(roots_.dev) / bootName).string();
  const std::string dataDev = (fs::path(roots_.dev) / dataName).string();
  if (auto r = mkfs(ctx, "mkfs.fat", {"-F", "32", "-n", std::string(kBootLabel), *boot}, bootDev); !r) {
    return base::fail(r.error());
  }
  if (auto r = mkfs(ctx, "mkfs.exfat", {"-L", std::string(kDataLabel), *data}, dataDev); !r) return base::fail(r.error());
  logf("mkfs: %s", fmt::format("{} (FAT32, {}) on {}, {} (exFAT, {}) on {}", kBootLabel, HumanSize(kBootSectors * kSector),
                               bootDev, kDataLabel, HumanSize(dataSectors * kSector), dataDev));

  return wrenMounts(ctx, roots_, held);
}

}  // namespace stick
