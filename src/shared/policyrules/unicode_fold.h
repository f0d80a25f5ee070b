// policyrules/unicode_fold.h: UTF-8 decoding and case-insensitive comparison with Unicode
// simple case folding, byte for byte as the server side of the system compares texts.
//
// A byte that does not start a valid UTF-8 sequence decodes as U+FFFD on its own, so two
// different invalid bytes compare equal to each other and to U+FFFD itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace policyrules {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed: 0 only for empty input
};

// The first code point of `s`: (U+FFFD, 1) for an invalid or truncated sequence, an
// overlong form, a surrogate or a value above U+10FFFF; (U+FFFD, 0) for empty input.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r` (U+FFFD for a surrogate or a value above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// The next code point after `r` in its simple case-fold orbit (wrapping to the smallest),
// or `r` itself when it folds to nothing else. SimpleFold('A') == 'a', SimpleFold('a') == 'A',
// SimpleFold('k') == U+212A (Kelvin sign), SimpleFold(U+212A) == 'K'.
char32_t SimpleFold(char32_t r);

// Whether `s` and `t`, read as UTF-8, are equal under simple case folding.
bool EqualFold(std::string_view s, std::string_view t);

}  // namespace policyrules
