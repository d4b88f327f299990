/*
 * Turns the major:minor text of a sysfs file into a fresh block node.
 */
#include "support/block_node.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "support/temp_dir.h"

namespace testing_support {

std::string makeBlockNode(const std::string& sysDevFile, const std::string& node) {
  unsigned major = 0, minor = 0;
  // Runs before the unlink, so text without two numbers leaves an existing node alone.
  if (std::sscanf(readFile(sysDevFile).c_str(), "%u:%u", &major, &minor) != 2) return {};
  ::unlink(node.c_str());
  if (::mknod(node.c_str(), S_IFBLK | 0600, ::makedev(major, minor)) != 0) return {};
  return node;
}

}  // namespace testing_support
