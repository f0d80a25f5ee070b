// base/gob/type.h: the run-time description of a type as the gob stream sees it.
//
// Every C++ type the codec handles has one `Type` (made by `gob::TypeOf<T>()`, see codec.h);
// types received from a peer inside interface values get one built from their wire
// definition (owned by the decoder's arena and kept alive by the values that use them).
// The encoder reads these descriptions to send type definitions; the decoder matches them
// against the definitions it received.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gob {

class Decoder;
struct Plan;

enum class Kind : std::uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kComplex,
  kString,
  kBytes,
  kInterface,
  kArray,
  kSlice,
  kMap,
  kStruct,
  kGobEncoder,        // a value that encodes itself (GobEncoder)
  kBinaryMarshaler,   // ... through MarshalBinary
  kTextMarshaler,     // ... through MarshalText
};

const char* KindName(Kind k);

struct Type;

// Decodes one struct field of a C++ record in place: `obj` is the record, `plan` matches
// the field's C++ type with the type the peer sent.
using DecodeFieldFn = bool (*)(Decoder& dec, void* obj, const Plan& plan);

struct Field {
  std::string name;
  const Type* type = nullptr;
  DecodeFieldFn decode = nullptr;  // null for types built from the wire
};

struct Type {
  Kind kind = Kind::kBool;
  // The Go name of a named type ("Lmq2AgentJob", "int64"); empty for unnamed composites.
  std::string name;
  // Go's printed form of the type ("main.Lmq2AgentJob", "[]string", "map[string]interface {}").
  std::string go_string;
  const Type* elem = nullptr;  // arrays, slices, maps
  const Type* key = nullptr;   // maps
  std::int64_t len = 0;        // arrays
  std::vector<Field> fields;   // structs, in the sender's order
  std::int64_t builtin_id = 0; // the predefined id of a basic kind, else 0

  bool IsBasic() const { return builtin_id != 0; }
};

// A type that a value holds on to (interface values): static types are never freed; types
// built from a peer's definitions share the ownership of their arena.
using TypeRef = std::shared_ptr<const Type>;
TypeRef StaticRef(const Type* t);

// Descriptions of the basic types, by their Go names.
const Type* BasicType(Kind kind, const char* go_name);
const Type* BoolType();
const Type* IntType();      // Go int
const Type* Int64Type();
const Type* UintType();
const Type* Float64Type();
const Type* StringType();
const Type* BytesType();    // []byte
const Type* InterfaceType();  // interface {}
const Type* ComplexType();

// map[string]interface {}: the type of JSON-like records such as move-on-modify metadata.
const Type* StringAnyMapType();
// []interface {}
const Type* AnySliceType();

// Go's printed forms of unnamed composites.
std::string SliceGoString(const Type* elem);
std::string ArrayGoString(std::int64_t len, const Type* elem);
std::string MapGoString(const Type* key, const Type* elem);

}  // namespace gob
