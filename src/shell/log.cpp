/*
 * Prefixes a message, writes it to standard error and flushes.
 */
#include "shell/log.h"

#include <cstdio>

namespace shell {

void logError(const std::string& text) {
  std::fprintf(stderr, "wren-usb: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace shell
