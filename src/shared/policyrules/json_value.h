// policyrules/json_value.h: a JSON reader that accepts exactly what the server side of the
// system accepts, with its error texts.
//
// The text must be one JSON value with optional blanks around it (space, tab, CR, LF; no
// byte-order mark) nested at most 10000 deep. Strings may hold any bytes of 0x20 and above;
// each byte that is not valid UTF-8, and each \u escape of an unpaired surrogate, becomes
// U+FFFD. Errors read "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", "invalid character ' ' in numeric literal" and so on.
//
// Only the top of the tree is kept: values nested deeper than `keep_depth` are checked and
// then dropped, leaving their kind (the root is at depth 0). Members keep their document
// order, duplicates included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace policyrules {

struct JsonMember;

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  std::string text;                 // kString: the decoded text
  std::vector<JsonValue> items;     // kArray, when kept
  std::vector<JsonMember> members;  // kObject, when kept
  std::size_t begin = 0, end = 0;   // the value's bytes in the source text
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(JsonValue::Kind kind);

base::Result<JsonValue> ParseJson(std::string_view text, std::size_t keep_depth);

}  // namespace policyrules
