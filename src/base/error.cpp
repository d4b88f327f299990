#include "base/error.h"

#include <cstring>

namespace base {

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->inner()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error wrap(std::string_view phrase, Error inner) {
  std::string text;
  text.reserve(phrase.size() + 2 + inner.text().size());
  text.append(phrase).append(": ").append(inner.text());
  return Error(std::move(text), std::move(inner));
}

std::string errnoText(int err) {
  char buf[256];
#if defined(_WIN32)
  strerror_s(buf, sizeof buf, err);
  return buf;
#else
  // GNU strerror_r may return a static string instead of filling buf.
  return ::strerror_r(err, buf, sizeof buf);
#endif
}

}  // namespace base
