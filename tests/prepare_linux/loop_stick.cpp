/*
 * Attaches a test's image file to a loop device by running losetup, and undoes that again. Each
 * constructor registers the stick in a process-wide set, attaches the image and waits for its
 * partitions. An empty path_ means nothing is attached, and release(), node() and ours() return
 * early on it. The destructor and the signal handler both go through release(), which compares the
 * backing file in sysfs with image_ before it unmounts or detaches.
 */
#include "loop_stick.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "support/block_node.h"
#include "support/temp_dir.h"

namespace linuxprep_test {

namespace fs = std::filesystem;

int sh(const std::string& command) { return testing_support::shell(command); }

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string backingOf(const std::string& name) {
  return trimmed(testing_support::readFile("/sys/block/" + name + "/loop/backing_file"));
}

// The sticks alive, for the signal handler.
std::mutex liveMu;
std::set<LoopStick*> live;

void onSignal(int sig) {
  {
    std::lock_guard lock(liveMu);
    for (LoopStick* s : live) s->release();
  }
  // With the default action back, raising the signal again ends the process by that signal, so its
  // parent sees the true cause.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void track(LoopStick* s) {
  // The static's initializer runs once, so the handlers are in place before the first stick
  // attaches.
  static const bool installed = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) std::signal(sig, onSignal);
    return true;
  }();
  (void)installed;
  std::lock_guard lock(liveMu);
  live.insert(s);
}

void untrack(LoopStick* s) {
  std::lock_guard lock(liveMu);
  live.erase(s);
}

}  // namespace

// canonical() throws if the image does not exist, and gives the absolute, link-free path that
// ours() compares as text.
LoopStick::LoopStick(std::string image, bool readOnly) : image_(fs::canonical(image).string()) {
  track(this);
  if (auto dev = capture(fmt::format("losetup --find --show --partscan {} '{}' 2>/dev/null",
                                     readOnly ? "--read-only" : "", image_))) {
    path_ = *dev;
  }
  if (!path_.empty()) scan();
}

LoopStick::LoopStick(std::string image, const std::string& device) : image_(fs::canonical(image).string()) {
  track(this);
  if (sh(fmt::format("losetup --partscan '{}' '{}' 2>/dev/null", device, image_)) == 0) path_ = device;
  if (!path_.empty() && !ours()) path_.clear();  // raced with another attach
  if (!path_.empty()) scan();
}

LoopStick::~LoopStick() {
  // Released while still in the set, so a signal during the cleanup still finds the stick.
  release();
  untrack(this);
}

std::string LoopStick::name() const { return fs::path(path_).filename().string(); }
std::string LoopStick::part(int n) const { return fmt::format("{}p{}", path_, n); }
std::string LoopStick::devno(int n) const {
  return trimmed(testing_support::readFile(fmt::format("/sys/block/{0}/{0}p{1}/dev", name(), n)));
}

namespace {
fs::path nodeFolder() { return fs::temp_directory_path() / fmt::format("wren-loop-nodes-{}", ::getpid()); }
}  // namespace

std::string LoopStick::node(int n) const {
  if (path_.empty()) return {};
  std::error_code ec;
  fs::create_directories(nodeFolder(), ec);
  return testing_support::makeBlockNode(fmt::format("/sys/block/{0}/{0}p{1}/dev", name(), n),
                                        (nodeFolder() / fmt::format("{}p{}", name(), n)).string());
}

bool LoopStick::ours() const {
  if (path_.empty()) return false;
  std::string b = backingOf(name());
  // The kernel appends this 10-character suffix once the image is unlinked; the device is still
  // the test's own.
  if (b.ends_with(" (deleted)")) b.resize(b.size() - 10);
  return b == image_;
}

bool LoopStick::scan() const {
  // Up to ten looks 20 ms apart, about 200 ms, for partition 1 alone.
  for (int i = 0; i < 10; ++i) {
    if (fs::exists(part(1))) return true;
    ::usleep(20'000);
  }
  // Without udev the kernel may leave the table unread; ask it for the
  // partitions of our own device.
  sh(fmt::format("partx -a '{}' 2>/dev/null", path_));
  return fs::exists(part(1));
}

void LoopStick::release() {
  if (path_.empty()) return;
  if (ours()) {
    // Mounts of our partitions (the program's own under /run/wren-usb when
    // a test stopped half-way), innermost first.
    std::ifstream in("/proc/self/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string id, parent, devno, root, point, field;
      f >> id >> parent >> devno >> root >> point;
      // Skips the mount options and a varying number of optional fields: in "36 35 7:1 / /mnt rw
      // shared:1 - ext4 /dev/loop1p1 rw" it stops at "-", leaving ext4 and /dev/loop1p1 to read.
      while (f >> field && field != "-") {
      }
      std::string type, source;
      f >> type >> source;
      // The "p" and "-" after the name keep loop1 from matching loop10.
      if (source.starts_with(path_ + "p") || point.starts_with("/run/wren-usb/" + name() + "-")) points.push_back(point);
    }
    for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    // FUSE drivers let go of the device a moment after their unmount.
    for (int i = 0; i < 50; ++i) {
      // Retries for about 5 seconds, but stops once the device no longer has our image.
      if (sh(fmt::format("losetup -d '{}' 2>/dev/null", path_)) == 0 || !ours()) break;
      ::usleep(100'000);
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(nodeFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(name() + "p")) fs::remove(it->path(), ec);
  }
  fs::remove(nodeFolder(), ec);  // once no stick of the process has a node there
  // Cleared last because name() derives from it; a second release() then does nothing.
  path_.clear();
}

}  // namespace linuxprep_test
