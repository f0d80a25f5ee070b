// base/ascii.h: names matched without regard to the case of ASCII letters, as volume names,
// configuration keys and reply fields are matched, and the value of a hexadecimal digit. Other
// bytes (UTF-8 included) compare as they are; no locale is consulted.
#pragma once

#include <cstdint>
#include <optional>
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

// The value of the hexadecimal digit c (0-9, a-f, A-F), or nothing for any other byte.
inline std::optional<std::uint8_t> HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace base
