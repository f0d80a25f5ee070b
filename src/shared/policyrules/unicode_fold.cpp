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

bool IsContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kInvalid{kRuneError, 1};
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (s.size() < 2 || !IsContinuation(at(1))) return kInvalid;
    return {char32_t(b0 & 0x1F) << 6 | (at(1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (s.size() < 2 || !IsContinuation(at(1), lo, hi)) return kInvalid;
    if (s.size() < 3 || !IsContinuation(at(2))) return kInvalid;
    return {char32_t(b0 & 0x0F) << 12 | char32_t(at(1) & 0x3F) << 6 | (at(2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // The second byte's range excludes overlong forms (F0) and values above U+10FFFF (F4).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 2 || !IsContinuation(at(1), lo, hi)) return kInvalid;
    if (s.size() < 3 || !IsContinuation(at(2))) return kInvalid;
    if (s.size() < 4 || !IsContinuation(at(3))) return kInvalid;
    return {char32_t(b0 & 0x07) << 18 | char32_t(at(1) & 0x3F) << 12 | char32_t(at(2) & 0x3F) << 6 |
                (at(3) & 0x3F),
            4};
  }
  return kInvalid;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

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
  return s.empty() && t.empty();
}

}  // namespace policyrules
