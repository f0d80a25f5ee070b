// base/ascii.h: names matched without regard to the case of ASCII letters, as volume names,
// configuration keys and reply fields are matched. Other bytes (UTF-8 included) compare as
// they are; no locale is consulted.
#pragma once

#include <string_view>

namespace base {

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a and b are the same bytes once their ASCII letters are lowered.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace base
