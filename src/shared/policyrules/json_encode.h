// policyrules/json_encode.h: JSON strings written the way the server side of the system
// writes them, so that a policy sent back reads byte for byte as the server would send it.
// Both are the system's one Go-compatible form (base/gojson.h, base/utf8.h).
#pragma once

#include "base/gojson.h"
#include "base/utf8.h"

namespace policyrules {

using base::AppendJsonString;

// `s` with each byte that is not valid UTF-8 replaced by U+FFFD: what a text becomes after
// a trip through JSON.
using base::ValidUtf8;

}  // namespace policyrules
