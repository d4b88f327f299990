// What the controller asks of Linux itself.
#include <sys/utsname.h>

#include <cstring>

#include "app/app.h"

namespace app {

const char* osName() { return "linux"; }

bool HostIsARM() {
  utsname u{};
  if (uname(&u) != 0) return false;
  return std::strcmp(u.machine, "aarch64") == 0 || std::strcmp(u.machine, "arm64") == 0;
}

// The drive list needs no privilege: as root the program prepares the
// stick itself, as the user it asks udisks2 (which says, when it is
// missing, what preparing needs).
std::optional<std::string> driveAccessProblem() { return std::nullopt; }

}  // namespace app
