// What the controller asks of Linux itself.
#include <sys/utsname.h>

#include <cstring>

#include <unistd.h>

#include "app/app.h"
#include "stick/linux/udisks.h"

namespace app {

const char* osName() { return "linux"; }

bool HostIsARM() {
  utsname u{};
  if (uname(&u) != 0) return false;
  return std::strcmp(u.machine, "aarch64") == 0 || std::strcmp(u.machine, "arm64") == 0;
}

// The drive list needs no privilege: as root the program prepares the
// stick itself, as the user it asks udisks2, which must be there.
std::optional<std::string> prepareProblem() { return stick::udisks::preparingNeeds(::geteuid() == 0); }

}  // namespace app
