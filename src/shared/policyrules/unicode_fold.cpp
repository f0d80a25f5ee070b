/*
 * Unicode simple case folding over a pair table included at build time. The static_assert checks
 * at compile time that the table is sorted by code point. SimpleFold finds a code point by binary
 * search, and EqualFold compares two UTF-8 texts code point by code point through it.
 */
#include "shared/policyrules/unicode_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

namespace policyrules {
namespace {

struct FoldPair {
  std::uint32_t rune, next;
};

constexpr FoldPair kFoldTable[] = {
#include "shared/policyrules/fold_table.inc"
};

constexpr bool SortedByRune() {
  for (std::size_t i = 1; i < std::size(kFoldTable); ++i) {
    if (kFoldTable[i - 1].rune >= kFoldTable[i].rune) return false;
  }
  return true;
}
static_assert(SortedByRune(), "SimpleFold looks code points up by binary search");

}  // namespace

char32_t SimpleFold(char32_t r) {
  const auto* end = std::end(kFoldTable);
  const auto* it = std::lower_bound(std::begin(kFoldTable), end, r,
                                    [](const FoldPair& p, char32_t v) { return p.rune < v; });
  return it != end && it->rune == r ? it->next : r;
}

bool EqualFold(std::string_view s, std::string_view t) {
  while (!s.empty() && !t.empty()) {
    char32_t sr, tr;
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      sr = static_cast<unsigned char>(s[0]);
      s.remove_prefix(1);
    } else {
      const DecodedRune d = DecodeRune(s);
      sr = d.rune;
      s.remove_prefix(d.size);
    }
    if (static_cast<unsigned char>(t[0]) < 0x80) {
      tr = static_cast<unsigned char>(t[0]);
      t.remove_prefix(1);
    } else {
      const DecodedRune d = DecodeRune(t);
      tr = d.rune;
      t.remove_prefix(d.size);
    }
    if (sr == tr) continue;
    // After the swap, sr is the smaller code point, so the orbit walk below runs upwards from it.
    // Orbits wrap from their largest member to their smallest, so the walk stops on reaching or
    // passing tr, or on coming back to sr. Example: for 'k' and U+212A, SimpleFold('k') is U+212A,
    // so the two are equal.
    if (tr < sr) std::swap(sr, tr);
    if (tr < 0x80) {
      // Both ASCII: only an upper-case letter and its lower-case form are equal.
      if (sr >= 'A' && sr <= 'Z' && tr == sr + ('a' - 'A')) continue;
      return false;
    }
    // Walk the orbit of the smaller code point upwards until it reaches or passes the larger.
    char32_t r = SimpleFold(sr);
    while (r != sr && r < tr) r = SimpleFold(r);
    if (r == tr) continue;
    return false;
  }
  // Texts that agree up to the point where one runs out are still unequal unless both end
  // together.
  return s.empty() && t.empty();
}

}  // namespace policyrules
