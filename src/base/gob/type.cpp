/*
 * Builds the process-wide descriptions of basic types and of two fixed composites, and names kinds
 * for messages. BasicType interns one Type per Go name under a mutex, in a map that is never
 * destroyed, so the pointers it returns stay valid; the per-type accessors cache those pointers.
 * StringAnyMapType and AnySliceType build their composites once from the basic accessors, deriving
 * go_string with the same helpers as other unnamed composites. StaticRef wraps such a pointer in a
 * TypeRef without taking ownership.
 */
#include "base/gob/type.h"

#include <map>
#include <mutex>

#include "base/gob/wire.h"

namespace gob {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float";
    case Kind::kComplex: return "complex";
    case Kind::kString: return "string";
    case Kind::kBytes: return "bytes";
    case Kind::kInterface: return "interface";
    case Kind::kArray: return "array";
    case Kind::kSlice: return "slice";
    case Kind::kMap: return "map";
    case Kind::kStruct: return "struct";
    case Kind::kGobEncoder: return "GobEncoder";
    case Kind::kBinaryMarshaler: return "BinaryMarshaler";
    case Kind::kTextMarshaler: return "TextMarshaler";
  }
  return "?";
}

// Uses the aliasing constructor with an empty owner, so the TypeRef points at t but owns nothing
// and releasing it never deletes the static description.
TypeRef StaticRef(const Type* t) { return TypeRef(TypeRef(), t); }

namespace {

// Only kinds with a predefined wire id map to one; arrays, slices, maps, structs and self-encoding
// kinds get 0, which makes IsBasic false.
std::int64_t BuiltinId(Kind kind) {
  switch (kind) {
    case Kind::kBool: return kIdBool;
    case Kind::kInt: return kIdInt;
    case Kind::kUint: return kIdUint;
    case Kind::kFloat: return kIdFloat;
    case Kind::kBytes: return kIdBytes;
    case Kind::kString: return kIdString;
    case Kind::kComplex: return kIdComplex;
    case Kind::kInterface: return kIdInterface;
    default: return 0;
  }
}

}  // namespace

const Type* BasicType(Kind kind, const char* go_name) {
  // Process-wide and never freed, as the peer's type names are: every stream shares them.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Type>>* all = new std::map<std::string, std::unique_ptr<Type>>;
  std::lock_guard lock(mu);
  // operator[] inserts an empty slot the first time a name is seen, so the first caller fixes the
  // kind; a later call with the same name but another kind gets the earlier Type unchanged.
  auto& slot = (*all)[go_name];
  if (!slot) {
    slot = std::make_unique<Type>();
    slot->kind = kind;
    slot->builtin_id = BuiltinId(kind);
    slot->go_string = go_name;
    // Basic types are named in Go, except the two whose printed form is a composite.
    if (kind != Kind::kBytes && kind != Kind::kInterface) slot->name = go_name;
  }
  return slot.get();
}

// Each accessor keeps its pointer in a function-local static, so the mutex is taken only on the
// first call. IntType and Int64Type share Kind::kInt but are distinct Types because their Go names
// differ.
const Type* BoolType() { static const Type* t = BasicType(Kind::kBool, "bool"); return t; }
const Type* IntType() { static const Type* t = BasicType(Kind::kInt, "int"); return t; }
const Type* Int64Type() { static const Type* t = BasicType(Kind::kInt, "int64"); return t; }
const Type* UintType() { static const Type* t = BasicType(Kind::kUint, "uint"); return t; }
const Type* Float64Type() { static const Type* t = BasicType(Kind::kFloat, "float64"); return t; }
const Type* StringType() { static const Type* t = BasicType(Kind::kString, "string"); return t; }
const Type* BytesType() { static const Type* t = BasicType(Kind::kBytes, "[]uint8"); return t; }
const Type* InterfaceType() { static const Type* t = BasicType(Kind::kInterface, "interface {}"); return t; }
const Type* ComplexType() { static const Type* t = BasicType(Kind::kComplex, "complex128"); return t; }

std::string SliceGoString(const Type* elem) { return "[]" + elem->go_string; }
// For len 3 and elem int this gives "[3]int".
std::string ArrayGoString(std::int64_t len, const Type* elem) {
  return "[" + std::to_string(len) + "]" + elem->go_string;
}
std::string MapGoString(const Type* key, const Type* elem) {
  return "map[" + key->go_string + "]" + elem->go_string;
}

// Built once and never freed. Key and elem are the interned basic types, so go_string comes out as
// "map[string]interface {}"; name stays empty and builtin_id stays 0, as for any unnamed
// composite.
const Type* StringAnyMapType() {
  static const Type* t = [] {
    auto* m = new Type;
    m->kind = Kind::kMap;
    m->key = StringType();
    m->elem = InterfaceType();
    m->go_string = MapGoString(m->key, m->elem);
    return m;
  }();
  return t;
}

// Built the same way, giving go_string "[]interface {}".
const Type* AnySliceType() {
  static const Type* t = [] {
    auto* s = new Type;
    s->kind = Kind::kSlice;
    s->elem = InterfaceType();
    s->go_string = SliceGoString(s->elem);
    return s;
  }();
  return t;
}

}  // namespace gob
