/*
 * Picks the backend that callers of backend() reach: an injected one if set, else the platform's
 * own, built on first use and kept until the program exits. The base class bodies let a backend
 * override only what it supports. The log formatter here is separate from that choice.
 */
#include "stick/backend.h"

#include <atomic>

#include "base/text.h"
#include "stick/bootcode.h"

#ifdef _WIN32
#include "stick/windows/backend.h"
#else
#include <unistd.h>

#include "stick/linux/backend.h"
#include "stick/linux/udisks_backend.h"
#endif

namespace stick {

namespace {
std::atomic<Backend*> injected{nullptr};
}  // namespace

Backend& platformBackend() {
#ifdef _WIN32
  static WindowsBackend b;
  return b;
#else
  // Started as root the program does the privileged steps itself; started
  // as the logged-in user it asks the system's disk service for them.
  if (::geteuid() == 0) {
    static LinuxBackend b;
    return b;
  }
  static UdisksBackend u;
  return u;
#endif
}

Backend& backend() {
  if (Backend* b = injected.load()) return *b;
  return platformBackend();
}

// The exchange remembers the backend that was in place, so nested scopes must end in reverse
// order, or a stale pointer is put back.
ScopedBackend::ScopedBackend(Backend& b) : previous_(injected.exchange(&b)) {}
ScopedBackend::~ScopedBackend() { injected.store(previous_); }

namespace {
Error unsupported() { return Error("this system cannot prepare a stick"); }
}  // namespace

Result<mounts> Backend::partition(const Ctx&, const Logf&, const Drive&) { return base::fail(unsupported()); }
Result<mounts> Backend::locate(const Ctx&, const Logf&, const Drive&) { return base::fail(unsupported()); }
Result<void> Backend::flush(const Ctx&, const mounts&) { return base::fail(unsupported()); }
Result<void> Backend::finish(const Ctx&, const Logf&, const Drive&, const mounts&) { return base::fail(unsupported()); }
void Backend::letGo(const Ctx&) {}
Result<void> Backend::writeBootCode(const Ctx& ctx, const LogFn& log, std::span<const std::uint8_t> blob,
                                    const Drive& drive) {
  return stick::writeBootCode(ctx, log, blob, drive);
}
// From here the defaults succeed or do nothing, so a backend without these checks does not block a
// preparation.
bool Backend::removed(const Drive&) { return false; }
Result<void> Backend::checkLargestFile(const std::string&, std::int64_t) { return base::ok(); }

// Only 'q' changes the output; other verbs insert the text as it is. "%s of %d" with the single
// value "a" gives "a of %!d(MISSING)", and surplus values are ignored.
std::string Logf::formatLine(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A percent sign at the very end has no verb after it and is kept as text.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = *next++;
    out += verb == 'q' ? base::quote(a.text) : a.text;
  }
  return out;
}

}  // namespace stick
