// The environment on Windows. Its narrow form is in the ANSI code page; a
// user name such as "José" must come through as Unicode.
#include <cstdlib>

#include "base/text.h"

namespace base {

std::optional<std::string> getEnv(const char* name) {
  const auto wname = utf8ToUtf16(name);
  const wchar_t* v = _wgetenv(std::wstring(wname.begin(), wname.end()).c_str());
  if (v == nullptr) return std::nullopt;
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(v)));
}

}  // namespace base
