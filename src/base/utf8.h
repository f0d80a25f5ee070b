// base/utf8.h: UTF-8 decoding and encoding with Go's rules, for every package that must
// treat text byte for byte as the Go side of the system does.
//
// A byte that does not start a valid sequence (a stray continuation byte, a truncated,
// overlong or surrogate form, a value above U+10FFFF) decodes as U+FFFD on its own; the
// bytes after it are read afresh.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed: 0 only for empty input

  // Whether the bytes were not valid UTF-8 (a U+FFFD written out in full is valid).
  bool Invalid() const { return rune == kRuneError && size == 1; }
};

// The first code point of `s`: (U+FFFD, 1) for an invalid sequence, (U+FFFD, 0) for empty
// input.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r`; a surrogate or a value above U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// `s` with each byte that is not valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

}  // namespace base
