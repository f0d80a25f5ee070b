// policyrules/json_encode.h: JSON strings written the way the server side of the system
// writes them, so that a policy sent back reads byte for byte as the server would send it.
//
// Quotes, backslashes, "\n", "\r" and "\t" get their short escapes; other bytes below 0x20,
// "<", ">", "&", U+2028 and U+2029 are written as \u00XX / \u2028 / \u2029; each byte that
// is not valid UTF-8 becomes \ufffd; everything else is copied.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace policyrules {

void AppendJsonString(std::string& out, std::string_view s);

// `s` with each byte that is not valid UTF-8 replaced by U+FFFD: what a text becomes after
// a trip through JSON.
using base::ValidUtf8;

}  // namespace policyrules
