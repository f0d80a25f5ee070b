#include "clients/jex/shared/json_reply.h"

#include "base/gofmt.h"

namespace shared {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool CanStartValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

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

base::Result<nlohmann::json> DecodeJsonObject(std::string_view text, std::string_view record) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return base::Fail("unexpected end of JSON input");
  if (!CanStartValue(text[i])) {
    std::string what = "invalid character " + QuoteChar(text[i]) + " looking for beginning of value";
    if (text[i] == '<') return base::Fail(base::Error::WithCode(base::ErrorCode::kMarkupReply, std::move(what)));
    return base::Fail(std::move(what));
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON in reply: " + std::string(text.substr(0, 64)));
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal " + TypeName(j) + " into Go value of type " + std::string(record));
  return j;
}

base::Result<std::string> JsonStringMember(const nlohmann::json& object, std::string_view key,
                                           std::string_view record) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return base::Fail("json: cannot unmarshal " + TypeName(*it) + " into Go struct field " + std::string(record) +
                      "." + std::string(key) + " of type string");
  return it->get<std::string>();
}

}  // namespace shared
