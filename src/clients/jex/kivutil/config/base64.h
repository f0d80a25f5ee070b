// config/base64.h: padded base64 in the standard and the URL-safe alphabets.
//
// Decoding is strict, as the server's and the configuration's texts are written: padding is
// required, and the first byte outside the alphabet fails with
// "illegal base64 data at input byte N" (line feeds and carriage returns are skipped).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace util {

enum class Base64Alphabet { kStd, kUrl };

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet);
base::Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet);

}  // namespace util
