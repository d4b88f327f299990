#include "base/console.h"

namespace base {

// POSIX streams never translate line ends.
void binaryStderr() {}

}  // namespace base
