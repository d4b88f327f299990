// The program's standard streams.
#pragma once

namespace base {

// Standard error takes bytes as they are: a line ends in a line feed on
// every system (the C runtime of Windows would write CR LF).
void binaryStderr();

}  // namespace base
