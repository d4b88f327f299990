// The program's side of a VM scenario, run as root inside the guest: the
// same library calls the window's controller makes (list the drives, prepare
// a stick "fresh" or "update", which ends in the eject), with the checks
// that only the guest can make. Prints what it saw and "CHECK FAILED: …"
// for every check that fails; exits 0 only when all held.
//
//   wren-vm-driver list SERIAL NAME
//       the listing offers the stick with this serial (bus USB, removable,
//       friendly name NAME) and none of the guest's own disks;
//   wren-vm-driver prepare MODE ISO SERIAL NAME FS [EJECT]
//       lists, then prepares the stick in MODE; FS is "kernel" or "fuse":
//       the driver that served the stick's file systems during the copy;
//       EJECT is "ejected" (default) or "refused:<text>", what the eject
//       must end in;
//   wren-vm-driver refused ISO SERIAL TEXT [exact]
//       the stick is listed but a fresh preparation fails before it
//       writes, with an error that contains TEXT (with "exact": whose
//       whole text is TEXT);
//   wren-vm-driver absent SERIAL
//       no listed drive has this serial;
//   wren-vm-driver as-user UID … 
//       any of the above as the user UID (group UID, no other groups),
//       the way the window runs on a desktop: the preparation then goes
//       through udisks2 (FS "udisks": the kernel's drivers, mounted by it).
// A preparation prints its timings and the largest pause between two
// progress reports of the copy and of the verification ("gap copy 0.12 s").
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "stick/drives.h"
#include "stick/prepare.h"

namespace {

using Clock = std::chrono::steady_clock;

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    fmt::print("CHECK FAILED: {}\n", what);
  } else {
    fmt::print("ok: {}\n", what);
  }
  std::fflush(stdout);
}

// The block devices the guest itself runs from: every disk that is not on
// the USB bus (its virtio payload disk, any disk behind a device-mapper or
// md device that holds a mount).
bool onUsb(const std::string& device) {
  const std::string name = device.substr(device.rfind('/') + 1);
  char real[4096];
  const auto n = ::readlink(fmt::format("/sys/block/{}", name).c_str(), real, sizeof real - 1);
  if (n <= 0) return false;
  return std::string(real, static_cast<std::size_t>(n)).find("/usb") != std::string::npos;
}

std::vector<stick::Drive> listAll(bool showAll) {
  auto list = stick::ListDrives(showAll);
  check(static_cast<bool>(list), fmt::format("ListDrives({}) succeeds{}", showAll,
                                             list ? "" : ": " + list.error().text()));
  if (!list) return {};
  for (const auto& d : *list) fmt::print("listed{}: {}\n", showAll ? " (all)" : "", stick::driveToJsonText(d));
  return *list;
}

// The stick as the listing offers it, after the listing's checks.
std::optional<stick::Drive> findStick(const std::string& serial, const std::string& name) {
  std::optional<stick::Drive> found;
  for (const bool all : {false, true}) {
    for (const auto& d : listAll(all)) {
      check(onUsb(d.Device), fmt::format("{} ({}) is a USB disk, not one of the guest's own", d.Device, d.Name));
      // A card reader's disks share its USB serial: the stick is the big one.
      if (d.Serial == serial && d.Size >= stick::kMinStickSize && !all) found = d;
    }
  }
  check(found.has_value(), fmt::format("the stick with serial {} is offered", serial));
  if (!found) return found;
  check(found->Bus == "USB", fmt::format("its bus reads USB ({})", found->Bus));
  check(found->Removable, "it is removable");
  check(found->Name == name, fmt::format("its name reads {:?} ({:?})", name, found->Name));
  check(found->Eligible, fmt::format("it is eligible ({})", found->Reason));
  return found;
}

// The types of the file systems mounted in the preparation's private
// folder, or by udisks2 for a user under /media, right now ("vfat",
// "exfat", or "fuse…" for a FUSE driver).
std::set<std::string> preparationMountTypes() {
  std::set<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string field, point;
    for (int i = 0; i < 5 && f >> field; ++i) point = field;
    if (!point.starts_with("/run/wren-usb/") && !point.starts_with("/media/")) continue;
    while (f >> field && field != "-") {
    }
    std::string type;
    f >> type;
    out.insert(type);
  }
  return out;
}

// The guest's processor ticks so far: busy (neither idle nor waiting for
// I/O) and all, from the first line of /proc/stat.
std::pair<long long, long long> processorTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  long long busy = 0, all = 0, v;
  for (int i = 0; i < 8 && in >> v; ++i) {
    all += v;
    if (i != 3 && i != 4) busy += v;
  }
  return {busy, all};
}

// The stick's I/O counts so far from /sys/block/<disk>/stat: reads, sectors
// read, writes, sectors written.
std::array<long long, 4> diskCounts(const std::string& device) {
  std::ifstream in(fmt::format("/sys/block/{}/stat", device.substr(device.rfind('/') + 1)));
  long long v[7] = {};
  for (auto& x : v) in >> x;
  return {v[0], v[2], v[4], v[6]};
}

int prepareStick(const std::string& mode, const std::string& iso, const std::string& serial, const std::string& name,
                 const std::string& fsKind, const std::string& eject) {
  const auto drive = findStick(serial, name);
  if (!drive) return 1;
  if (mode == stick::kModeUpdate) check(drive->WrenStick, "it is listed as a Wren stick");

  std::set<std::string> types;
  // The longest pause after a report of step 1 or 2 until the next report
  // (of any step: the write-out at the copy's end counts as the copy's).
  std::map<int, double> gap;
  std::optional<std::pair<int, Clock::time_point>> last;
  std::map<int, Clock::time_point> started;  // step -> its first report
  std::map<int, std::array<long long, 4>> disk;  // step -> the stick's I/O counts at its start
  std::map<int, std::pair<long long, long long>> ticks;  // step -> busy and all processor ticks at its start
  stick::Options opts;
  opts.Drive = *drive;
  opts.ISOPath = iso;
  opts.Mode = mode;
  opts.OnLog = [](const std::string& line) {
    fmt::print("log: {}\n", line);
    std::fflush(stdout);
  };
  std::map<int, std::string> gapAt;  // step -> where its longest pause was
  double lastFraction = 0;
  opts.OnProgress = [&](int step, const std::string&, double fraction, double) {
    const auto now = Clock::now();
    if (!started.contains(step)) {
      started[step] = now;
      ticks[step] = processorTicks();
      disk[step] = diskCounts(drive->Device);
      if (step == 2) types = preparationMountTypes();  // both file systems are mounted by now
    }
    if (last && (last->first == 1 || last->first == 2)) {
      const double pause = std::chrono::duration<double>(now - last->second).count();
      if (pause > gap[last->first]) {
        gap[last->first] = pause;
        gapAt[last->first] = fmt::format("after {:.1f} %, before step {} at {:.1f} %", lastFraction * 100, step, fraction * 100);
      }
    }
    last = {step, now};
    lastFraction = fraction;
  };
  const auto t0 = Clock::now();
  auto result = stick::Prepare(opts);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  check(static_cast<bool>(result), fmt::format("the {} preparation succeeds{}", mode, result ? "" : ": " + result.error().text()));
  if (!result) return 1;
  fmt::print("result: {}\n", stick::prepareResultToJson(*result).dump());
  const auto secs = [&](int from, int to) {
    return started.contains(from) && started.contains(to)
               ? std::chrono::duration<double>(started[to] - started[from]).count()
               : 0.0;
  };
  fmt::print("time total {:.2f} s, prepare {:.2f} s, copy {:.2f} s, verify {:.2f} s, finish {:.2f} s\n", took,
             secs(0, 1), secs(1, 2), secs(2, 3), std::chrono::duration<double>(Clock::now() - started[4]).count());
  fmt::print("gap copy {:.2f} s, verify {:.2f} s\n", gap[1], gap[2]);
  fmt::print("longest pause: copy {}; verify {}\n", gapAt[1], gapAt[2]);
  const auto busy = [&](int from, int to) {
    const auto all = ticks[to].second - ticks[from].second;
    return all > 0 ? static_cast<double>(ticks[to].first - ticks[from].first) / static_cast<double>(all) : 0.0;
  };
  fmt::print("busy copy {:.2f}, verify {:.2f}\n", busy(1, 2), busy(2, 3));
  // The average request on the stick: the copy's writes, the verification's reads.
  const auto kib = [&](int from, int to, int io) {
    const auto n = disk[to][io] - disk[from][io];
    return n > 0 ? static_cast<double>(disk[to][io + 1] - disk[from][io + 1]) / 2.0 / static_cast<double>(n) : 0.0;
  };
  fmt::print("requests copy {} writes of {:.0f} KiB, verify {} reads of {:.0f} KiB\n", disk[2][2] - disk[1][2],
             kib(1, 2, 2), disk[3][0] - disk[2][0], kib(2, 3, 0));

  std::string seen;
  for (const auto& t : types) seen += (seen.empty() ? "" : " ") + t;
  if (fsKind == "kernel" || fsKind == "udisks") {
    check(types == std::set<std::string>{"vfat", "exfat"}, fmt::format("the kernel's vfat and exfat served the stick ({})", seen));
  } else {
    check(!types.empty() && std::all_of(types.begin(), types.end(), [](const std::string& t) { return t.starts_with("fuse"); }),
          fmt::format("FUSE drivers served the stick ({})", seen));
  }
  check(preparationMountTypes().empty(), "nothing of the stick is left mounted");

  if (eject == "ejected") {
    check(result->Ejected && result->EjectError.empty(), fmt::format("the stick was ejected ({})", result->EjectError));
  } else {
    const std::string want = eject.substr(eject.find(':') + 1);
    check(!result->Ejected && result->EjectError.find(want) != std::string::npos,
          fmt::format("the eject was refused with {:?} ({:?})", want, result->EjectError));
  }
  return failures == 0 ? 0 : 1;
}

int refused(const std::string& iso, const std::string& serial, const std::string& text, bool exact) {
  std::optional<stick::Drive> found;
  for (const auto& d : listAll(false)) {
    if (d.Serial == serial && d.Size >= stick::kMinStickSize) found = d;
  }
  check(found.has_value(), fmt::format("the stick with serial {} is listed", serial));
  if (!found) return 1;
  stick::Options opts;
  opts.Drive = *found;
  opts.ISOPath = iso;
  opts.Mode = stick::kModeFresh;
  opts.OnLog = [](const std::string& line) { fmt::print("log: {}\n", line); };
  auto result = stick::Prepare(opts);
  check(!result && (exact ? result.error().text() == text : result.error().text().find(text) != std::string::npos),
        fmt::format("the preparation is refused with {}{:?} ({:?})", exact ? "exactly " : "", text,
                    result ? "it succeeded" : result.error().text()));
  return failures == 0 ? 0 : 1;
}

int absent(const std::string& serial) {
  for (const bool all : {false, true}) {
    for (const auto& d : listAll(all)) {
      check(d.Serial != serial, fmt::format("{} ({}) is not the disk with serial {}", d.Device, d.Name, serial));
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 2 && a[0] == "as-user") {
    const auto id = static_cast<uid_t>(std::stoul(a[1]));
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
      std::perror("dropping to the user");
      return 2;
    }
    if (const passwd* pw = ::getpwuid(id)) ::setenv("HOME", pw->pw_dir, 1);
    a.erase(a.begin(), a.begin() + 2);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (a.size() == 3 && a[0] == "list") {
    findStick(a[1], a[2]);
    return failures == 0 ? 0 : 1;
  }
  if ((a.size() == 6 || a.size() == 7) && a[0] == "prepare") {
    return prepareStick(a[1], a[2], a[3], a[4], a[5], a.size() == 7 ? a[6] : "ejected");
  }
  if ((a.size() == 4 || (a.size() == 5 && a[4] == "exact")) && a[0] == "refused") {
    return refused(a[1], a[2], a[3], a.size() == 5);
  }
  if (a.size() == 2 && a[0] == "absent") return absent(a[1]);
  std::fprintf(stderr, "usage: wren-vm-driver list|prepare|refused|absent … (see the source)\n");
  return 2;
}
