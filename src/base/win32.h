// Helpers shared by the Win32 leaves (files ending in _win32.cpp).
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The system's text for an error code, trimmed; messages of `module` (for
// example winhttp.dll) when it is given.
std::string winErrorText(DWORD code, HMODULE module = nullptr);

// "<op> <path>: <system text>", the shape of every file and device error.
Error winPathError(std::string_view op, const std::string& path, DWORD code);

std::wstring toWide(std::string_view utf8);

}  // namespace base
#endif
