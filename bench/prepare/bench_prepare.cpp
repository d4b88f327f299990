// The whole "fresh" preparation of a stick on Linux, against the same work
// done with the standard tools, both on loop devices in the same run:
//  ours:     partition (libfdisk, mkfs, mount), CopyTo of the image, flush,
//            VerifyCopy (read back past the cache), boot code, finish
//            (write out, unmount, detach);
//  baseline: sfdisk + partx, mkfs.fat + mkfs.exfat, mount (the FUSE
//            drivers where the kernel has none), cp -r of the image's
//            extracted tree, sync, drop caches, sha256sum of every file,
//            unmount, losetup -d.
// The image is the test installer padded with one random file. Target:
// ours at most 1.1x the baseline's time, peak RSS at most 30 MB (this
// process; the FUSE drivers are separate processes in both runs).
// Needs root and loop devices. Run by hand:
//   bench_prepare [--pad-mib N] [--dir DIR]   (defaults 2048, /var/tmp)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "stick/backend.h"
#include "stick/bootcode.h"
#include "stick/drives.h"
#include "stick/iso.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  if (rc != 0) {
    fmt::print(stderr, "command failed ({}): {}\n", rc, cmd);
    std::exit(1);
  }
}

std::string capture(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (!p || ::pclose(p) != 0) {
    fmt::print(stderr, "command failed: {}\n", cmd);
    std::exit(1);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void dropCaches() { run("sync; echo 3 > /proc/sys/vm/drop_caches"); }

template <class T>
T must(stick::Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().text());
    std::exit(1);
  }
  return std::move(*r);
}

void must(stick::Result<void> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().text());
    std::exit(1);
  }
}

std::string attach(const std::string& image) {
  const std::string dev = capture(fmt::format("losetup --find --show --partscan '{}'", image));
  return dev;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t padMiB = 2048;
  std::string base = "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--pad-mib") padMiB = std::stoll(argv[i + 1]);
    if (a == "--dir") base = argv[i + 1];
  }
  if (::geteuid() != 0) {
    fmt::print(stderr, "bench_prepare needs root (loop devices, mounts)\n");
    return 1;
  }
  std::string work = base + "/wren-bench-prepare-XXXXXX";
  if (!::mkdtemp(work.data())) return 1;
  const std::string tree = work + "/tree";
  const std::string iso = work + "/padded.iso";
  const std::string imgA = work + "/ours.img", imgB = work + "/baseline.img";

  // The padded installer image and its tree (the baseline copies the tree).
  run(fmt::format("bash '{}/make_installer_iso.sh' '{}/installer.iso'", WREN_FIXTURES_DIR, work));
  run(fmt::format("xorriso -osirrox on -indev '{0}/installer.iso' -extract / '{1}' >/dev/null 2>&1 && chmod -R u+w '{1}'",
                  work, tree));
  run(fmt::format("head -c {} /dev/urandom > '{}/live/padding.bin'", padMiB << 20, tree));
  run(fmt::format("xorriso -as mkisofs -quiet -R -J -V WREN_LOCAL -o '{}' '{}'", iso, tree));
  run(fmt::format("truncate -s 16G '{}' '{}'", imgA, imgB));

  const auto ctx = base::Context::background();
  ::setenv("WREN_USB_ALLOW_VHD", "1", 1);

  // Ours.
  const std::string devA = attach(imgA);
  stick::Drive drive;
  for (const auto& d : must(stick::ListDrives(true), "listing")) {
    if (d.Device == devA) drive = d;
  }
  if (drive.Device.empty()) {
    fmt::print(stderr, "{} is not listed\n", devA);
    return 1;
  }
  dropCaches();
  auto t = Clock::now();
  stick::Backend& be = stick::platformBackend();
  const stick::Logf logf;
  auto image = must(stick::OpenISO(iso), "opening the image");
  const auto blob = must(image.ReadFile(stick::kBIOSBootPath, stick::kMaxBootCodeBytes), "reading the boot code");
  const auto m = must(be.partition(ctx, logf, drive), "partition");
  const auto sums = must(image.CopyTo(ctx, m.Boot, {}), "copy");
  must(be.flush(ctx, m), "flush");
  must(stick::VerifyCopy(ctx, m.Boot, image.Files, sums, image.Total, {}), "verify");
  must(stick::writeBootCode(ctx, {}, blob, drive), "boot code");
  must(be.finish(ctx, logf, drive, m), "finish");
  const double ours = seconds(t);
  (void)image.Close();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double rssMB = double(ru.ru_maxrss) * 1024 / 1e6;

  // The baseline.
  const std::string devB = attach(imgB);
  const std::string m1 = work + "/m1", m2 = work + "/m2";
  fs::create_directories(m1);
  fs::create_directories(m2);
  dropCaches();
  t = Clock::now();
  run(fmt::format(R"(set -e
printf 'label: dos\n1M,4096M,c,*\n,,7\n' | sfdisk -q '{0}' 2>/dev/null
partx -u '{0}' 2>/dev/null || partx -a '{0}'
mkfs.fat -F 32 -n WRENBOOT '{0}p1' >/dev/null
mkfs.exfat -L WREN '{0}p2' >/dev/null
mount -t vfat '{0}p1' '{1}' 2>/dev/null || fusefat -o rw+,big_writes '{0}p1' '{1}' >/dev/null
mount -t exfat '{0}p2' '{2}' 2>/dev/null || mount.exfat-fuse '{0}p2' '{2}' >/dev/null 2>&1
cp -r '{3}/.' '{1}/'
sync
echo 3 > /proc/sys/vm/drop_caches
(cd '{1}' && find . -type f -print0 | xargs -0 sha256sum >/dev/null)
umount '{1}' '{2}'
while fuser -s '{0}p1' '{0}p2' 2>/dev/null; do sleep 0.05; done
losetup -d '{0}')",
                  devB, m1, m2, tree));
  const double baseline = seconds(t);

  fmt::print("fresh preparation of the test installer + {} MiB onto a 16 GiB loop device\n", padMiB);
  fmt::print("  ours      {:8.2f} s   (partition, copy, flush, verify, boot code, finish)\n", ours);
  fmt::print("  baseline  {:8.2f} s   (sfdisk, mkfs, mount, cp -r, sync, drop caches, sha256sum, umount, detach)\n",
             baseline);
  fmt::print("  ratio     {:8.2f}x  (target <= 1.10)\n", ours / baseline);
  fmt::print("  peak RSS  {:8.1f} MB  (target <= 30)\n", rssMB);

  run(fmt::format("rm -rf '{}'", work));
  return 0;
}
