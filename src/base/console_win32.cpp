/*
 * Puts stderr's descriptor into binary mode, which stops the runtime's newline translation.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "base/console.h"

namespace base {

void binaryStderr() { _setmode(_fileno(stderr), _O_BINARY); }

}  // namespace base
