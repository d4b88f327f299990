#include "base/system_dll_win32.h"

namespace base {

void restrictDllSearch() {
  // Present since Windows 8 (and Windows 7 with KB2533623), so looked up
  // rather than imported; kernel32 is a KnownDLL.
  using Fn = BOOL(WINAPI*)(DWORD);
  auto set = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (set) {
    set(LOAD_LIBRARY_SEARCH_SYSTEM32);
  } else {
    SetDllDirectoryW(L"");  // without it, at least the current folder leaves the search
  }
}

HMODULE systemDll(const wchar_t* name) {
  // A repeated load only counts up the module's references: nothing to
  // cache, and the module is never freed.
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void* systemProc(const wchar_t* dll, const char* name) {
  HMODULE m = systemDll(dll);
  return m ? reinterpret_cast<void*>(GetProcAddress(m, name)) : nullptr;
}

}  // namespace base
