/*
 * A table-driven JSON codec for the agent record: each part's fields sit in a constant table of
 * key, name and pointer to member. Decoding, encoding and FieldTexts all walk those tables,
 * visiting the variant to pick the handler for an int64, a text or a TextList. Decoding parses
 * with nlohmann ordered_json, which keeps keys in document order, finds each key's field and
 * dispatches to a typed decoder that builds Go-style error texts. It works on a copy of the record
 * and commits the copy only when every part has decoded, which is how a failed decode leaves the
 * record alone. Encoding writes every field in table order.
 */
#include "clients/discovery/agt_kiv_info.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/gojson.h"

namespace discovery {
namespace {

using Json = nlohmann::ordered_json;

// One field of a part: its JSON key, its Go name and where it lives.
template <class Part>
struct Field {
  // The JSON key, matched on decode, written on encode and used in error paths.
  const char* key;
  const char* name;
  // The member's type picks the decoder, the encoder and the text format.
  std::variant<std::int64_t Part::*, std::string Part::*, TextList Part::*> member;
};

// Table order is the order of keys in the encoded form and the order of FieldTexts.
constexpr std::array<Field<AgtGlobalInfo>, 3> kAgiFields{{
    {"version", "Version", &AgtGlobalInfo::Version},
    {"fdn", "Fdn", &AgtGlobalInfo::Fdn},
    {"useinsecure", "AllowDataInSecure", &AgtGlobalInfo::AllowDataInSecure},
}};

// Keys are written exactly as listed, so "Throttlefilelimit" and "IsOfflineModeActive" keep their
// capitals in the encoded form. Matching on decode still ignores case.
constexpr std::array<Field<AgtSpecInfo>, 14> kAsiFields{{
    {"version", "Version", &AgtSpecInfo::Version},
    {"fdn", "Fdn", &AgtSpecInfo::Fdn},
    {"id", "Id", &AgtSpecInfo::Id},
    {"gatewayservers", "GatewayServers", &AgtSpecInfo::GatewayServers},
    {"dataservers", "DataServers", &AgtSpecInfo::DataServers},
    {"agentisenabled", "AgentsIsEnabled", &AgtSpecInfo::AgentsIsEnabled},
    {"agtport", "AgtPort", &AgtSpecInfo::AgtPort},
    {"rcagtport", "RcAgtPort", &AgtSpecInfo::RcAgtPort},
    {"scanport", "ScanPort", &AgtSpecInfo::ScanPort},
    {"throttleenabled", "Throttleenabled", &AgtSpecInfo::Throttleenabled},
    {"throttleduration", "Throttleduration", &AgtSpecInfo::Throttleduration},
    {"Throttlefilelimit", "Throttlefilelimit", &AgtSpecInfo::Throttlefilelimit},
    {"IsOfflineModeActive", "IsOfflineModeActive", &AgtSpecInfo::IsOfflineModeActive},
    {"loglvl", "LogLvl", &AgtSpecInfo::LogLvl},
}};

// The field a key fills: the exact match, else the first that matches without case.
template <class Part, std::size_t N>
const Field<Part>* FindField(const std::array<Field<Part>, N>& fields, std::string_view key) {
  // In these tables no two keys fold to the same text. So "VERSION" falls through to the second
  // pass and finds "version".
  for (const auto& f : fields) {
    if (key == f.key) return &f;
  }
  for (const auto& f : fields) {
    if (base::EqualFoldAscii(key, f.key)) return &f;
  }
  return nullptr;
}

// The JSON kind of a value as the decoder's error texts name it.
std::string KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "null";
  }
}

base::Error TypeError(const std::string& value, std::string_view strct, std::string_view path, std::string_view type) {
  return base::Error::New(base::Sprintf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", value, strct,
                                        path, type));
}

base::Error DecodeInt(const Json& v, std::int64_t& out, std::string_view strct, std::string_view path) {
  // nlohmann reports unsigned numbers as integers too, hence the exclusion; unsigned values are
  // taken only up to INT64_MAX. 9223372036854775808 fails as "number 9223372036854775808" and 1.5
  // as "number 1.5". A JSON 1.0 parses as a float, so it fails too.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  if (v.is_number()) return TypeError("number " + v.dump(), strct, path, "int");
  return TypeError(KindName(v), strct, path, "int");
}

base::Error DecodeText(const Json& v, std::string& out, std::string_view strct, std::string_view path) {
  if (!v.is_string()) return TypeError(KindName(v), strct, path, "string");
  out = v.get<std::string>();
  return {};
}

// Null elements become empty texts. The list is built aside with null cleared, so [] decodes as an
// empty non-null list, distinct from null.
base::Error DecodeList(const Json& v, TextList& out, std::string_view strct, std::string_view path) {
  if (!v.is_array()) return TypeError(KindName(v), strct, path, "[]string");
  TextList list;
  list.null = false;
  for (const Json& e : v) {
    std::string text;
    if (!e.is_null()) {
      if (base::Error err = DecodeText(e, text, strct, path)) return err;
    }
    list.push_back(std::move(text));
  }
  out = std::move(list);
  return {};
}

template <class Part, std::size_t N>
base::Error DecodePart(const Json& obj, Part& part, const std::array<Field<Part>, N>& fields, std::string_view strct,
                       std::string_view part_key) {
  // Keys are visited in document order, and unknown keys and null values are skipped, leaving the
  // field as it was. If two keys match one field, such as "fdn" and "FDN", both decode and the
  // later one wins.
  for (const auto& [key, value] : obj.items()) {
    const Field<Part>* f = FindField(fields, key);
    if (f == nullptr || value.is_null()) continue;
    // The error path uses the table key, not the key as sent. A bad value under "AgtPort" is
    // reported at "Asi.agtport".
    const std::string path = std::string(part_key) + "." + f->key;
    base::Error err = std::visit(
        [&](auto member) -> base::Error {
          auto& target = part.*member;
          using T = std::remove_reference_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::int64_t>) return DecodeInt(value, target, strct, path);
          else if constexpr (std::is_same_v<T, std::string>) return DecodeText(value, target, strct, path);
          else return DecodeList(value, target, strct, path);
        },
        f->member);
    if (err) return err;
  }
  return {};
}

void AppendList(std::string& out, const TextList& list) {
  // A list encodes as null only while it is empty with the flag set. A non-empty list is always
  // written as an array.
  if (list.empty() && list.null) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    base::AppendJsonString(out, list[i]);
  }
  out += ']';
}

template <class Part, std::size_t N>
void EncodePart(std::string& out, const Part& part, const std::array<Field<Part>, N>& fields) {
  out += '{';
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ',';
    first = false;
    base::AppendJsonString(out, f.key);
    out += ':';
    std::visit(
        [&](auto member) {
          const auto& v = part.*member;
          using T = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::int64_t>) out += std::to_string(v);
          else if constexpr (std::is_same_v<T, std::string>) base::AppendJsonString(out, v);
          else AppendList(out, v);
        },
        f.member);
  }
  out += '}';
}

template <class Part, std::size_t N>
std::vector<FieldText> Texts(const Part& part, const std::array<Field<Part>, N>& fields) {
  std::vector<FieldText> texts;
  for (const auto& f : fields) {
    std::visit([&](auto member) { texts.push_back({f.name, base::Sprint(part.*member)}); }, f.member);
  }
  return texts;
}

}  // namespace

base::Error DecodeAgtKivInfo(std::string_view json, AgtKivInfo& record) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::exception& e) {
    return base::Error::New(e.what());
  }
  // A JSON null is accepted and leaves the record unchanged.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return base::Error::New("json: cannot unmarshal " + KindName(doc) + " into Go value of type discovery.AgtKivInfo");
  }
  AgtKivInfo decoded = record;
  for (const auto& [key, value] : doc.items()) {
    // An exact "Agi" wins. Otherwise a key such as "AGI" folds to Agi and "asi" to Asi, and every
    // other top-level key is ignored.
    const bool agi = key == "Agi" || (key != "Asi" && base::EqualFoldAscii(key, "Agi"));
    const bool asi = !agi && base::EqualFoldAscii(key, "Asi");
    if ((!agi && !asi) || value.is_null()) continue;
    const char* name = agi ? "Agi" : "Asi";
    // A part that is not an object fails. For example, a string under "Agi" gives "json: cannot
    // unmarshal string into Go struct field AgtKivInfo.Agi of type discovery.AgtGlobalInfo".
    if (!value.is_object()) {
      return TypeError(KindName(value), "AgtKivInfo", name, agi ? "discovery.AgtGlobalInfo" : "discovery.AgtSpecInfo");
    }
    base::Error err = agi ? DecodePart(value, decoded.Agi, kAgiFields, "AgtGlobalInfo", name)
                          : DecodePart(value, decoded.Asi, kAsiFields, "AgtSpecInfo", name);
    if (err) return err;
  }
  record = std::move(decoded);
  return {};
}

std::string EncodeAgtKivInfo(const AgtKivInfo& record) {
  // Writes Agi, then Asi, with every field written even when zero or empty.
  std::string out = "{\"Agi\":";
  EncodePart(out, record.Agi, kAgiFields);
  out += ",\"Asi\":";
  EncodePart(out, record.Asi, kAsiFields);
  out += '}';
  return out;
}

std::vector<FieldText> FieldTexts(const AgtGlobalInfo& agi) { return Texts(agi, kAgiFields); }
std::vector<FieldText> FieldTexts(const AgtSpecInfo& asi) { return Texts(asi, kAsiFields); }

}  // namespace discovery
