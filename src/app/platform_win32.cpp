// What the controller asks of Windows itself.
#include <windows.h>

#include "app/app.h"

namespace app {

const char* osName() { return "windows"; }

namespace {

using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);

// Exists only on newer Windows, so it is looked up once at run time.
IsWow64Process2Fn isWow64Process2() {
  static const IsWow64Process2Fn fn = [] {
    HMODULE k = GetModuleHandleW(L"kernel32.dll");
    if (!k) return IsWow64Process2Fn{};
    return reinterpret_cast<IsWow64Process2Fn>(reinterpret_cast<void*>(GetProcAddress(k, "IsWow64Process2")));
  }();
  return fn;
}

}  // namespace

bool HostIsARM() {
  auto fn = isWow64Process2();
  if (!fn) return false;
  USHORT process = 0, native = 0;
  if (!fn(GetCurrentProcess(), &process, &native)) return false;
  return native == 0xAA64;  // IMAGE_FILE_MACHINE_ARM64
}

// The manifest asks for administrator rights: the program always runs elevated.
std::optional<std::string> prepareProblem() { return std::nullopt; }

}  // namespace app
