// The environment on POSIX: bytes, read as UTF-8.
#include <cstdlib>

#include "base/text.h"

namespace base {

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace base
