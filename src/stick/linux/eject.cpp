// The end of a preparation: writing everything out, letting go of the
// partitions and ejecting the stick. A USB disk gets SYNCHRONIZE CACHE,
// PREVENT ALLOW MEDIUM REMOVAL (allow) and START STOP UNIT (eject) through
// SG_IO, then its USB device is removed, or only the disk when another disk
// of the same USB device (a card reader's other slot) is in use; a loop
// device is detached. Like the eject on Windows, a refused eject is tried
// again, up to five passes a second apart, and the last refusal becomes the
// end of "Linux could not eject it because …"; a refusal names the process
// that holds the disk or a file on it.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "stick/drives.h"
#include "base/text.h"
#include "stick/eject.h"
#include "stick/linux/eject.h"
#include "stick/linux/preparation.h"
#include "stick/linux/refusals.h"
#include "stick/linux/sysfs.h"

namespace stick {

namespace fs = std::filesystem;
using namespace linuxprep;

std::vector<Holder> linuxprep::holders(const LinuxRoots& roots, const std::set<dev_t>& blockDevices,
                                       const std::set<dev_t>& fileSystems) {
  std::vector<Holder> out;
  const int self = ::getpid();
  const auto uses = [&](const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (S_ISBLK(st.st_mode) && blockDevices.contains(st.st_rdev)) return true;
    return fileSystems.contains(st.st_dev);
  };
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(roots.proc), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int pid = 0;
    const auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid == self) continue;
    bool holds = uses(it->path() / "cwd") || uses(it->path() / "root");
    std::error_code ec2;
    for (fs::directory_iterator fd(it->path() / "fd", ec2), fend; !holds && !ec2 && fd != fend; fd.increment(ec2)) {
      holds = uses(fd->path());
    }
    if (holds) out.push_back(Holder{sysfs::attr(it->path() / "comm"), pid});
  }
  std::sort(out.begin(), out.end(), [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
  return out;
}

std::string linuxprep::holderText(const Holder& h) { return fmt::format("{}, pid {}", h.name, h.pid); }

Sense linuxprep::parseSense(const std::uint8_t* data, std::size_t len) {
  if (len < 1) return {};
  const int code = data[0] & 0x7f;
  if ((code == 0x70 || code == 0x71) && len >= 3) {
    return Sense{data[2] & 0x0f, len > 12 ? data[12] : -1, len > 13 ? data[13] : -1};
  }
  if ((code == 0x72 || code == 0x73) && len >= 2) {
    return Sense{data[1] & 0x0f, len > 2 ? data[2] : -1, len > 3 ? data[3] : -1};
  }
  return {};
}

bool linuxprep::unsupportedCommand(const Sense& s) { return s.key == 0x05 && (s.asc == 0x20 || s.asc == 0x24); }

std::string linuxprep::senseText(const Sense& s) {
  if (s.key < 0) return "none";
  const auto hex = [](int v) { return v < 0 ? std::string("--") : fmt::format("{:02x}", v); };
  return fmt::format("{}/{}/{}", hex(s.key), hex(s.asc), hex(s.ascq));
}

namespace {

std::set<dev_t> blockDevicesOf(const LinuxRoots& roots, const std::string& disk) {
  std::set<dev_t> out;
  unsigned maj = 0, min = 0;
  if (std::sscanf(sysfs::attr(fs::path(roots.sys) / "block" / disk / "dev").c_str(), "%u:%u", &maj, &min) == 2) {
    out.insert(makedev(maj, min));
  }
  for (const Part& p : partitionsOf(roots, disk)) out.insert(p.devno);
  return out;
}

// The driver status bit that only says sense data came back.
constexpr unsigned kDriverSense = 0x08;

// One SCSI command without data through SG_IO; on failure `sense` holds
// what the device said.
Result<void> scsi(int fd, std::initializer_list<std::uint8_t> cdbBytes, unsigned timeoutMs, Sense& sense) {
  std::uint8_t cdb[16]{};
  std::copy(cdbBytes.begin(), cdbBytes.end(), cdb);
  std::uint8_t senseBytes[32]{};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_NONE;
  io.cmd_len = static_cast<unsigned char>(cdbBytes.size());
  io.cmdp = cdb;
  io.mx_sb_len = sizeof senseBytes;
  io.sbp = senseBytes;
  io.timeout = timeoutMs;
  sense = Sense{};
  if (::ioctl(fd, SG_IO, &io) != 0) return base::fail(base::errnoText(errno));
  if (io.status != 0 || io.host_status != 0 || (io.driver_status & ~kDriverSense) != 0) {
    sense = parseSense(senseBytes, io.sb_len_wr);
    return base::fail(fmt::format("SCSI status {}, sense {}", io.status, senseText(sense)));
  }
  return base::ok();
}

// The USB device a disk hangs under: the nearest ancestor with a vendor ID.
fs::path usbDeviceOf(const LinuxRoots& roots, const std::string& disk) {
  std::error_code ec;
  const fs::path sys(roots.sys);
  const fs::path real = fs::canonical(sys / "block" / disk, ec);
  if (ec) return {};
  for (fs::path p = real.parent_path(); p.has_relative_path() && p != sys; p = p.parent_path()) {
    if (sysfs::present(p / "idVendor")) return p;
  }
  return {};
}

// The held disk again, by its numbers, and only while it is the disk the
// preparation held (its sequence number): a stick pulled and another
// plugged in meanwhile gets the same name and perhaps the same numbers.
Result<BlockFd> reopenHeld(const LinuxRoots& roots, const std::string& name, dev_t devno, const std::string& id,
                           int flags) {
  auto dev = openBlock(roots, name, flags, devno);
  if (!dev) return dev;
  auto seq = diskSeqOf(*dev);
  if (!seq) return base::fail(seq.error());
  if (std::to_string(*seq) != id) return base::fail(fmt::format(kNoDevice, dev->shown()));
  return dev;
}

// Writes out the stick's own cache and ejects its medium, on one
// descriptor: the disk driver locks a removable medium while the disk is
// open (this descriptor too), so its removal is allowed first.
Result<void> stopMedium(const LinuxRoots& roots, const std::string& name, dev_t devno, const std::string& id) {
  auto dev = reopenHeld(roots, name, devno, id, O_RDONLY | O_NONBLOCK);
  if (!dev) return base::fail(fmt::format("{}{}", kEjectRefused, dev.error().text()));
  const int fd = dev->fd.get();
  Sense sense;
  if (auto r = scsi(fd, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 60'000, sense); !r && !unsupportedCommand(sense)) {
    return base::fail(fmt::format("{}the stick did not write out its cache ({})", kEjectRefused, r.error().text()));
  }
  if (auto r = scsi(fd, {0x1E, 0, 0, 0, 0, 0}, 10'000, sense); !r && !unsupportedCommand(sense)) {
    return base::fail(fmt::format("{}its medium stayed locked ({})", kEjectRefused, r.error().text()));
  }
  // Stop the unit and eject the medium (LoEj). A stick without a medium
  // to eject says so, and is powered off with its USB device below.
  if (auto r = scsi(fd, {0x1B, 0, 0, 0, 0x02, 0}, 30'000, sense); !r && !unsupportedCommand(sense)) {
    return base::fail(fmt::format("{}the stick refused to eject its medium ({})", kEjectRefused, r.error().text()));
  }
  return base::ok();
}

// Kernel-side users of a disk or its partitions (device-mapper, md).
bool hasKernelHolders(const LinuxRoots& roots, const std::string& disk) {
  const fs::path dir = fs::path(roots.sys) / "block" / disk;
  std::vector<fs::path> dirs{dir / "holders"};
  for (const Part& p : partitionsOf(roots, disk)) dirs.push_back(dir / p.name / "holders");
  for (const fs::path& h : dirs) {
    std::error_code ec;
    if (fs::directory_iterator it(h, ec); !ec && it != fs::directory_iterator()) return true;
  }
  return false;
}

// Another disk of the same USB device that is mounted, held by the kernel
// or open in a program; empty when there is none.
std::string otherDiskInUse(const LinuxRoots& roots, const fs::path& usb, const std::string& disk) {
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(roots.sys) / "block", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ec2;
    const fs::path real = fs::canonical(it->path(), ec2);
    if (name == disk || ec2 || !real.string().starts_with(usb.string() + "/")) continue;
    if (!mountsOf(roots, name).empty() || hasKernelHolders(roots, name) ||
        !holders(roots, blockDevicesOf(roots, name), {}).empty()) {
      return name;
    }
  }
  return {};
}

// A disk as the listing shows it to a person: "SanDisk SDDR-B531 (31.9 GB)";
// one the listing leaves out by its name and size.
std::string shownDisk(const LinuxRoots& roots, const std::string& disk) {
  if (auto listed = LinuxBackend(roots).listDisks()) {
    for (const ListedDisk& d : *listed) {
      if (d.device == "/dev/" + disk) return fmt::format("{} ({})", base::trimSpace(d.disk.Name), HumanSize(d.disk.Size));
    }
  }
  const auto sectors = sysfs::intAttr(fs::path(roots.sys) / "block" / disk / "size").value_or(0);
  return fmt::format("/dev/{} ({})", disk, HumanSize(sectors * 512));
}

// Takes the ejected stick away: its USB device, or only the disk itself
// while another disk of that device is in use.
Result<void> removeUSB(const LinuxRoots& roots, const Logf& logf, const std::string& disk, const fs::path& usb) {
  const std::string other = otherDiskInUse(roots, usb, disk);
  const fs::path target = other.empty() ? usb / "remove" : fs::path(roots.sys) / "block" / disk / "device" / "delete";
  Fd rm(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  if (!rm || ::write(rm.get(), "1", 1) != 1) {
    return base::fail(fmt::format("{}its {} could not be removed ({})", kEjectRefused,
                                  other.empty() ? "USB device" : "disk", base::errnoText(errno)));
  }
  if (!other.empty()) {
    logf("The stick's USB device stays connected because its other disk, %s, is in use", shownDisk(roots, other));
  }
  return base::ok();
}

Result<void> detachLoop(const LinuxRoots& roots, const std::string& name, dev_t devno, const std::string& id) {
  {
    // A loop device that has gone, or whose number now serves another
    // image (a new attach gives a new sequence number), is not ours to
    // detach.
    if (sysDevno(roots, name, name) != devno) return base::ok();
    auto dev = reopenHeld(roots, name, devno, id, O_RDONLY);
    if (!dev) {
      if (sysDevno(roots, name, name) != devno || dev.error().text() == fmt::format(kNoDevice, "/dev/" + name)) {
        return base::ok();
      }
      return base::fail(fmt::format("{}{}", kEjectRefused, dev.error().text()));
    }
    if (::ioctl(dev->fd.get(), LOOP_CLR_FD, 0) != 0 && errno != ENXIO) {
      return base::fail(fmt::format("{}the loop device could not be detached ({})", kEjectRefused, base::errnoText(errno)));
    }
  }
  // With another opener left the kernel only marks the device to be
  // detached on its last close; make sure it has really gone.
  const fs::path backing = fs::path(roots.sys) / "block" / name / "loop" / "backing_file";
  for (int i = 0; i < 100; ++i) {
    if (!sysfs::present(backing)) return base::ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto who = holders(roots, blockDevicesOf(roots, name), {});
  if (!who.empty()) return base::fail(fmt::format("{}a program is using it ({})", kEjectRefused, holderText(who.front())));
  return base::fail(fmt::format("{}the loop device stayed attached", kEjectRefused));
}

}  // namespace

fs::path linuxprep::usbDeviceFor(const LinuxRoots& roots, const std::string& disk) { return usbDeviceOf(roots, disk); }

std::string linuxprep::siblingInUse(const LinuxRoots& roots, const fs::path& usb, const std::string& disk) {
  return otherDiskInUse(roots, usb, disk);
}

std::vector<Holder> linuxprep::waitForRelease(const LinuxRoots& roots, const std::string& disk, int passes) {
  const auto devices = blockDevicesOf(roots, disk);
  std::vector<Holder> who;
  for (int i = 0; i < passes; ++i) {
    who = holders(roots, devices, {});
    if (who.empty()) return who;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return who;
}

Result<void> LinuxBackend::finish(const Ctx& ctx, const Logf& logf, const Drive& drive, const mounts& m) {
  std::lock_guard lock(mu_);
  if (!held_ || held_->device != (fs::path(roots_.dev) / fs::path(drive.Device).filename()).string() ||
      held_->id != drive.ID) {
    if (auto r = take(drive); !r) return base::fail(r.error());
  }
  // The disk is let go of on every way out; mounts that stay (a refused
  // eject) are left for the user.
  std::unique_ptr<HeldDisk> held = std::move(held_);

  for (const std::string& root : {m.Boot, m.Data}) {
    if (root.empty()) continue;
    if (auto r = writeOut(roots_, root); !r) return base::fail(base::wrap("writing out the stick", r.error()));
  }
  if (::fsync(held->fd.get()) != 0) {
    return base::fail(base::wrap("writing out the stick", base::pathError("sync", held->device, errno)));
  }

  if (auto r = unmountAll(roots_, held->name, true); !r) return r;
  if (!held->fuseFat.empty()) {
    waitForRelease(roots_, held->name, 50);
    if (auto r = restoreFatLabels(ctx, roots_, *held); !r) return base::fail(base::wrap("writing out the stick", r.error()));
  }
  if (!held->folder.empty()) {
    for (auto it = held->mounted.rbegin(); it != held->mounted.rend(); ++it) ::rmdir(it->c_str());
    ::rmdir(held->folder.c_str());
  }

  const bool loop = held->name.starts_with("loop");
  const fs::path usb = loop ? fs::path() : usbDeviceOf(roots_, held->name);
  if (!loop && usb.empty()) return base::fail(fmt::format("{}it is neither a USB disk nor a loop device", kEjectRefused));
  logf("Ejecting %s", loop ? held->device : fmt::format("{} (USB {})", held->device, usb.filename().string()));

  const std::string name = held->name;
  const dev_t devno = held->devno;
  const std::string id = held->id;
  held.reset();  // our own descriptor and lock

  // A program may still hold the disk (a shell in a folder of it was met
  // above; this is a program with the device itself open), or the stick
  // may refuse for a moment: up to five passes, a second apart.
  Error last(kEjectRefused);
  bool stopped = false;
  for (int pass = 0; pass < kEjectPasses && !stopped; ++pass) {
    if (pass > 0) {
      if (ctx) {
        if (auto err = ctx->sleepFor(kEjectPause)) return base::fail(*err);
      } else {
        std::this_thread::sleep_for(kEjectPause);
      }
    }
    if (const auto who = holders(roots_, blockDevicesOf(roots_, name), {}); !who.empty()) {
      last = Error(fmt::format("{}a program is using it ({})", kEjectRefused, holderText(who.front())));
      continue;
    }
    auto r = loop ? detachLoop(roots_, name, devno, id) : stopMedium(roots_, name, devno, id);
    if (r) {
      stopped = true;
    } else {
      last = r.error();
    }
  }
  if (!stopped) return base::fail(std::move(last));
  if (loop) return base::ok();
  return removeUSB(roots_, logf, name, usb);
}

}  // namespace stick
