// policyrules/unicode_fold.h: case-insensitive comparison with Unicode simple case folding,
// byte for byte as the server side of the system compares texts.
//
// A byte that does not start a valid UTF-8 sequence decodes as U+FFFD on its own, so two
// different invalid bytes compare equal to each other and to U+FFFD itself.
#pragma once

#include <string_view>

#include "base/utf8.h"

namespace policyrules {

// Texts are decoded with the system's one UTF-8 decoder.
using base::AppendRune;
using base::DecodedRune;
using base::DecodeRune;
using base::kRuneError;

// The next code point after `r` in its simple case-fold orbit (wrapping to the smallest),
// or `r` itself when it folds to nothing else. SimpleFold('A') == 'a', SimpleFold('a') == 'A',
// SimpleFold('k') == U+212A (Kelvin sign), SimpleFold(U+212A) == 'K'.
char32_t SimpleFold(char32_t r);

// Whether `s` and `t`, read as UTF-8, are equal under simple case folding.
bool EqualFold(std::string_view s, std::string_view t);

}  // namespace policyrules
