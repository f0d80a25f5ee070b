/*
 * Decodes a JSON reply that must be an object and reads its string members, with error texts
 * worded like Go's encoding/json. It also appends a string as a JSON literal in the way that
 * package escapes it. DecodeJsonObject comes first, and its result is then passed to
 * JsonStringMember. The members named by `record` and `key` appear only in the messages.
 */
#include "clients/jex/agents/gojson.h"

#include "base/gofmt.h"

namespace agents {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Holds the characters that can begin a JSON value. They are checked before parsing so that a bad
// first character gets its own message.
bool CanStartValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

// Quotes a byte for an error message. A single quote is written as '\'', a control or non-ASCII
// byte as a %q string, and any other byte inside single quotes.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
    return base::Sprintf("%q", std::string(1, c));
  return std::string("'") + c + "'";
}

std::string TypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

}  // namespace

// Whitespace is skipped first, so empty or all-blank input fails with "unexpected end". The parse
// does not throw; a bad parse fails and shows at most 64 bytes of the text.
base::Result<nlohmann::json> DecodeJsonObject(std::string_view text, std::string_view record) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return base::Fail("unexpected end of JSON input");
  if (!CanStartValue(text[i]))
    return base::Fail("invalid character " + QuoteChar(text[i]) + " looking for beginning of value");
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON in reply: " + std::string(text.substr(0, 64)));
  // A JSON null decodes to an empty object.
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal " + TypeName(j) + " into Go value of type " + std::string(record));
  return j;
}

base::Result<std::string> JsonStringMember(const nlohmann::json& object, std::string_view key,
                                           std::string_view record) {
  auto it = object.find(key);
  // A missing or null member yields an empty string, not an error.
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return base::Fail("json: cannot unmarshal " + TypeName(*it) + " into Go struct field " + std::string(record) +
                      "." + std::string(key) + " of type string");
  return it->get<std::string>();
}

}  // namespace agents

namespace agents {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: take it whole when it is valid UTF-8 (no overlong forms, no
    // surrogates, at most U+10FFFF), else one replacement character for the first byte.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // Lead bytes 0x80–0xC1 get n 0 and fail, which rules out two-byte overlong forms. A sequence
    // cut short by the end of s also fails.
    bool ok = n != 0 && c <= 0xF4 && i + n <= s.size();
    char32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace agents
