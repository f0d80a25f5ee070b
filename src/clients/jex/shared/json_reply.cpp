/*
 * Turns a reply's text into a JSON object and reads string members from it, with error texts
 * worded as Go's decoder words them. DecodeStringMember first tries FlatStringMember, a byte scan
 * that answers only when the whole text is an object whose names and values are all plain strings.
 * Any other text goes to DecodeJsonObject and then JsonStringMember, so both routes end in the
 * same value or the same error. PlainString is the only place that decides whether a string is
 * simple enough for the scan.
 */
#include "clients/jex/shared/json_reply.h"

#include <optional>

#include "base/gofmt.h"

namespace shared {
namespace {

// Only JSON's four whitespace characters are skipped; any other byte ends the skip.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A value can only open as an object, array, string or number, or with the first letter of true,
// false or null. Any other first byte is rejected before the parser runs, so the error can name
// that byte.
bool CanStartValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

// A single quote is escaped inside the quotes. Control and non-ASCII bytes take base::Sprintf's %q
// form instead of being quoted raw.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
    return base::Sprintf("%q", std::string(1, c));
  return std::string("'") + c + "'";
}

// Both callers return before they reach a null, so the default case is hit only by the integer,
// unsigned and float kinds, which Go calls "number".
std::string TypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

// The plain text of a string that starts at text[at] (its opening quote): printable ASCII
// without a backslash, up to its closing quote, after which `at` is left. Nothing for any
// other string, which the full decoder reads.
std::optional<std::string_view> PlainString(std::string_view text, std::size_t& at) {
  // When `at` is not on a quote, nothing is returned and `at` is not moved.
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t begin = at + 1;
  for (std::size_t i = begin; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      at = i + 1;
      return text.substr(begin, i - begin);
    }
    // An escape, a raw control byte such as the tab in "a\tb", or a byte past '~' sends the whole
    // reply to the full decoder, which decodes it or rejects it.
    if (c == '\\' || c < 0x20 || c > 0x7e) return std::nullopt;
  }
  // A string with no closing quote also goes to the full decoder, which reports the invalid JSON.
  return std::nullopt;
}

// The member `key` of a flat object of plain strings: its last value (as the full decoder
// keeps the last of repeated members), "" when absent; nothing when `text` is any other JSON,
// or no JSON at all.
std::optional<std::string_view> FlatStringMember(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  auto skip = [&] {
    while (at < text.size() && IsSpace(text[at])) ++at;
  };
  // Skips whitespace, then consumes `c` only if it comes next.
  auto take = [&](char c) {
    skip();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  if (!take('{')) return std::nullopt;
  std::string_view found;
  skip();
  // "{}" or "{ }" leaves `found` empty, so the member reads as "".
  if (at < text.size() && text[at] == '}') {
    ++at;
  } else {
    for (;;) {
      skip();
      const auto name = PlainString(text, at);
      // A name that is not a plain string, or has no colon after it, hands the text to the full
      // decoder.
      if (!name || !take(':')) return std::nullopt;
      skip();
      // A value that is a number, null or object (as in {"n":4096,...}) also goes to the full
      // decoder, which settles what it means.
      const auto value = PlainString(text, at);
      if (!value) return std::nullopt;
      // The comparison is exact, as object.find is, so "ChunkID" does not match "chunkid". A
      // repeated name overwrites, so {"chunkid":"first","chunkid":"last"} gives "last".
      if (*name == key) found = *value;
      // After a trailing comma, the next name read finds '}' and fails, and the parser then
      // rejects the text.
      if (take(',')) continue;
      if (take('}')) break;
      return std::nullopt;
    }
  }
  skip();
  // Text left over after the object, such as " trailing" or a second '}', falls back to the parser
  // so that it reports the error.
  if (at != text.size()) return std::nullopt;
  return found;
}

}  // namespace

base::Result<std::string> DecodeStringMember(std::string_view text, std::string_view key, std::string_view record) {
  // The fast answer is used only when the scan has checked the whole text; otherwise the two steps
  // give the value or the error.
  if (const auto flat = FlatStringMember(text, key)) return std::string(*flat);
  auto j = DecodeJsonObject(text, record);
  if (!j) return base::Fail(j.error());
  return JsonStringMember(*j, key, record);
}

base::Result<nlohmann::json> DecodeJsonObject(std::string_view text, std::string_view record) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  // This is reached by empty or whitespace-only text.
  if (i == text.size()) return base::Fail("unexpected end of JSON input");
  if (!CanStartValue(text[i])) {
    std::string what = "invalid character " + QuoteChar(text[i]) + " looking for beginning of value";
    // Markup carries kMarkupReply and keeps the same text, so callers can tell it apart by code.
    if (text[i] == '<') return base::Fail(base::Error::WithCode(base::ErrorCode::kMarkupReply, std::move(what)));
    return base::Fail(std::move(what));
  }
  // With exceptions turned off, a failed parse returns a discarded value instead of throwing.
  // Trailing text after the value also counts as a failure.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  // The error quotes no more than the first 64 bytes of the reply.
  if (j.is_discarded()) return base::Fail("invalid JSON in reply: " + std::string(text.substr(0, 64)));
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal " + TypeName(j) + " into Go value of type " + std::string(record));
  return j;
}

base::Result<std::string> JsonStringMember(const nlohmann::json& object, std::string_view key,
                                           std::string_view record) {
  auto it = object.find(key);
  // A member that is absent and one set to null both read as "".
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return base::Fail("json: cannot unmarshal " + TypeName(*it) + " into Go struct field " + std::string(record) +
                      "." + std::string(key) + " of type string");
  return it->get<std::string>();
}

}  // namespace shared
