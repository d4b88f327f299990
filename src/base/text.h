// Small text helpers shared by every subject.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The double-quoted, backslash-escaped form of a text (the "%q" of our
// message formats): printable ASCII as is, \" \\ \a \b \f \n \r \t \v,
// other bytes below 0x20 and 0x7f as \xHH; valid UTF-8 beyond ASCII is kept
// when printable; invalid UTF-8 bytes become \xHH.
std::string quote(std::string_view s);
// A path between double quotes as Windows writes it: like quote, but
// backslashes stay single (a Windows path holds no double quote or control
// character, so only a malformed one is escaped).
std::string quotePath(std::string_view path);

// White space as the C locale knows it: space, \t, \n, \v, \f, \r.
std::string_view trimSpace(std::string_view s);

std::vector<std::string_view> split(std::string_view s, char sep);

std::string toLowerAscii(std::string_view s);

// The environment variable's value, or nothing when it is unset.
std::optional<std::string> getEnv(const char* name);

// UTF-8 to UTF-16 code units. Each byte that does not start a valid UTF-8
// sequence counts as U+FFFD; code points above U+FFFF become surrogate pairs.
std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);

// Standard Base64 (RFC 4648, "+" and "/", "=" padding, no line breaks).
std::string base64Encode(std::string_view bytes);

// Lower-case hexadecimal of the bytes.
std::string hexLower(const unsigned char* data, std::size_t n);

}  // namespace base
