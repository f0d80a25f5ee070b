// base/gob/codec.h: how C++ types map onto gob types, and the one-line declaration of a
// record's gob fields.
//
//   struct RunInfo {
//     std::uint64_t RunID = 0;
//     std::uint32_t Instance = 0;
//   };
//   GOB_STRUCT(RunInfo, RunID, Instance);   // at namespace scope, beside the record
//
// The member names are the gob field names and their order is the order sent; the record's
// Go name is the C++ name (GOB_STRUCT_NAMED gives another, and the package-qualified form
// Go prints). Mappings:
//
//   bool                                   bool
//   signed integers (int8_t ... int64_t)    int8 ... int64 (gob int)
//   gob::GoInt                              int
//   unsigned integers (uint8_t ... )        uint8 ... uint64 (gob uint)
//   float, double                           float32, float64
//   std::string                             string
//   std::vector<std::uint8_t>               []byte
//   std::vector<T>, std::array<T, N>        []T, [N]T
//   std::map<K, V>, std::unordered_map      map[K]V (an empty map is not sent, like a nil one)
//   gob::Interface                          interface{} (and error)
//   a record declared with GOB_STRUCT       a struct
//
// A struct field is sent only when it is not zero, except nested structs and arrays, which
// Go always sends.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/gob/decoder.h"
#include "base/gob/encoder.h"
#include "base/gob/type.h"
#include "base/gob/value.h"
#include "base/gob/wire.h"

namespace gob {

// Only declared, so encoding or decoding a type with no specialisation is a compile error; each
// specialisation supplies kAlwaysSent, GetType, IsZero, Encode and Decode.
template <class T>
struct Codec;  // specialised below for every supported type

// The gob type descriptor for T; composite codecs build theirs on the first call and cache it.
template <class T>
const Type* TypeOf() {
  return Codec<T>::GetType();
}

// Go's int: 64 bits here, named "int" in Go's type names.
struct GoInt {
  std::int64_t v = 0;
  GoInt() = default;
  // Conversions run both ways, so a GoInt member reads and assigns like an int64_t while its type
  // is named "int" rather than "int64".
  GoInt(std::int64_t x) : v(x) {}  // NOLINT: implicit on purpose
  operator std::int64_t() const { return v; }
};

namespace internal {

template <class T>
const char* SignedName() {
  // Chosen by size only; every size other than 1, 2 and 4 bytes is named "int64".
  if constexpr (sizeof(T) == 1) return "int8";
  else if constexpr (sizeof(T) == 2) return "int16";
  else if constexpr (sizeof(T) == 4) return "int32";
  else return "int64";
}
template <class T>
const char* UnsignedName() {
  if constexpr (sizeof(T) == 1) return "uint8";
  else if constexpr (sizeof(T) == 2) return "uint16";
  else if constexpr (sizeof(T) == 4) return "uint32";
  else return "uint64";
}

template <class T>
Type* NewComposite(Kind kind) {
  // Returns a fresh heap Type; each caller keeps it in a function-local static, so one descriptor
  // exists per C++ type for the rest of the program. T is not used in the body.
  auto* t = new Type;
  t->kind = kind;
  return t;
}

}  // namespace internal

template <>
struct Codec<bool> {
  static constexpr bool kAlwaysSent = false;
  static const Type* GetType() { return BoolType(); }
  static bool IsZero(bool v) { return !v; }
  // A single byte 0 or 1, which is how gob writes an unsigned value below 128, so the reader's
  // ReadUint accepts it.
  static void Encode(Encoder& e, bool v) { e.buf().push_back(v ? 1 : 0); }
  static bool Decode(Decoder& d, bool& v, const Plan&) {
    std::uint64_t x = 0;
    if (!d.ReadUint(x)) return false;
    // Any non-zero value, not just 1, decodes as true.
    v = x != 0;
    return true;
  }
};

template <std::signed_integral T>
struct Codec<T> {
  static constexpr bool kAlwaysSent = false;
  static const Type* GetType() {
    // The function-local static is initialised once per T, on the first call.
    static const Type* t = BasicType(Kind::kInt, internal::SignedName<T>());
    return t;
  }
  static bool IsZero(T v) { return v == 0; }
  static void Encode(Encoder& e, T v) { AppendInt(e.buf(), v); }
  static bool Decode(Decoder& d, T& v, const Plan&) {
    std::int64_t x = 0;
    if (!d.ReadInt(x)) return false;
    // Values are read as int64 and narrowed only after a range check: an int8_t receiving 200
    // fails with "gob: value out of range for int8" instead of wrapping.
    if constexpr (sizeof(T) < 8) {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
        return d.Fail("gob: value out of range for " + std::string(internal::SignedName<T>()));
      }
    }
    v = static_cast<T>(x);
    return true;
  }
};

template <>
struct Codec<GoInt> {
  static constexpr bool kAlwaysSent = false;
  static const Type* GetType() { return IntType(); }
  static bool IsZero(GoInt v) { return v.v == 0; }
  static void Encode(Encoder& e, GoInt v) { AppendInt(e.buf(), v.v); }
  // Go's int is 64 bits here, so no range check is needed.
  static bool Decode(Decoder& d, GoInt& v, const Plan&) { return d.ReadInt(v.v); }
};

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static constexpr bool kAlwaysSent = false;
  static const Type* GetType() {
    static const Type* t = BasicType(Kind::kUint, internal::UnsignedName<T>());
    return t;
  }
  static bool IsZero(T v) { return v == 0; }
  static void Encode(Encoder& e, T v) { AppendUint(e.buf(), v); }
  static bool Decode(Decoder& d, T& v, const Plan&) {
    std::uint64_t x = 0;
    if (!d.ReadUint(x)) return false;
    if constexpr (sizeof(T) < 8) {
      if (x > std::numeric_limits<T>::max()) {
        return d.Fail("gob: value out of range for " + std::string(internal::UnsignedName<T>()));
      }
    }
    v = static_cast<T>(x);
    return true;
  }
};

template <std::floating_point T>
struct Codec<T> {
  static constexpr bool kAlwaysSent = false;
  static const Type* GetType() {
    static const Type* t = BasicType(Kind::kFloat, sizeof(T) == 4 ? "float32" : "float64");
    return t;
  }
  static bool IsZero(T v) { return v == 0; }
  // float values are widened to double before encoding, so float32 and float64 share one wire
  // form.
  static void Encode(Encoder& e, T v) { AppendFloat(e.buf(), static_cast<double>(v)); }
  static bool Decode(Decoder& d, T& v, const Plan&) {
    std::uint64_t x = 0;
    if (!d.ReadUint(x)) return false;
    const double f = FloatFromBits(x);
    if constexpr (sizeof(T) == 4) {
      const double a = f < 0 ? -f : f;
      // A float target rejects finite magnitudes beyond FLT_MAX, such as 1e39, but lets infinities
      // through; NaN also passes, since every comparison with it is false.
      if (a > std::numeric_limits<float>::max() && a != std::numeric_limits<double>::infinity()) {
        return d.Fail("gob: value out of range for float32");
      }
    }
    v = static_cast<T>(f);
    return true;
  }
};

template <>
struct Codec<std::string> {
  static constexpr bool kAlwaysSent = false;
  static const Type* GetType() { return StringType(); }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void Encode(Encoder& e, const std::string& v) { AppendString(e.buf(), v); }
  static bool Decode(Decoder& d, std::string& v, const Plan&) {
    std::string_view s;
    if (!d.ReadBytes(s)) return false;
    // ReadBytes yields a view; assign copies its bytes into v.
    v.assign(s);
    return true;
  }
};

template <>
struct Codec<std::vector<std::uint8_t>> {
  static constexpr bool kAlwaysSent = false;
  static const Type* GetType() { return BytesType(); }
  static bool IsZero(const std::vector<std::uint8_t>& v) { return v.empty(); }
  static void Encode(Encoder& e, const std::vector<std::uint8_t>& v) {
    // A length followed by the raw bytes, rather than one integer encoding per element as the
    // generic vector codec would write.
    AppendUint(e.buf(), v.size());
    e.buf().append(reinterpret_cast<const char*>(v.data()), v.size());
  }
  static bool Decode(Decoder& d, std::vector<std::uint8_t>& v, const Plan&) {
    std::string_view s;
    if (!d.ReadBytes(s)) return false;
    v.assign(s.begin(), s.end());
    return true;
  }
};

template <>
struct Codec<Interface> {
  static constexpr bool kAlwaysSent = false;
  static const Type* GetType() { return InterfaceType(); }
  // A nil interface counts as zero, so as a struct field it is left out.
  static bool IsZero(const Interface& v) { return v.IsNil(); }
  static void Encode(Encoder& e, const Interface& v) { e.WriteInterface(v); }
  static bool Decode(Decoder& d, Interface& v, const Plan&) { return d.DecodeInterface(v); }
};

template <class T>
  requires(!std::same_as<T, std::uint8_t>)
struct Codec<std::vector<T>> {
  static constexpr bool kAlwaysSent = false;
  static const Type* GetType() {
    static const Type* t = [] {
      Type* s = internal::NewComposite<T>(Kind::kSlice);
      s->elem = TypeOf<T>();
      s->go_string = SliceGoString(s->elem);
      return s;
    }();
    return t;
  }
  static bool IsZero(const std::vector<T>& v) { return v.empty(); }
  static void Encode(Encoder& e, const std::vector<T>& v) {
    AppendUint(e.buf(), v.size());
    for (const T& x : v) Codec<T>::Encode(e, x);
  }
  static bool Decode(Decoder& d, std::vector<T>& v, const Plan& p) {
    std::uint64_t n = 0;
    if (!d.ReadCount(n)) return false;
    v.clear();
    // The reservation is capped at 4096, so a large count read from the stream cannot cause one
    // big allocation before its elements are decoded; past that the vector grows as elements
    // arrive.
    v.reserve(n < 4096 ? n : 4096);
    for (std::uint64_t i = 0; i < n; ++i) {
      // Each element is default-constructed in place and decoded with the element plan; on failure
      // v keeps the elements decoded so far.
      if (!Codec<T>::Decode(d, v.emplace_back(), *p.elem)) return false;
    }
    return true;
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  // Arrays are always sent as struct fields, so IsZero below is constantly false.
  static constexpr bool kAlwaysSent = true;
  static const Type* GetType() {
    static const Type* t = [] {
      Type* a = internal::NewComposite<T>(Kind::kArray);
      a->elem = TypeOf<T>();
      a->len = N;
      a->go_string = ArrayGoString(N, a->elem);
      return a;
    }();
    return t;
  }
  static bool IsZero(const std::array<T, N>&) { return false; }
  static void Encode(Encoder& e, const std::array<T, N>& v) {
    AppendUint(e.buf(), N);
    for (const T& x : v) Codec<T>::Encode(e, x);
  }
  static bool Decode(Decoder& d, std::array<T, N>& v, const Plan& p) {
    std::uint64_t n = 0;
    // The length is read with ReadUint rather than ReadCount and must equal N exactly: a
    // std::array<int32_t, 3> receiving 4 elements fails with "length mismatch in decodeArray".
    if (!d.ReadUint(n)) return false;
    if (n != N) return d.Fail("gob: length mismatch in decodeArray");
    for (T& x : v) {
      if (!Codec<T>::Decode(d, x, *p.elem)) return false;
    }
    return true;
  }
};

namespace internal {
template <class M>
struct MapCodec {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static constexpr bool kAlwaysSent = false;
  static const Type* GetType() {
    static const Type* t = [] {
      Type* m = NewComposite<M>(Kind::kMap);
      m->key = TypeOf<K>();
      m->elem = TypeOf<V>();
      m->go_string = MapGoString(m->key, m->elem);
      return m;
    }();
    return t;
  }
  static bool IsZero(const M& v) { return v.empty(); }
  static void Encode(Encoder& e, const M& v) {
    // Entries go out in the container's iteration order: key order for std::map, unspecified for
    // std::unordered_map.
    AppendUint(e.buf(), v.size());
    for (const auto& [k, x] : v) {
      Codec<K>::Encode(e, k);
      Codec<V>::Encode(e, x);
    }
  }
  // Entries are added to those already present; a received key replaces an equal one.
  static bool Decode(Decoder& d, M& v, const Plan& p) {
    std::uint64_t n = 0;
    if (!d.ReadCount(n)) return false;
    for (std::uint64_t i = 0; i < n; ++i) {
      // Each entry decodes into a fresh key and value; on failure, entries inserted earlier stay
      // in v.
      K k{};
      V x{};
      if (!Codec<K>::Decode(d, k, *p.key) || !Codec<V>::Decode(d, x, *p.elem)) return false;
      v.insert_or_assign(std::move(k), std::move(x));
    }
    return true;
  }
};
}  // namespace internal

// std::map and std::unordered_map, with any comparator, hash or allocator, both use MapCodec.
template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> : internal::MapCodec<std::map<K, V, C, A>> {};
template <class K, class V, class H, class E, class A>
struct Codec<std::unordered_map<K, V, H, E, A>> : internal::MapCodec<std::unordered_map<K, V, H, E, A>> {};

// ---- records ----

namespace internal {

template <class>
struct MemberOf;
// Splits a pointer-to-member type M C::* into its class C and member type M.
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Member = M;
};

}  // namespace internal

// One field of a record: its gob name and the member that holds it.
template <auto MP>
struct FieldOf {
  using Class = typename internal::MemberOf<decltype(MP)>::Class;
  using Member = typename internal::MemberOf<decltype(MP)>::Member;
  static constexpr auto kPtr = MP;
  const char* name;

  // A type-erased decoder for this one field: obj must point at a Class object, and the function's
  // address is stored in the Field that the record's GetType builds.
  static bool DecodeInto(Decoder& d, void* obj, const Plan& plan) {
    return Codec<Member>::Decode(d, static_cast<Class*>(obj)->*MP, plan);
  }
};

// A record's compile-time description built by GOB_STRUCT_NAMED: its names plus one FieldOf per
// member, in the order written.
template <class T, class... Fs>
struct RecordDesc {
  const char* name;       // Go name
  const char* go_string;  // Go's printed, package-qualified form
  std::tuple<Fs...> fields;
};

template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> MakeRecord(const char* name, const char* go_string, Fs... fs) {
  return {name, go_string, std::tuple<Fs...>(fs...)};
}

// A type is a record when a GobRecord(const T*) overload is found; argument-dependent lookup finds
// one declared in T's namespace, which is why the macro goes beside the record.
template <class T>
concept Record = requires(const T* p) { GobRecord(p); };

template <Record T>
struct Codec<T> {
  // GobRecord is called with a null pointer only to select the overload; its result is a constexpr
  // value computed at compile time.
  static constexpr auto kDesc = GobRecord(static_cast<const T*>(nullptr));
  static constexpr bool kAlwaysSent = true;

  static const Type* GetType() {
    static const Type* t = [] {
      auto* s = new Type;
      s->kind = Kind::kStruct;
      s->name = kDesc.name;
      s->go_string = kDesc.go_string;
      // Fields are pushed in the order given to GOB_STRUCT, each with its member's Type and its
      // DecodeInto.
      std::apply(
          [&](auto... f) {
            (s->fields.push_back(Field{f.name, TypeOf<typename decltype(f)::Member>(), &decltype(f)::DecodeInto}),
             ...);
          },
          kDesc.fields);
      return s;
    }();
    return t;
  }
  // Nested structs are always sent, never skipped as zero.
  static bool IsZero(const T&) { return false; }

  static void Encode(Encoder& e, const T& v) {
    int last = -1;
    int i = 0;
    // The comma fold evaluates left to right, so i counts fields in declaration order while last
    // holds the index of the last field sent.
    std::apply([&](auto... f) { (EncodeField(e, v, f, i++, last), ...); }, kDesc.fields);
    // A zero delta ends the struct.
    e.buf().push_back(0);
  }
  static bool Decode(Decoder& d, T& v, const Plan& p) { return d.DecodeStruct(&v, p); }

 private:
  template <class F>
  static void EncodeField(Encoder& e, const T& v, F, int i, int& last) {
    using M = typename F::Member;
    const M& m = v.*F::kPtr;
    if (Codec<M>::kAlwaysSent || !Codec<M>::IsZero(m)) {
      // Each sent field is prefixed by its distance from the previous sent one. For
      // RunInfo{RunID=0, Instance=5}, RunID is zero and skipped, so Instance is written as delta
      // 1-(-1)=2, then 5, then the closing 0.
      AppendUint(e.buf(), static_cast<std::uint64_t>(i - last));
      last = i;
      Codec<M>::Encode(e, m);
    }
  }
};

// ---- the stream entry points ----

template <class T>
base::Error Encoder::Encode(std::string& out, const T& v) {
  // A captureless lambda converts to a plain function pointer, letting EncodeErased work on void*
  // while Codec<T> does the typed work.
  return EncodeErased(out, TypeOf<T>(), &v,
                      [](Encoder& e, const void* p) { Codec<T>::Encode(e, *static_cast<const T*>(p)); });
}

template <class T>
base::Error Decoder::Decode(T& v) {
  // The same erasure for decoding: the callback casts obj back to T and decodes with the plan
  // DecodeErased supplies.
  return DecodeErased(TypeOf<T>(), &v, [](Decoder& d, void* obj, const Plan& plan) {
    return Codec<T>::Decode(d, *static_cast<T*>(obj), plan);
  });
}

}  // namespace gob

// ---- the declaration macros ----

#define GOB_STRUCT(T, ...) GOB_STRUCT_NAMED(T, #T, #T __VA_OPT__(, ) __VA_ARGS__)
// GOB_STRUCT_NAMED(Type, "GoName", "pkg.GoName", fields...)
#define GOB_STRUCT_NAMED(T, name, go_string, ...)                                        \
  [[maybe_unused]] constexpr auto GobRecord(const T*) {                                 \
    return ::gob::MakeRecord<T>(name, go_string __VA_OPT__(, GOB_INTERNAL_FOR_EACH(T, __VA_ARGS__))); \
  }
// Expands to a FieldOf for member m of T, named by the member's own spelling.
#define GOB_INTERNAL_FIELD(T, m) ::gob::FieldOf<&T::m>{#m}
// Each FE_n emits one field and hands the rest to FE_(n-1), so fields keep their written order.
#define GOB_INTERNAL_FE_1(T, a) GOB_INTERNAL_FIELD(T, a)
#define GOB_INTERNAL_FE_2(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_1(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_3(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_2(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_4(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_3(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_5(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_4(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_6(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_5(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_7(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_6(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_8(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_7(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_9(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_8(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_10(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_9(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_11(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_10(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_12(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_11(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_13(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_12(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_14(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_13(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_15(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_14(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_16(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_15(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_17(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_16(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_18(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_17(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_19(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_18(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_20(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_19(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_21(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_20(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_22(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_21(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_23(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_22(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_24(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_23(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_25(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_24(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_26(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_25(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_27(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_26(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_28(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_27(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_29(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_28(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_30(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_29(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_31(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_30(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_32(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_31(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_33(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_32(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_34(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_33(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_35(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_34(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_36(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_35(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_37(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_36(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_38(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_37(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_39(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_38(T, __VA_ARGS__)
#define GOB_INTERNAL_FE_40(T, a, ...) GOB_INTERNAL_FIELD(T, a), GOB_INTERNAL_FE_39(T, __VA_ARGS__)
// Returns its 41st argument. FOR_EACH appends the FE names counting down, so the real arguments
// push the right one into that slot: with two fields, NAME lands on GOB_INTERNAL_FE_2. Up to 40
// fields are supported.
#define GOB_INTERNAL_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40, NAME, ...) NAME
#define GOB_INTERNAL_FOR_EACH(T, ...) GOB_INTERNAL_PICK(__VA_ARGS__, GOB_INTERNAL_FE_40, GOB_INTERNAL_FE_39, GOB_INTERNAL_FE_38, GOB_INTERNAL_FE_37, GOB_INTERNAL_FE_36, GOB_INTERNAL_FE_35, GOB_INTERNAL_FE_34, GOB_INTERNAL_FE_33, GOB_INTERNAL_FE_32, GOB_INTERNAL_FE_31, GOB_INTERNAL_FE_30, GOB_INTERNAL_FE_29, GOB_INTERNAL_FE_28, GOB_INTERNAL_FE_27, GOB_INTERNAL_FE_26, GOB_INTERNAL_FE_25, GOB_INTERNAL_FE_24, GOB_INTERNAL_FE_23, GOB_INTERNAL_FE_22, GOB_INTERNAL_FE_21, GOB_INTERNAL_FE_20, GOB_INTERNAL_FE_19, GOB_INTERNAL_FE_18, GOB_INTERNAL_FE_17, GOB_INTERNAL_FE_16, GOB_INTERNAL_FE_15, GOB_INTERNAL_FE_14, GOB_INTERNAL_FE_13, GOB_INTERNAL_FE_12, GOB_INTERNAL_FE_11, GOB_INTERNAL_FE_10, GOB_INTERNAL_FE_9, GOB_INTERNAL_FE_8, GOB_INTERNAL_FE_7, GOB_INTERNAL_FE_6, GOB_INTERNAL_FE_5, GOB_INTERNAL_FE_4, GOB_INTERNAL_FE_3, GOB_INTERNAL_FE_2, GOB_INTERNAL_FE_1)(T, __VA_ARGS__)
