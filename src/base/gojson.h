// base/gojson.h: JSON strings written byte for byte as Go's encoding/json writes them, so
// that request bodies and stored records read exactly as the Go side of the system would
// write them.
//
// Quotes, backslashes, "\n", "\r" and "\t" get their short escapes; other bytes below 0x20,
// "<", ">", "&", U+2028 and U+2029 are written as \u00XX / \u2028 / \u2029; each byte that
// is not valid UTF-8 becomes \ufffd; everything else is copied.
//
//   std::string body = "{\"fdn\":";
//   base::AppendJsonString(body, fdn);
//   body += '}';
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// Appends `bytes` as Go writes a []byte: its standard base64 text, padded, quoted.
void AppendJsonBase64(std::string& out, std::string_view bytes);

}  // namespace base
