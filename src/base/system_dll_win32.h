// Windows's own DLLs, loaded from the system folder only.
//
// The program runs elevated and is usually started from a folder that the
// user's unelevated processes can write (Downloads). Windows looks for a
// DLL that is not one of its KnownDLLs in the program's folder first, so
// the executable imports only KnownDLLs (and comctl32, which the manifest
// binds to the side-by-side assembly); every other DLL of the system is
// loaded here, at run time, by its System32 path.
#pragma once

#include <windows.h>

namespace base {

// Makes System32 the only folder searched for DLLs loaded by name, by this
// program and by the system's DLLs inside it. The entry calls it first, in
// both modes.
void restrictDllSearch();

// The system DLL `name` ("winhttp.dll"), loaded from System32 only and kept
// for the life of the process; null when it cannot be loaded.
HMODULE systemDll(const wchar_t* name);

// A function of the system DLL `dll`, or null when the DLL or the function
// is missing.
void* systemProc(const wchar_t* dll, const char* name);

template <class Fn>
Fn systemFunction(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Fn>(systemProc(dll, name));
}

}  // namespace base
