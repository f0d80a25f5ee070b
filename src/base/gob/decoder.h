// base/gob/decoder.h: one gob stream in the receiving direction.
//
// A Decoder reads messages from a Source, keeps the type definitions the peer sent, and
// decodes each value into a C++ object, matching struct fields by name: fields the object
// does not have are skipped whatever their type, fields the peer did not send keep their
// value, a field whose kind differs is an error (as Go refuses it). Interface values decode
// into gob::Interface whatever their concrete type.
//
//   gob::MemorySource src(bytes);
//   gob::Decoder dec(&src);
//   RunInfo info;
//   if (base::Error err = dec.Decode(info); err) ...   // gob::IsEOF(err) at a clean end
//
// The input is untrusted: every length is checked against the bytes that remain, a message
// longer than `max_message` is refused, nesting is bounded. After an error the stream is
// out of step and must be dropped. Not thread-safe. Decode<T> is defined in codec.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/gob/type.h"
#include "base/gob/value.h"
#include "base/gob/wire.h"

namespace gob {

// Where a Decoder's bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes into p; 0 at the end of the input.
  virtual base::Result<std::size_t> Read(void* p, std::size_t n) = 0;
};

// A Source over bytes in memory; the bytes must outlive it.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  base::Result<std::size_t> Read(void* p, std::size_t n) override;

 private:
  std::string_view data_;
};

// A limit on the bytes that several decoders together hold in messages still arriving (a
// server's connections share one). Thread-safe.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  // Takes n bytes; false (taking nothing) when that would pass the limit.
  bool Take(std::size_t n);
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t InUse() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The clean end of a stream: no byte of a new message was read (the error "EOF", code kEOF).
bool IsEOF(const base::Error& err);

// A definition received from the peer.
struct WireType {
  Kind kind = Kind::kStruct;
  std::string name;
  std::int64_t elem = 0, key = 0, len = 0;
  std::vector<std::pair<std::string, std::int64_t>> fields;
};

// How a value of a wire type is decoded into a C++ type; built once per pair.
struct Plan {
  struct FieldPlan {
    DecodeFieldFn decode = nullptr;  // null: the field is skipped
    const Plan* plan = nullptr;
    std::int64_t wire_id = 0;
  };
  std::int64_t wire_id = 0;
  std::int64_t len = 0;  // arrays
  const Plan* elem = nullptr;
  const Plan* key = nullptr;
  std::vector<FieldPlan> fields;  // structs, by the sender's field number
  int matched = 0;                // structs: fields found in the C++ record
};

class Decoder {
 public:
  static constexpr std::size_t kDefaultMaxMessage = 8 << 20;

  explicit Decoder(Source* src, std::size_t max_message = kDefaultMaxMessage);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Charges the bytes of a message still arriving to `budget` (which must outlive the
  // decoder); a message that does not fit fails the stream. A message's buffer grows as its
  // bytes arrive, whatever length its prefix announces.
  void SetBudget(ByteBudget* budget) { budget_ = budget; }

  // Decodes the next value into v.
  template <class T>
  base::Error Decode(T& v);
  // Reads and drops the next value, whatever its type.
  base::Error Skip();
  // Decodes the next value with the type the peer gives it.
  base::Result<Interface> DecodeAny();

  // ---- used by the codecs ----
  bool ReadUint(std::uint64_t& x) {
    if (ReadUintFrom(p_, end_, x)) return true;
    return Fail(p_ >= end_ ? kUnexpectedEnd : "gob: encoded unsigned integer out of range");
  }
  bool ReadInt(std::int64_t& i) {
    std::uint64_t x = 0;
    if (!ReadUint(x)) return false;
    i = UnZigZag(x);
    return true;
  }
  // A length-prefixed byte string, viewed in the current message.
  bool ReadBytes(std::string_view& s);
  // A count of items that each take at least one byte.
  bool ReadCount(std::uint64_t& n);
  std::size_t Remaining() const { return static_cast<std::size_t>(end_ - p_); }
  bool Fail(std::string text);
  bool DecodeStruct(void* obj, const Plan& plan);
  bool DecodeInterface(Interface& out);
  bool SkipValue(std::int64_t wire_id);

  using DecodeFn = bool (*)(Decoder& d, void* obj, const Plan& plan);
  base::Error DecodeErased(const Type* type, void* obj, DecodeFn fn);

 private:
  static bool ReadUintFrom(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& x) {
    return gob::ReadUint(p, end, x);
  }
  bool Begin();
  bool RecvMessage();
  bool ReadSourceByte(std::uint8_t& b);
  bool ReadSourceFull(std::uint8_t* p, std::size_t n);
  void ReleaseHeld();
  // The id of the value's type, after any definitions before it; nothing when the stream
  // failed (err_ says why).
  std::optional<std::int64_t> DecodeTypeSequence(bool in_interface);
  bool RecvType(std::int64_t id);
  bool ReadWireType(WireType& w);
  const WireType* Wire(std::int64_t id) const;
  bool Compatible(const Type* local, std::int64_t wire_id, int depth);
  const Plan* GetPlan(const Type* local, std::int64_t wire_id);
  const Plan* Compile(const Type* local, std::int64_t wire_id);
  bool Skip(std::int64_t wire_id, int depth);
  bool SkipStruct(const WireType& w, int depth);
  const Type* TypeFromWire(std::int64_t id, int depth);
  bool DecodeDynamic(const Type* t, std::int64_t wire_id, Value& out, int depth);
  bool DecodeInterfaceAt(Interface& out, int depth);
  std::string TypeString(std::int64_t id, int depth = 0) const;

  Source* src_;
  std::size_t max_message_;
  ByteBudget* budget_ = nullptr;
  std::size_t held_ = 0;  // charged to budget_ by the message being read
  // Read-ahead from the source.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_pos_ = 0, in_len_ = 0;
  // The message being decoded.
  std::vector<std::uint8_t> msg_;
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  bool clean_eof_ = false;
  std::string err_;
  // The text of a stream that ends inside a message; its error carries kUnexpectedEOF.
  static constexpr const char* kUnexpectedEnd = "gob: unexpected EOF";
  // The stream's error: the clean end (kEOF), an end inside a message (kUnexpectedEOF), else
  // err_ as it reads.
  base::Error StreamError() const;
  bool failed_ = false;
  int depth_ = 0;

  std::unordered_map<std::int64_t, WireType> wire_;
  std::map<std::pair<const Type*, std::int64_t>, std::unique_ptr<Plan>> plans_;
  // Types built from the peer's definitions, shared with the interface values using them.
  struct Arena {
    std::deque<Type> types;
    std::unordered_map<std::int64_t, const Type*> by_id;
  };
  std::shared_ptr<Arena> arena_;
};

}  // namespace gob
