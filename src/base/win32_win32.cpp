/*
 * Turns Win32 error codes into readable errors and UTF-8 into wide strings, relying on wchar_t
 * being 16 bits wide on Windows.
 */
#include "base/win32.h"

#include "base/text.h"

namespace base {

std::string winErrorText(DWORD code, HMODULE module) {
  wchar_t* msg = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  // With ALLOCATE_BUFFER the system stores the address of its own buffer in msg, hence the cast;
  // that buffer must go back through LocalFree, after the text has been converted.
  const DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
  std::string text = n > 0 ? utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(msg), n))
                           : "error " + std::to_string(code);
  if (msg != nullptr) LocalFree(msg);
  return std::string(trimSpace(text));
}

Error winPathError(std::string_view op, const std::string& path, DWORD code) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(winErrorText(code));
  return Error(std::move(text));
}

std::wstring toWide(std::string_view utf8) {
  const auto u = utf8ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

}  // namespace base
