// base/gob/encoder.h: one gob stream in the sending direction.
//
// An Encoder remembers which types it has defined on its stream and numbers them from 65 in
// the order Go gives them ids, so a fresh stream writes exactly the bytes a fresh Go
// process writes for the same values. `Encode` appends the messages of one value (type
// definitions first, when new) to a caller's buffer; the caller writes the buffer out.
//
//   gob::Encoder enc;
//   std::string out;
//   if (base::Error err = enc.Encode(out, job); err) ...
//
// Not thread-safe: one value at a time per stream. Encode<T> is defined in codec.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/gob/type.h"
#include "base/gob/value.h"

namespace gob {

class Encoder {
 public:
  Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends to `out` the definitions of the types of `v` that this stream has not sent yet,
  // then the message holding `v`. On error `out` may hold part of the messages and the
  // stream must not be used further.
  template <class T>
  base::Error Encode(std::string& out, const T& v);

  // Encodes a value whose type is known at run time only.
  base::Error EncodeDynamic(std::string& out, const Type* type, const Value& v);

  // ---- used by the codecs ----
  // The buffer the current value is written into.
  std::string& buf() { return *b_; }
  void WriteInterface(const Interface& v);
  void WriteDynamic(const Type* t, const Value& v);
  // True when a struct field of type `t` holding `v` must be sent.
  static bool DynamicFieldSent(const Type* t, const Value& v);
  void SetError(std::string text);

  using EncodeFn = void (*)(Encoder& e, const void* v);
  base::Error EncodeErased(std::string& out, const Type* type, const void* v, EncodeFn fn);

 private:
  std::int64_t Assign(const Type* t, const std::string& reach_name);
  std::int64_t IdOf(const Type* t);
  void SendTypeDescriptor(std::string& w, std::string& b, const Type* t);
  bool SendType(std::string& w, std::string& b, const Type* t);
  bool SendActualType(std::string& w, std::string& b, const Type* t);
  void AppendWireType(std::string& b, const Type* t, std::int64_t id);
  static void WriteMessage(std::string& w, std::string& b);
  std::string* TakeBuffer();
  void ReturnBuffer(std::string* b);

  std::unordered_map<const Type*, std::int64_t> ids_;
  std::unordered_map<const Type*, std::string> names_;
  std::unordered_set<const Type*> sent_;
  std::int64_t next_id_ = 64;
  std::vector<std::string*> writers_;
  std::string* b_ = nullptr;
  std::string msg_;
  // Buffers for the values inside interface values, one per nesting level.
  std::vector<std::unique_ptr<std::string>> nested_;
  std::size_t depth_ = 0;
  std::string err_;
  bool failed_ = false;
};

}  // namespace gob
