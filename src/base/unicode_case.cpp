/*
 * Converts ASCII by arithmetic and everything else by binary search in generated tables; a
 * character without an entry comes back unchanged.
 */
#include "base/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace base {
namespace {

struct Pair16 {
  char16_t from, to;
};
struct Pair32 {
  char32_t from, to;
};

#include "unicode_case_tables.inc"

template <class Pair, std::size_t N, class Char>
Char lookup(const Pair (&table)[N], Char c) {
  // The search needs the table sorted by ascending from; it stops at the first entry not below c,
  // so equality is checked separately.
  const auto it = std::lower_bound(std::begin(table), std::end(table), c,
                                   [](const Pair& p, Char key) { return p.from < key; });
  return it != std::end(table) && it->from == c ? it->to : c;
}

}  // namespace

char16_t simpleUppercase(char16_t c) {
  if (c < 0x80) return c >= u'a' && c <= u'z' ? char16_t(c - 0x20) : c;
  return lookup(kUppercase, c);
}

char32_t simpleCaseFold(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? char32_t(c + 0x20) : c;
  return lookup(kFolding, c);
}

}  // namespace base
