// base/gofmt.h: printf-style formatting with the verbs and value forms of the system's log
// and message texts (%v %+v %s %d %x %X %q %t %f %g %c %p %%, flags "+-# 0", width and
// precision, '*' not supported).
//
//   std::string s = base::Sprintf("Got task %+v on pool %s:\n", task, name);
//
// Values print in their default forms: integers in decimal, floats shortest-first, bools as
// true/false, texts as they are, errors as their text (a nil error as "<nil>"), durations as
// "1.5s", sequences as "[a b]", maps as "map[k:v]" (keys in order), optionals as the value
// or "<nil>". A type of our own prints through a function found by argument-dependent lookup:
//
//   void GoFormat(std::string& out, const MyType& v, bool plus);   // %v, or %+v when plus
//
// A wrong verb, a missing or an extra argument is written into the text in the forms
// "%!d(string=x)", "%!d(MISSING)", "%!(EXTRA int=1)", never reported otherwise. Text that is
// not the format (an argument) is never interpreted.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

// Go's quoted form of a text: double quotes, backslash escapes for quotes, backslashes and
// control characters, \xNN for bytes that are not UTF-8, printable characters as they are.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// A duration in Go's form: "0s", "1.5s", "2m0s", "1h2m3.5s", "350ms", "42µs", "7ns".
std::string GoDuration(std::chrono::nanoseconds d);

namespace gofmt_internal {

struct Arg;
using Appender = void (*)(std::string& out, const void* obj, bool plus);

// One argument, viewed without copying. Valid only during the call that formats it.
struct Arg {
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kText, kBytes, kError, kPointer, kDuration, kCustom };
  Kind kind = Kind::kNil;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string_view text;
  const void* obj = nullptr;
  Appender append = nullptr;  // kCustom, kError
  const char* type_name = "";
};

template <class T>
concept HasGoFormat = requires(std::string& out, const T& v) { GoFormat(out, v, true); };

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept Sequence = requires(const T& v) {
  std::begin(v);
  std::end(v);
} && !TextLike<T>;

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
Arg MakeArg(const T& v);

// Appends the %v form of any supported value.
template <class T>
void AppendValue(std::string& out, const T& v, bool plus);

void AppendArg(std::string& out, const Arg& a, bool plus);

// The %v form of a value of our own type, a sequence or a map.
template <class T>
void AppendComposite(std::string& out, const T& v, bool plus) {
  if constexpr (HasGoFormat<T>) {
    GoFormat(out, v, plus);
  } else if constexpr (IsMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, k, plus);
      out += ':';
      AppendValue(out, val, plus);
    }
    out += ']';
  } else {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, e, plus);
    }
    out += ']';
  }
}

template <class T>
void AppendValueThunk(std::string& out, const void* obj, bool plus) {
  AppendComposite(out, *static_cast<const T*>(obj), plus);
}

template <class T>
void AppendValue(std::string& out, const T& v, bool plus) {
  AppendArg(out, MakeArg(v), plus);
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  if constexpr (HasGoFormat<T>) {
    a.kind = Arg::Kind::kCustom;
    a.obj = &v;
    a.append = &AppendValueThunk<T>;
    a.type_name = "struct";
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
    a.type_name = "bool";
  } else if constexpr (std::is_same_v<T, char>) {
    a.kind = Arg::Kind::kInt;  // a lone char is a number, as a byte is
    a.i = static_cast<unsigned char>(v);
    a.type_name = "uint8";
  } else if constexpr (std::is_enum_v<T>) {
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<std::int64_t>(v);
    a.type_name = "int";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
    a.type_name = sizeof(T) == 8 ? "int64" : "int";
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
    a.type_name = sizeof(T) == 8 ? "uint64" : "uint32";
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Arg::Kind::kFloat;
    a.f = static_cast<double>(v);
    a.type_name = "float64";
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    a.kind = Arg::Kind::kBytes;
    a.text = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    a.type_name = "[]uint8";
  } else if constexpr (TextLike<T>) {
    a.kind = Arg::Kind::kText;
    a.text = std::string_view(v);
    a.type_name = "string";
  } else if constexpr (std::is_same_v<T, Error>) {
    if (v) {
      a.kind = Arg::Kind::kError;
      a.obj = &v;
      a.type_name = "error";
    }
  } else if constexpr (IsDuration<T>::value) {
    a.kind = Arg::Kind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.type_name = "time.Duration";
  } else if constexpr (IsOptional<T>::value) {
    if (v) return MakeArg(*v);
  } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    if (v != nullptr) {
      a.kind = Arg::Kind::kPointer;
      a.u = reinterpret_cast<std::uintptr_t>(v);
      a.type_name = "pointer";
    }
  } else if constexpr (requires { v.get(); }) {  // smart pointers print their pointee
    if (v) return MakeArg(*v);
  } else {
    static_assert(Sequence<T>, "no Go form for this type: give it a GoFormat function");
    a.kind = Arg::Kind::kCustom;
    a.obj = &v;
    a.append = &AppendValueThunk<T>;
    a.type_name = "slice";
  }
  return a;
}

std::string Format(std::string_view format, std::span<const Arg> args);
void AppendFormat(std::string& out, std::string_view format, std::span<const Arg> args);

}  // namespace gofmt_internal

// Formats `format` with `args` (see the file comment).
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const gofmt_internal::Arg list[] = {gofmt_internal::MakeArg(args)..., gofmt_internal::Arg{}};
  return gofmt_internal::Format(format, std::span(list, sizeof...(Args)));
}

template <class... Args>
void AppendSprintf(std::string& out, std::string_view format, const Args&... args) {
  const gofmt_internal::Arg list[] = {gofmt_internal::MakeArg(args)..., gofmt_internal::Arg{}};
  gofmt_internal::AppendFormat(out, format, std::span(list, sizeof...(Args)));
}

// The values in their default forms, separated by single spaces (Go's Sprintln without the
// newline).
template <class... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, gofmt_internal::AppendValue(out, args, false)), ...);
  return out;
}

// The %v form of one value.
template <class T>
std::string Sprint(const T& v) {
  std::string out;
  gofmt_internal::AppendValue(out, v, false);
  return out;
}

}  // namespace base
