/*
 * Wraps errors into chains searchable by kind.
 */
#include "base/error.h"

#include <system_error>

namespace base {

bool Error::is(ErrorKind kind) const {
  // Wrappers are Plain, so the cause's kind lies deeper.
  for (const Error* e = this; e != nullptr; e = e->inner()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error wrap(std::string_view phrase, Error inner) {
  std::string text;
  text.reserve(phrase.size() + 2 + inner.text().size());
  // Copied before the return moves inner away.
  text.append(phrase).append(": ").append(inner.text());
  return Error(std::move(text), std::move(inner));
}

// Takes errno values, not GetLastError codes.
std::string errnoText(int err) { return std::generic_category().message(err); }

}  // namespace base
