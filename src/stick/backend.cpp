#include "stick/backend.h"

#include <atomic>

#ifdef _WIN32
#include "stick/windows/backend.h"
#else
#include "stick/linux/backend.h"
#endif

namespace stick {

namespace {
std::atomic<Backend*> injected{nullptr};
}  // namespace

Backend& platformBackend() {
#ifdef _WIN32
  static WindowsBackend b;
#else
  static LinuxBackend b;
#endif
  return b;
}

Backend& backend() {
  if (Backend* b = injected.load()) return *b;
  return platformBackend();
}

ScopedBackend::ScopedBackend(Backend& b) : previous_(injected.exchange(&b)) {}
ScopedBackend::~ScopedBackend() { injected.store(previous_); }

}  // namespace stick
