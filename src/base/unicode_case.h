// Unicode case mappings, generated at build time from the Unicode Character
// Database (cmake/unicode_case.py over Debian's unicode-data).
#pragma once

namespace base {

// The simple uppercase mapping of a UTF-16 code unit: every letter of the
// Basic Multilingual Plane that has one (full-width Latin, Armenian,
// Georgian, ...) maps to its single uppercase letter; anything else,
// surrogates included, is returned unchanged. One unit never becomes
// several (ß stays ß).
char16_t simpleUppercase(char16_t c);

// The simple case folding of a code point (CaseFolding.txt, statuses C and
// S); a code point without one is returned unchanged.
char32_t simpleCaseFold(char32_t c);

}  // namespace base
