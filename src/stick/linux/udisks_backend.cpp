// The preparation as the logged-in user, through udisks2.
#include "stick/linux/udisks_backend.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "stick/bootcode.h"
#include "stick/drives.h"
#include "stick/eject.h"
#include "stick/linux/preparation.h"
#include "stick/linux/refusals.h"
#include "stick/linux/sysfs.h"
#include "stick/linux/udisks.h"

namespace stick {

namespace fs = std::filesystem;
using namespace linuxprep;

namespace {

constexpr const char* kBlock = udisks::kBlockIface;
constexpr const char* kTable = "org.freedesktop.UDisks2.PartitionTable";
constexpr const char* kPartition = "org.freedesktop.UDisks2.Partition";
constexpr const char* kFilesystem = "org.freedesktop.UDisks2.Filesystem";
constexpr const char* kDriveIface = "org.freedesktop.UDisks2.Drive";
constexpr const char* kLoop = "org.freedesktop.UDisks2.Loop";

std::string userName() {
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return {};
}

std::string mountinfoText(const LinuxRoots& roots) {
  return sysfs::readSmall(fs::path(roots.proc) / "self" / "mountinfo").value_or("");
}

// Windows' names for the file systems, as the direct listing shows them.
std::string fsName(const std::string& type, const std::string& version) {
  if (type == "vfat") return version.empty() ? std::string("FAT") : version;
  if (type == "exfat") return "exFAT";
  if (type == "ntfs") return "NTFS";
  return type;
}

// The held raw disk, written past the cache (O_DIRECT wants aligned
// buffers, so every transfer goes through one).
class HeldRawDisk : public Disk {
 public:
  HeldRawDisk(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override {
    return transfer(buf.data(), buf.size(), offset, false);
  }
  Result<std::size_t> WriteAt(std::span<const std::uint8_t> buf, std::int64_t offset) override {
    return transfer(const_cast<std::uint8_t*>(buf.data()), buf.size(), offset, true);
  }

 private:
  Result<std::size_t> transfer(std::uint8_t* data, std::size_t size, std::int64_t offset, bool write) {
    void* raw = nullptr;
    if (::posix_memalign(&raw, 4096, size ? size : 512) != 0) return base::fail("out of memory");
    std::unique_ptr<void, decltype(&std::free)> aligned(raw, &std::free);
    auto* p = static_cast<std::uint8_t*>(raw);
    if (write) std::memcpy(p, data, size);
    std::size_t done = 0;
    while (done < size) {
      const auto n = write ? ::pwrite(fd_, p + done, size - done, offset + static_cast<off_t>(done))
                           : ::pread(fd_, p + done, size - done, offset + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::pathError(write ? "write" : "read", path_, errno));
      }
      if (n == 0) return base::fail(fmt::format("{} {}: unexpected end of the disk", write ? "write" : "read", path_));
      done += static_cast<std::size_t>(n);
    }
    if (!write) std::memcpy(data, p, size);
    return done;
  }

  int fd_;
  std::string path_;
};

// Zeros over what could make the old content show through the new layout,
// through the held descriptor: the old table and what follows it (the
// kernel also reads other partition formats there, Atari's for one, and
// would keep partitions the service waits to see gone), the start of the
// data partition and the disk's last MiB, where a GPT keeps its copy.
Result<void> wipe(int fd, const std::string& device, std::uint64_t size, std::uint64_t dataStart) {
  constexpr std::size_t kChunk = 1 << 20;
  void* raw = nullptr;
  if (::posix_memalign(&raw, 4096, kChunk) != 0) return base::fail("out of memory");
  std::unique_ptr<void, decltype(&std::free)> zeros(raw, &std::free);
  std::memset(raw, 0, kChunk);
  for (const auto& [off, len] : {std::pair<std::uint64_t, std::uint64_t>{0, 2 * kChunk}, {dataStart, kChunk},
                                 {size - kChunk, kChunk}}) {
    if (off + len > size) continue;
    for (std::uint64_t done = 0; done < len;) {
      const auto n = ::pwrite(fd, raw, kChunk, static_cast<off_t>(off + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::pathError("erasing", device, errno));
      }
      done += static_cast<std::uint64_t>(n);
    }
  }
  if (::fsync(fd) != 0) return base::fail(base::pathError("erasing", device, errno));
  return base::ok();
}

// The first program (of those this user can see) that has the disk or one
// of its partitions open, as "bash, pid 4242"; empty when none is seen.
std::string holderOf(const LinuxRoots& roots, const std::string& disk, dev_t devno) {
  std::set<dev_t> devices{devno};
  for (const Part& p : partitionsOf(roots, disk)) devices.insert(p.devno);
  const auto who = holders(roots, devices, {});
  return who.empty() ? std::string() : holderText(who.front());
}

}  // namespace

struct UdisksBackend::Held {
  std::unique_ptr<udisks::Client> client;
  HeldDisk disk;       // its name, numbers, diskseq and the held descriptor
  std::string object;  // the disk's block object
  std::string driveObject;
  std::vector<std::string> mounted;  // file system objects this preparation mounted or took over
  bool changed = false;              // the stick was written to
  std::future<Result<void>> flagging;  // the boot flag, set while the copy goes on
};

UdisksBackend::UdisksBackend() : direct_(roots_) {}
UdisksBackend::UdisksBackend(LinuxRoots roots) : roots_(std::move(roots)), direct_(roots_) {}
UdisksBackend::~UdisksBackend() { letGo(base::Context::background()); }

Result<std::vector<ListedDisk>> UdisksBackend::listDisks() {
  auto listed = direct_.listDisks();
  if (!listed) return listed;
  // The user cannot read the disks: the labels and file systems are the
  // ones udisks2 read. Without the service the drives are listed all the
  // same, without them.
  auto client = udisks::Client::connect();
  if (!client) return listed;
  auto blocks = (*client)->blocks();
  if (!blocks) return listed;
  for (ListedDisk& d : *listed) {
    const std::string name = fs::path(d.device).filename().string();
    const auto parts = partitionsOf(roots_, name);
    std::vector<dev_t> devnos;
    for (const Part& p : parts) devnos.push_back(p.devno);
    if (parts.empty()) {
      const auto devno = sysDevno(roots_, name, name);
      const udisks::BlockObject* b = devno ? udisks::findByDevno(*blocks, *devno) : nullptr;
      if (d.disk.Volumes.empty() && b && b->filesystem && !b->partitionTable) {
        d.disk.Volumes.push_back(Volume{b->label, fsName(b->type, b->version),
                                        b->mountPoints.empty() ? std::string() : b->mountPoints.front(), d.disk.Size});
      }
      continue;
    }
    if (d.disk.Volumes.size() != parts.size()) continue;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      Volume& v = d.disk.Volumes[i];
      if (!v.FS.empty()) continue;  // read by the listing itself
      if (const auto* b = udisks::findByDevno(*blocks, parts[i].devno)) {
        v.Label = b->label;
        v.FS = fsName(b->type, b->version);
      }
    }
  }
  return listed;
}

Result<std::string> UdisksBackend::deviceID(const std::string& device) { return direct_.deviceID(device); }

Result<void> UdisksBackend::take(const Ctx& ctx, const Drive& drive) {
  letGoLocked();
  const auto gone = [] { return base::fail("the selected drive is no longer connected"); };
  std::string_view nameView = drive.Device;
  if (!nameView.starts_with("/dev/")) return gone();
  nameView.remove_prefix(5);
  if (nameView.empty() || nameView.find('/') != std::string_view::npos || nameView == "." || nameView == "..") {
    return gone();
  }
  auto held = std::make_unique<Held>();
  HeldDisk& disk = held->disk;
  disk.name = std::string(nameView);
  disk.device = "/dev/" + disk.name;
  const auto devno = sysDevno(roots_, disk.name, disk.name);
  if (!devno) return gone();
  disk.devno = *devno;
  const auto seq = sysfs::intAttr(fs::path(roots_.sys) / "block" / disk.name / "diskseq");
  if (!seq) return gone();
  if (std::to_string(*seq) != drive.ID) {
    if (auto listed = listDisks()) {
      for (const ListedDisk& now : *listed) {
        if (now.device == drive.Device && now.disk.Number == *seq) {
          Drive found;
          found.Name = std::string(base::trimSpace(now.disk.Name));
          found.Size = now.disk.Size;
          return base::fail(driveChanged(drive, found));
        }
      }
    }
    return gone();
  }
  disk.id = drive.ID;

  auto client = udisks::Client::connect();
  if (!client) return base::fail(client.error());
  held->client = std::move(*client);
  auto blocks = held->client->blocks(ctx);
  if (!blocks) return base::fail(blocks.error());
  const udisks::BlockObject* self = udisks::findByDevno(*blocks, disk.devno);
  if (!self) return base::fail(fmt::format("udisks2 does not know {}", disk.device));
  held->object = self->path;
  held->driveObject = self->drive;

  // Our own checks, before anything is asked of the service: nothing built
  // on the disk, no image of a loop device on it, no mount but the user's
  // own (which are let go of below), no program with it open.
  if (auto r = checkNoHolders(roots_, disk.name); !r) return base::fail(r.error());
  const std::string info = mountinfoText(roots_);
  const std::string user = userName();
  std::vector<std::pair<std::string, std::string>> own;  // file system object, mount point
  std::vector<std::pair<std::string, dev_t>> devices{{disk.name, disk.devno}};
  for (const Part& p : partitionsOf(roots_, disk.name)) devices.emplace_back(p.name, p.devno);
  for (const auto& [name, number] : devices) {
    const auto mine = udisks::mountFor(info, number, ::getuid(), user);
    for (const std::string& point : udisks::mountsOfDevno(info, number)) {
      const std::string shown = sysfs::unescapeOctal(point);
      if (!mine || shown != *mine) return base::fail(fmt::format(udisks::kMountedElsewhere, "/dev/" + name, shown));
    }
    if (mine) {
      const udisks::BlockObject* b = udisks::findByDevno(*blocks, number);
      if (!b || !b->filesystem) return base::fail(fmt::format(udisks::kMountedElsewhere, "/dev/" + name, *mine));
      own.emplace_back(b->path, *mine);
    }
  }
  if (auto r = checkNotOpened(roots_, disk); !r) return base::fail(r.error());

  // The raw disk for the boot code, asked for now: the one step that asks
  // for a password, while the person is at the screen.
  udisks::BusError e;
  int fd = -1;
  const auto openArgs = [](bool exclusive) {
    return g_variant_new("(s@a{sv})", "rw",
                         udisks::options(fmt::format("'flags': <{}>", udisks::openFlags(exclusive))));
  };
  const bool asks = held->client->needsPassword(ctx, "org.freedesktop.udisks2.open-device").value_or(false);
  auto reply = held->client->call(ctx, held->object, kBlock, "OpenDevice", openArgs(false), true, e, &fd);
  if (!reply) return base::fail(udisks::openingRefused(e, asks, "opening " + disk.device, disk.device));
  g_variant_unref(*reply);
  disk.fd = Fd(fd);
  if (!disk.fd) return base::fail(fmt::format("udisks2 gave no descriptor for {}", disk.device));
  if (auto r = checkOpened(roots_, disk.fd.get(), disk.name, disk.devno); !r) return base::fail(r.error());
  if (auto seq = diskSeqOf(disk.fd.get(), disk.device); !seq || std::to_string(*seq) != drive.ID) return gone();

  for (const auto& [object, point] : own) {
    auto r = held->client->call(ctx, object, kFilesystem, "Unmount", g_variant_new("(@a{sv})", udisks::options()), true, e);
    if (!r) {
      std::string holder;
      struct stat st{};
      if (::stat(point.c_str(), &st) == 0) {
        if (const auto who = holders(roots_, {}, {st.st_dev}); !who.empty()) holder = holderText(who.front());
      }
      return base::fail(udisks::errorFor(e, "unmounting " + point, false, point, holder));
    }
    g_variant_unref(*r);
  }

  // Nothing may claim the disk: the kernel refuses an exclusive open while
  // a partition is mounted or held, or another program claims it.
  int excl = -1;
  reply = held->client->call(ctx, held->object, kBlock, "OpenDevice", openArgs(true), true, e, &excl);
  if (!reply) {
    if (e.message.find("busy") != std::string::npos) {
      if (auto why = heldBy(roots_, disk.name)) return base::fail(*why);
      return base::fail(fmt::format(kClaimed, disk.device));
    }
    return base::fail(udisks::errorFor(e, "opening " + disk.device, false, disk.device));
  }
  g_variant_unref(*reply);
  Fd exclusive(excl);
  if (auto r = checkOpened(roots_, exclusive.get(), disk.name, disk.devno); !r) return base::fail(r.error());
  exclusive.reset();

  held_ = std::move(held);
  return base::ok();
}

Result<mounts> UdisksBackend::partition(const Ctx& ctx, const Logf& logf, const Drive& drive) {
  std::lock_guard lock(mu_);
  if (auto r = take(ctx, drive); !r) return base::fail(r.error());
  Held& held = *held_;
  const auto failed = [&](Error err) {
    letGoLocked();
    return base::fail(std::move(err));
  };
  std::uint64_t bytes = 0;
  if (::ioctl(held.disk.fd.get(), BLKGETSIZE64, &bytes) != 0) {
    return failed(base::pathError("reading the size of", held.disk.device, errno));
  }
  auto layout = udisks::stickLayout(bytes);
  if (!layout) return failed(Error(fmt::format("{} is too small for the two partitions", held.disk.device)));

  udisks::BusError e;
  const std::string& dev = held.disk.device;
  const auto note = [&](const std::string& line) { logf("%s", line); };
  // A step that failed only because udisks2 stopped waiting for udev is
  // done once the service shows its result; any other failure is final.
  const auto stepFailed = [&](const std::string& doing, const udisks::NewPartition* p,
                              const udisks::LookFn& look) -> Result<std::string> {
    if (!udisks::waitedInVain(e)) {
      return base::fail(udisks::errorFor(e, doing, true, dev, holderOf(roots_, held.disk.name, held.disk.devno)));
    }
    return udisks::awaitShown(*held.client, ctx, e, doing, dev, p, look, note);
  };
  held.changed = true;
  if (auto r = wipe(held.disk.fd.get(), dev, bytes, (*layout)[1].offset); !r) return failed(r.error());
  auto reply = held.client->call(ctx, held.object, kBlock, "Format", g_variant_new("(s@a{sv})", "dos", udisks::options()),
                                 true, e);
  if (!reply) {
    auto seen = stepFailed("partitioning " + dev, nullptr,
                           [&](const auto& objects) { return udisks::newTableSeen(objects, held.object); });
    if (!seen) return failed(seen.error());
  } else {
    g_variant_unref(*reply);
  }
  std::vector<std::string> created;
  for (std::size_t i = 0; i < layout->size(); ++i) {
    const udisks::NewPartition& p = (*layout)[i];
    reply = held.client->call(ctx, held.object, kTable, "CreatePartitionAndFormat", udisks::createPartitionArgs(p), true, e);
    if (!reply) {
      const int number = static_cast<int>(i) + 1;
      auto seen = stepFailed(fmt::format("creating the {} partition on {}", p.label, dev), &p, [&](const auto& objects) {
        return udisks::newPartitionSeen(objects, held.object, number, p);
      });
      if (!seen) return failed(seen.error());
      created.push_back(*seen);
      continue;
    }
    const gchar* path = nullptr;
    g_variant_get(*reply, "(&o)", &path);
    created.push_back(path);
    g_variant_unref(*reply);
  }
  // The boot flag is set on a connection of its own while the partitions
  // are mounted and the copy begins: the service rewrites the table (the
  // mounted partitions stay as they are) and waits for udev, which takes
  // seconds on a slow machine. The boot code, which shares the table's
  // sector, and the eject wait for it.
  held.flagging = std::async(std::launch::async, [ctx, path = created.front(), dev]() -> Result<void> {
    const std::string doing = "marking the boot partition active on " + dev;
    auto client = udisks::Client::connect();
    if (!client) return base::fail(base::wrap(doing, client.error()));
    udisks::BusError e;
    auto r = (*client)->call(ctx, path, kPartition, "SetFlags",
                             g_variant_new("(t@a{sv})", static_cast<guint64>(0x80), udisks::options()), true, e);
    if (!r) return base::fail(udisks::errorFor(e, doing, true, dev));
    g_variant_unref(*r);
    return base::ok();
  });
  const std::int64_t dataBytes = static_cast<std::int64_t>(bytes / (1024 * 1024) * (1024 * 1024) - (*layout)[1].offset);
  logf("mkfs: %s", fmt::format("{} (FAT32, {}) on {}, {} (exFAT, {}) on {}", kBootLabel,
                               HumanSize(static_cast<std::int64_t>((*layout)[0].size)), partName(dev, 1), kDataLabel,
                               HumanSize(dataBytes), partName(dev, 2)));
  auto m = mountBoth(ctx);
  if (!m) return failed(m.error());
  return m;
}

Result<void> UdisksBackend::flagged(Held& held) {
  if (!held.flagging.valid()) return base::ok();
  return held.flagging.get();
}

Result<mounts> UdisksBackend::locate(const Ctx& ctx, const Logf&, const Drive& drive) {
  std::lock_guard lock(mu_);
  if (auto r = take(ctx, drive); !r) return base::fail(r.error());
  auto m = mountBoth(ctx);
  if (!m) letGoLocked();
  return m;
}

Result<mounts> UdisksBackend::mountBoth(const Ctx& ctx) {
  Held& held = *held_;
  auto blocks = held.client->blocks(ctx);
  if (!blocks) return base::fail(blocks.error());
  // The partitions of this disk as the kernel has them now, and what the
  // service read on them.
  const udisks::BlockObject* boot = nullptr;
  const udisks::BlockObject* data = nullptr;
  for (const Part& p : partitionsOf(roots_, held.disk.name)) {
    const udisks::BlockObject* b = udisks::findByDevno(*blocks, p.devno);
    if (!b || !b->filesystem) continue;
    if (equalFold(b->label, kBootLabel) && b->type == "vfat" && b->version == "FAT32") {
      boot = b;
    } else if (equalFold(b->label, kDataLabel)) {
      data = b;
    }
  }
  if (!boot || !data) {
    return base::fail(fmt::format("the {} and {} partitions were not found on {}", kBootLabel, kDataLabel, held.disk.device));
  }
  if (boot->partNumber != 1 || boot->offset != 1048576) {
    return base::fail(
        fmt::format("unexpected layout: {} is partition {} at offset {}", kBootLabel, boot->partNumber, boot->offset));
  }
  const std::string user = userName();
  std::vector<std::string> roots;
  for (const udisks::BlockObject* b : {boot, data}) {
    udisks::BusError e;
    const std::string shown = "/dev/" + kernelName(roots_, b->devno);
    auto reply = held.client->call(ctx, b->path, kFilesystem, "Mount", g_variant_new("(@a{sv})", udisks::options()), true, e);
    std::string point;
    if (reply) {
      const gchar* p = nullptr;
      g_variant_get(*reply, "(&s)", &p);
      point = p;
      g_variant_unref(*reply);
    } else if (e.name == "org.freedesktop.UDisks2.Error.AlreadyMounted") {
      // A desktop's automounter may have been quicker: its mount is ours
      // only when the service made it for this user on this partition.
      const auto mine = udisks::mountFor(mountinfoText(roots_), b->devno, ::getuid(), user);
      if (!mine) {
        const auto all = udisks::mountsOfDevno(mountinfoText(roots_), b->devno);
        return base::fail(fmt::format(udisks::kMountedElsewhere, shown,
                                      all.empty() ? std::string("another place") : sysfs::unescapeOctal(all.front())));
      }
      point = *mine;
    } else {
      return base::fail(udisks::errorFor(e, "mounting " + shown, held.changed, shown));
    }
    held.mounted.push_back(b->path);
    // The mount point must be this partition's file system.
    bool same = false;
    for (const std::string& p : udisks::mountsOfDevno(mountinfoText(roots_), b->devno)) {
      same = same || sysfs::unescapeOctal(p) == point;
    }
    if (!same) return base::fail(fmt::format("{} is not mounted at {}", shown, point));
    roots.push_back(point);
  }
  return mounts{roots[0], roots[1]};
}

Result<void> UdisksBackend::flush(const Ctx&, const mounts& m) {
  for (const std::string& root : {m.Boot, m.Data}) {
    if (auto r = writeOut(roots_, root); !r) return base::fail(base::wrap("flushing the stick", r.error()));
  }
  return base::ok();
}

Result<void> UdisksBackend::writeBootCode(const Ctx&, const LogFn&, std::span<const std::uint8_t> blob,
                                          const Drive& drive) {
  std::lock_guard lock(mu_);
  if (!held_ || held_->disk.device != drive.Device || held_->disk.id != drive.ID || !held_->disk.fd) {
    return base::fail(fmt::format("opening {}: the stick is not held by this preparation", drive.Device));
  }
  if (auto r = flagged(*held_); !r) return r;
  HeldDisk& disk = held_->disk;
  // The descriptor is the disk the user chose, still attached.
  if (auto r = checkOpened(roots_, disk.fd.get(), disk.name, disk.devno); !r) return base::fail(r.error());
  if (auto seq = diskSeqOf(disk.fd.get(), disk.device); !seq || std::to_string(*seq) != drive.ID) {
    return base::fail("the selected drive is no longer connected");
  }
  HeldRawDisk raw(disk.fd.get(), disk.device);
  if (auto r = WriteBootCode(raw, blob); !r) return r;
  if (::fsync(disk.fd.get()) != 0) return base::fail(base::pathError("sync", disk.device, errno));
  return base::ok();
}

Result<void> UdisksBackend::finish(const Ctx& ctx, const Logf& logf, const Drive& drive, const mounts& m) {
  std::lock_guard lock(mu_);
  if (!held_ || held_->disk.device != drive.Device || held_->disk.id != drive.ID) {
    if (auto r = take(ctx, drive); !r) return base::fail(r.error());
  }
  std::unique_ptr<Held> held = std::move(held_);
  if (auto r = flagged(*held); !r) return r;
  for (const std::string& root : {m.Boot, m.Data}) {
    if (root.empty()) continue;
    if (auto r = writeOut(roots_, root); !r) return base::fail(base::wrap("writing out the stick", r.error()));
  }
  const std::string name = held->disk.name;
  const std::string device = held->disk.device;
  held->disk.fd.reset();  // the service powers off no disk we hold open

  const bool loop = name.starts_with("loop");
  const fs::path usb = loop ? fs::path() : usbDeviceFor(roots_, name);
  if (!loop && usb.empty()) return base::fail(fmt::format("{}it is neither a USB disk nor a loop device", kEjectRefused));

  // Up to five passes, a second apart: a program may let go in a moment.
  Error last(kEjectRefused);
  const auto pause = [&]() -> Result<void> {
    if (ctx) {
      if (auto err = ctx->sleepFor(kEjectPause)) return base::fail(*err);
    } else {
      std::this_thread::sleep_for(kEjectPause);
    }
    return base::ok();
  };
  // Why the service refused: the program that holds the stick, as far as
  // this user can see it, or the service's own words.
  const auto refusal = [&](const udisks::BusError& e) {
    std::set<dev_t> fileSystems;
    for (const std::string& root : {m.Boot, m.Data}) {
      struct stat st{};
      if (!root.empty() && ::stat(root.c_str(), &st) == 0) fileSystems.insert(st.st_dev);
    }
    std::set<dev_t> devices{held->disk.devno};
    for (const Part& p : partitionsOf(roots_, name)) devices.insert(p.devno);
    if (const auto who = holders(roots_, devices, fileSystems); !who.empty()) {
      return Error(fmt::format("{}a program is using it ({})", kEjectRefused, holderText(who.front())));
    }
    if (e.name.starts_with("org.freedesktop.UDisks2.Error.NotAuthorized") || udisks::serviceMissing(e)) {
      return Error(kEjectRefused + udisks::errorFor(e, "ejecting " + device, true, device).text());
    }
    if (e.name == "org.freedesktop.UDisks2.Error.DeviceBusy") return Error(kEjectRefused + std::string("a program is using it"));
    return Error(fmt::format("{}udisks2 said: {}", kEjectRefused, e.message));
  };
  const auto final = [](const udisks::BusError& e) {
    return e.name.starts_with("org.freedesktop.UDisks2.Error.NotAuthorized") || udisks::serviceMissing(e);
  };
  for (const std::string& object : held->mounted) {
    for (int pass = 0;; ++pass) {
      udisks::BusError e;
      auto reply = held->client->call(ctx, object, kFilesystem, "Unmount", g_variant_new("(@a{sv})", udisks::options()), true, e);
      if (reply) {
        g_variant_unref(*reply);
        break;
      }
      if (e.name == "org.freedesktop.UDisks2.Error.NotMounted") break;
      if (e.ended) return base::fail(udisks::errorFor(e, "ejecting " + device, true, device));
      last = refusal(e);
      if (final(e) || pass + 1 >= kEjectPasses) return base::fail(std::move(last));
      if (auto r = pause(); !r) return r;
    }
  }
  held->mounted.clear();

  logf("Ejecting %s", loop ? device : fmt::format("{} (USB {})", device, usb.filename().string()));
  for (int pass = 0; pass < kEjectPasses; ++pass) {
    if (pass > 0) {
      if (auto r = pause(); !r) return r;
    }
    udisks::BusError e;
    std::optional<GVariant*> reply;
    std::string other;
    if (loop) {
      reply = held->client->call(ctx, held->object, kLoop, "Delete", g_variant_new("(@a{sv})", udisks::options()), true, e);
    } else if (other = siblingInUse(roots_, usb, name); !other.empty()) {
      // The service powers off the whole USB device, which the other disk
      // still uses: only the stick's medium is ejected.
      reply = held->client->call(ctx, held->driveObject, kDriveIface, "Eject", g_variant_new("(@a{sv})", udisks::options()),
                                 true, e);
    } else {
      reply = held->client->call(ctx, held->driveObject, kDriveIface, "PowerOff",
                                 g_variant_new("(@a{sv})", udisks::options()), true, e);
    }
    if (reply) {
      g_variant_unref(*reply);
      if (!other.empty()) {
        logf("The USB device %s stays connected because its other disk %s is in use", usb.filename().string(), other);
      }
      return base::ok();
    }
    if (e.ended) return base::fail(udisks::errorFor(e, "ejecting " + device, true, device));
    last = refusal(e);
    if (final(e)) return base::fail(std::move(last));
  }
  return base::fail(std::move(last));
}

void UdisksBackend::letGoLocked() {
  if (!held_) return;
  std::unique_ptr<Held> held = std::move(held_);
  for (const std::string& object : held->mounted) {
    udisks::BusError e;
    if (auto r = held->client->call(nullptr, object, kFilesystem, "Unmount", g_variant_new("(@a{sv})", udisks::options()), false, e)) {
      g_variant_unref(*r);
    }
  }
  // Closing the descriptor ends the hold.
}

void UdisksBackend::letGo(const Ctx&) {
  std::lock_guard lock(mu_);
  letGoLocked();
}

}  // namespace stick
