// What the controller asks of Linux itself.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include "app/app.h"

namespace app {

const char* osName() { return "linux"; }

bool HostIsARM() {
  utsname u{};
  if (uname(&u) != 0) return false;
  return std::strcmp(u.machine, "aarch64") == 0 || std::strcmp(u.machine, "arm64") == 0;
}

// Disks are opened, partitioned and mounted as root, the way the Windows
// program always runs elevated; the desktop entry starts it through pkexec.
std::optional<std::string> driveAccessProblem() {
  if (geteuid() == 0) return std::nullopt;
  return "the drive list needs administrator rights: close Wren USB and start it again from the "
         "applications menu, which asks for your password";
}

}  // namespace app
