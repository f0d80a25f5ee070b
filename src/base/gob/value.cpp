/*
 * Implements the accessors, equality and factories of the run-time values. Each As accessor
 * returns the held alternative, or a reference to a static zero of the asked type when the variant
 * holds something else, so reading the wrong kind yields a zero. Equality compares interfaces by
 * contents rather than by pointer. The Interface factories pair each value with its Go type's
 * registered name and static description.
 */
#include "base/gob/value.h"

namespace gob {

namespace {
template <class T>
const T& Get(const Value::Rep& rep) {
  // One zero per T, shared by all callers, so the returned reference stays valid whatever happens
  // to rep.
  static const T zero{};
  const T* p = std::get_if<T>(&rep);
  return p ? *p : zero;
}
}  // namespace

bool Value::AsBool() const { return Get<bool>(rep); }
std::int64_t Value::AsInt() const { return Get<std::int64_t>(rep); }
std::uint64_t Value::AsUint() const { return Get<std::uint64_t>(rep); }
double Value::AsFloat() const { return Get<double>(rep); }
const std::string& Value::AsString() const {
  // Byte strings also answer AsString with their data; any other alternative gives an empty
  // string.
  if (const auto* b = std::get_if<Bytes>(&rep)) return b->data;
  return Get<std::string>(rep);
}
const Value::List& Value::AsList() const { return Get<List>(rep); }
const Value::Map& Value::AsMap() const { return Get<Map>(rep); }
const Interface* Value::AsInterface() const {
  const auto* p = std::get_if<Iface>(&rep);
  return p ? p->get() : nullptr;
}

// A linear scan in received order, so the first matching key wins among duplicates. Non-text keys
// read as empty text and match only an empty key, and a value that is not a map yields nullptr.
const Interface* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : AsMap()) {
    if (k.AsString() == key) return v.AsInterface();
  }
  return nullptr;
}

bool Value::operator==(const Value& o) const {
  const auto* a = std::get_if<Iface>(&rep);
  const auto* b = std::get_if<Iface>(&o.rep);
  // When both hold interfaces they compare by contents if both are set, and if either pointer is
  // null they are equal only when both are. Any other pair falls back to variant equality.
  if (a && b) return (*a && *b) ? **a == **b : *a == *b;
  return rep == o.rep;
}

bool Interface::operator==(const Interface& o) const {
  // Types match when they are the same pointer or print the same Go form, so a static description
  // and one built from a peer's definition of the same type compare equal.
  return name == o.name && value == o.value &&
         (type == o.type || (type && o.type && type->go_string == o.type->go_string));
}

Interface Interface::String(std::string s) { return {"string", StaticRef(StringType()), Value(std::move(s))}; }
Interface Interface::Float64(double f) { return {"float64", StaticRef(Float64Type()), Value(f)}; }
Interface Interface::Bool(bool b) { return {"bool", StaticRef(BoolType()), Value(b)}; }
Interface Interface::Int(std::int64_t i) { return {"int", StaticRef(IntType()), Value(i)}; }
Interface Interface::Uint(std::uint64_t u) { return {"uint", StaticRef(UintType()), Value(u)}; }
Interface Interface::Bytes(std::string b) {
  return {"[]uint8", StaticRef(BytesType()), Value(Value::Bytes{std::move(b)})};
}

Interface Interface::Map(const std::map<std::string, Interface>& m) {
  Value::Map entries;
  entries.reserve(m.size());
  // std::map iterates in key order, so entries come out sorted by key; each element is wrapped
  // into a shared Iface through Value(Interface).
  for (const auto& [k, v] : m) entries.emplace_back(Value(k), Value(v));
  return {"map[string]interface {}", StaticRef(StringAnyMapType()), Value(std::move(entries))};
}

Interface Interface::List(std::vector<Interface> l) {
  Value::List items;
  items.reserve(l.size());
  for (auto& v : l) items.emplace_back(std::move(v));
  return {"[]interface {}", StaticRef(AnySliceType()), Value(std::move(items))};
}

}  // namespace gob
