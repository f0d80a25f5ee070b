// base/gob/value.h: values whose type is known only at run time, the contents of Go
// interface values.
//
// A `gob::Interface` is what a Go `interface{}` (or `error`) field holds: the name under
// which the sender registered the concrete type ("string", "float64",
// "map[string]interface {}", "main.Inner"), that type's description and the value. An
// empty name is the nil interface. Interfaces received from a peer decode into this form
// whatever their concrete type, and encode back byte for byte as Go would write them.
//
//   auto meta = gob::Interface::Map({{"size", gob::Interface::Float64(12)},
//                                    {"tags", gob::Interface::String("a")}});
//   if (const gob::Interface* v = meta.value.Find("size")) double s = v->value.AsFloat();
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/gob/type.h"

namespace gob {

struct Interface;

// A dynamically typed value; its type is carried beside it (by the enclosing Interface or
// the enclosing value's type). A default Value is the zero value of whatever type it has.
class Value {
 public:
  struct Bytes { std::string data; bool operator==(const Bytes&) const = default; };
  struct Opaque { std::string data; bool operator==(const Opaque&) const = default; };  // self-encoded bytes
  using List = std::vector<Value>;                     // slices and arrays
  using Map = std::vector<std::pair<Value, Value>>;    // in the order received
  struct Fields { std::vector<Value> v; bool operator==(const Fields&) const = default; };  // struct fields by index
  using Iface = std::shared_ptr<Interface>;

  using Rep = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::complex<double>,
                           std::string, Bytes, List, Map, Fields, Iface, Opaque>;

  Value() = default;
  template <class T>
    requires std::is_constructible_v<Rep, T&&>
  Value(T&& v) : rep(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  Value(const char* s) : rep(std::string(s)) {}
  Value(int i) : rep(static_cast<std::int64_t>(i)) {}
  Value(Interface i);

  bool IsZeroRep() const { return std::holds_alternative<std::monostate>(rep); }
  bool AsBool() const;
  std::int64_t AsInt() const;
  std::uint64_t AsUint() const;
  double AsFloat() const;
  const std::string& AsString() const;  // texts and byte strings
  const List& AsList() const;
  const Map& AsMap() const;
  const Interface* AsInterface() const;
  // In a map whose keys are texts and whose elements are interfaces: the element for `key`.
  const Interface* Find(std::string_view key) const;

  bool operator==(const Value& o) const;

  Rep rep;
};

struct Interface {
  std::string name;  // the registered name of the concrete type; empty = nil
  TypeRef type;
  Value value;

  bool IsNil() const { return name.empty(); }
  bool operator==(const Interface& o) const;

  // Values of the types every Go program has registered.
  static Interface String(std::string s);
  static Interface Float64(double f);
  static Interface Bool(bool b);
  static Interface Int(std::int64_t i);  // Go int
  static Interface Uint(std::uint64_t u);  // Go uint
  static Interface Bytes(std::string b);  // []byte, registered as "[]uint8"
  // A map[string]interface{}; the peer must have registered that type (Go programs that
  // carry JSON-like records in interfaces do).
  static Interface Map(const std::map<std::string, Interface>& m);
  // A []interface{}.
  static Interface List(std::vector<Interface> l);
};

inline Value::Value(Interface i) : rep(std::make_shared<Interface>(std::move(i))) {}

}  // namespace gob
