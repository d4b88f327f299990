// The Linux backend: disks from /sys/block, labels and file systems from
// libblkid, mount points from /proc/self/mountinfo. No udev is needed.
//
// The disk number is the kernel's diskseq: it is new on every attach, so a
// stick swapped for another never keeps its number. Bus names are the
// Windows names the judgement uses ("USB", "SATA", "NVMe", "SD", and
// "File Backed Virtual" for loop devices with a backing file). The disk that
// holds /, /boot, /boot/efi, /efi, /usr or a swap area, followed through
// partitions, device-mapper and md members (slaves/) and loop devices'
// backing files, is never listed.
#pragma once

#include <string>

#include "stick/backend.h"

namespace stick {

// Where the backend looks; tests point these at a fake tree.
struct LinuxRoots {
  std::string sys = "/sys";    // holds block/ and devices/
  std::string dev = "/dev";    // device nodes probed by libblkid
  std::string proc = "/proc";  // holds self/mountinfo and swaps
};

class LinuxBackend : public Backend {
 public:
  LinuxBackend() = default;
  explicit LinuxBackend(LinuxRoots roots) : roots_(std::move(roots)) {}

  Result<std::vector<ListedDisk>> listDisks() override;
  Result<std::string> deviceID(const std::string& device) override;

 private:
  LinuxRoots roots_;
};

}  // namespace stick
