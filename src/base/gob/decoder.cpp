/*
 * Reads gob messages from a Source, keeps the peer's type definitions, and decodes each value in
 * one of three ways: into a C++ object through a Plan compiled once per (C++ type, wire id) pair,
 * by skipping it, or into a dynamic Value whose Type is rebuilt from the definitions in the shared
 * arena. Each public entry first calls Begin, which drops what the last value left in its message.
 * It then calls DecodeTypeSequence, which takes in definitions until a value's type id appears.
 * Only the first failure's text is kept in err_, and once failed_ is set every later entry returns
 * the same StreamError. When a ByteBudget is set, a message's bytes are charged to it as they
 * arrive and given back once the message is complete or has failed.
 */
#include "base/gob/decoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "base/gofmt.h"

namespace gob {

namespace {

// Limits the recursion of Compatible, Skip, TypeFromWire, DecodeDynamic and DecodeInterfaceAt, so
// deeply nested input fails the stream instead of recursing without bound.
constexpr int kMaxDepth = 256;            // nesting of values and of type definitions
// RecvType checks this before storing each definition.
constexpr std::size_t kMaxTypes = 10000;  // definitions one stream may send
// Skip and DecodeInterfaceAt fail the stream on an interface name longer than this.
constexpr std::size_t kMaxName = 1024;    // interface type names
// 65536 bytes: the size of one refill of the read-ahead buffer, and the first step by which a
// message buffer grows.
constexpr std::size_t kReadAhead = 64 << 10;

}  // namespace

// The kEOF code comes only from StreamError when clean_eof_ is set, which happens when no byte of
// a new message was read.
bool IsEOF(const base::Error& err) { return err.Is(base::ErrorCode::kEOF); }

// Picks one of three errors. A clean end gives EndOfFile. If err_ holds the kUnexpectedEnd text,
// the error carries kUnexpectedEOF; the std::string is compared by content. Any other text gives a
// plain error.
base::Error Decoder::StreamError() const {
  if (clean_eof_) return base::Error::EndOfFile();
  if (err_ == kUnexpectedEnd) return base::Error::WithCode(base::ErrorCode::kUnexpectedEOF, err_);
  return base::Error::New(err_);
}

// Copies at most what remains, then advances the view. Once the view is empty it returns 0, which
// the decoder reads as the end of input.
base::Result<std::size_t> MemorySource::Read(void* p, std::size_t n) {
  n = std::min(n, data_.size());
  std::memcpy(p, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

// A compare-exchange loop. On a lost race, used is reloaded and the check runs again. The test n >
// limit_ comes first so that limit_ - n cannot wrap. Example: limit 100, used 90, n 20 gives 90 >
// 80, so the call refuses and takes nothing.
bool ByteBudget::Take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

// arena_ exists from the start so that types built for interface values can share it.
Decoder::Decoder(Source* src, std::size_t max_message)
    : src_(src), max_message_(max_message), arena_(std::make_shared<Arena>()) {}

// Gives back any bytes still charged to the budget.
Decoder::~Decoder() { ReleaseHeld(); }

void Decoder::ReleaseHeld() {
  // Zeroing held_ makes a repeated call give nothing twice.
  if (budget_ && held_ > 0) budget_->Give(held_);
  held_ = 0;
}

// Only the first failure text is kept. It always returns false, so callers can write `return
// Fail(...)`.
bool Decoder::Fail(std::string text) {
  if (!failed_) {
    failed_ = true;
    err_ = std::move(text);
  }
  return false;
}

// ---- messages ----

bool Decoder::ReadSourceByte(std::uint8_t& b) {
  // Refills only when the buffered bytes are used up. The buffer is allocated on the first refill.
  if (in_pos_ == in_len_) {
    // Not cleared: only the bytes a read brings are used (and only their pages are touched).
    if (!in_) in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
    auto n = src_->Read(in_.get(), kReadAhead);
    if (!n) return Fail(n.error().Text());
    // The end of input returns false without failing, so the caller decides whether this is a
    // clean end or an end inside a message.
    if (*n == 0) return false;
    in_pos_ = 0;
    in_len_ = *n;
  }
  b = in_[in_pos_++];
  return true;
}

// Drains the buffered read-ahead first, then reads the rest straight from the source into p,
// looping over short reads. A zero-byte read here means the input ended inside a message.
bool Decoder::ReadSourceFull(std::uint8_t* p, std::size_t n) {
  const std::size_t have = std::min(n, in_len_ - in_pos_);
  if (have > 0) std::memcpy(p, in_.get() + in_pos_, have);
  in_pos_ += have;
  p += have;
  n -= have;
  while (n > 0) {
    auto got = src_->Read(p, n);
    if (!got) return Fail(got.error().Text());
    if (*got == 0) return Fail(kUnexpectedEnd);
    p += *got;
    n -= *got;
  }
  return true;
}

// The length prefix uses gob's unsigned encoding. A first byte below 0x80 is the length itself.
// Otherwise its negation as int8 is the number of big-endian bytes that follow. Example: 0xFE
// gives 2, and the bytes 0x01 0x00 then give 256.
bool Decoder::RecvMessage() {
  std::uint8_t b;
  if (!ReadSourceByte(b)) {
    // Input that ends before any byte of a prefix is the clean end: clean_eof_ is set and "EOF"
    // becomes the stream's text.
    if (!failed_) {
      clean_eof_ = true;
      Fail("EOF");
    }
    return false;
  }
  std::uint64_t n = b;
  if (b >= 0x80) {
    const int nb = -static_cast<std::int8_t>(b);
    // More than 8 bytes cannot fit in a uint64.
    if (nb > 8) return Fail("gob: encoded unsigned integer out of range");
    n = 0;
    for (int i = 0; i < nb; ++i) {
      // Input that ends after the prefix has started is an unexpected end, not a clean one.
      if (!ReadSourceByte(b)) return Fail(kUnexpectedEnd);
      n = (n << 8) | b;
    }
  }
  if (n == 0) return Fail("gob: empty message");
  if (n > max_message_) {
    return Fail(base::Sprintf("gob: message of %d bytes exceeds the limit of %d", n, max_message_));
  }
  // The buffer grows as the bytes arrive: a prefix alone reserves nothing. A large buffer of
  // the last message is not kept for the next one.
  if (msg_.capacity() > kReadAhead) std::vector<std::uint8_t>().swap(msg_);
  // Each step is at least kReadAhead and otherwise as large as the bytes already read, so the
  // buffer roughly doubles. Example: n = 300000 reads 65536, 65536, 131072, then 37856 bytes. Each
  // step is charged before its resize.
  std::size_t have = 0;
  while (have < n) {
    const std::size_t step = std::min<std::size_t>(n - have, std::max(kReadAhead, have));
    // On refusal, everything held for this message is given back before the stream fails.
    if (budget_ && !budget_->Take(step)) {
      ReleaseHeld();
      return Fail(base::Sprintf("gob: message of %d bytes refused: too many bytes pending on all connections", n));
    }
    held_ += step;
    msg_.resize(have + step);
    if (!ReadSourceFull(msg_.data() + have, step)) {
      ReleaseHeld();
      return false;
    }
    have += step;
  }
  // Once the message is complete its bytes are no longer charged, though msg_ keeps the buffer.
  ReleaseHeld();
  // From here on, p_ and end_ delimit the current message for every Read* helper.
  p_ = msg_.data();
  end_ = p_ + n;
  return true;
}

bool Decoder::Begin() {
  // A failed stream stays failed, and every entry sees false here.
  if (failed_) return false;
  // Whatever the last value left in its message is dropped, as Go does.
  p_ = end_;
  return true;
}

// Each message starts with a signed id. A negative id introduces a definition of type -id, and a
// non-negative id is the value's type. Example: a message starting with -65 stores definition 65,
// and a following message starting with 65 returns 65. `first` makes an end before anything was
// read a clean end only at top level.
std::optional<std::int64_t> Decoder::DecodeTypeSequence(bool in_interface) {
  bool first = !in_interface;
  for (;;) {
    // Inside an interface the rest of the current message is used first, and only then a new one
    // is read.
    if (p_ == end_ && !RecvMessage()) {
      if (!first && clean_eof_) {
        // A definition has already been consumed, so an end here is unexpected. err_ is written
        // directly because Fail would keep the earlier "EOF".
        clean_eof_ = false;
        err_ = kUnexpectedEnd;
      }
      return std::nullopt;
    }
    std::int64_t id = 0;
    if (!ReadInt(id)) return std::nullopt;
    if (id >= 0) return id;
    // The minimum int64 has no positive negation.
    if (id == std::numeric_limits<std::int64_t>::min()) return Fail("gob: bad type id"), std::nullopt;
    if (!RecvType(-id)) return std::nullopt;
    // At top level a definition must fill its message. Inside an interface a byte count follows
    // it, and that count is read and dropped.
    if (p_ < end_) {
      if (!in_interface) return Fail("gob: extra data in buffer"), std::nullopt;
      std::uint64_t count = 0;  // the byte count of the next part of the interface value
      if (!ReadUint(count)) return std::nullopt;
    }
    first = false;
  }
}

// ---- type definitions ----

namespace {

// Calls each(fieldnum) for every field of a struct value in the current message, up to
// and including field `max_field`.
template <class F>
bool ReadFields(Decoder& d, int max_field, F&& each) {
  // Field numbers are sent as deltas starting from -1, and a delta of 0 ends the struct, as does
  // the end of the message. Example: with max_field 1 and field -1, a delta of 2 reaches field 1,
  // while a delta of 3 fails. `field` never passes max_field, so the bound is never negative.
  std::int64_t field = -1;
  while (d.Remaining() > 0) {
    std::uint64_t delta = 0;
    if (!d.ReadUint(delta)) return false;
    if (delta == 0) break;
    if (delta > static_cast<std::uint64_t>(max_field - field)) {
      return d.Fail("gob: bad data: field numbers out of bounds");
    }
    field += static_cast<std::int64_t>(delta);
    if (!each(static_cast<int>(field))) return false;
  }
  return true;
}

// Type ids are held to the int32 range.
bool ReadId(Decoder& d, std::int64_t& id) {
  if (!d.ReadInt(id)) return false;
  if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
    return d.Fail("gob: type id out of range");
  }
  return true;
}

// Field 0 of the common part is the name. Field 1 is an id that is read and discarded.
bool ReadCommon(Decoder& d, WireType& w) {
  return ReadFields(d, 1, [&](int f) {
    if (f == 0) {
      std::string_view s;
      if (!d.ReadBytes(s)) return false;
      // Copied because s points into msg_, which the next message may replace.
      w.name = s;
      return true;
    }
    std::int64_t id = 0;
    return ReadId(d, id);
  });
}

}  // namespace

bool Decoder::ReadWireType(WireType& w) {
  bool got = false;
  // The outer field number selects the kind: 0 array, 1 slice, 2 struct, 3 map, 4 to 6 the
  // marshaler kinds. Each variant is a nested struct with its own field limit. If more than one
  // outer field arrives, the later one sets w.kind.
  bool ok = ReadFields(*this, 6, [&](int kind) {
    got = true;
    switch (kind) {
      case 0:
        w.kind = Kind::kArray;
        return ReadFields(*this, 2, [&](int f) {
          if (f == 0) return ReadCommon(*this, w);
          if (f == 1) return ReadId(*this, w.elem);
          // Field 2 of an array is its length.
          return ReadInt(w.len);
        });
      case 1:
        w.kind = Kind::kSlice;
        return ReadFields(*this, 1, [&](int f) { return f == 0 ? ReadCommon(*this, w) : ReadId(*this, w.elem); });
      case 2:
        w.kind = Kind::kStruct;
        return ReadFields(*this, 1, [&](int f) {
          if (f == 0) return ReadCommon(*this, w);
          std::uint64_t n = 0;
          // ReadCount bounds n by the bytes left in the message, so the resize cannot exceed what
          // the message could describe.
          if (!ReadCount(n)) return false;
          w.fields.resize(n);
          for (auto& [name, id] : w.fields) {
            // Each field entry is itself a struct: field 0 is the name, field 1 the type id.
            bool field_ok = ReadFields(*this, 1, [&](int g) {
              if (g == 1) return ReadId(*this, id);
              std::string_view s;
              if (!ReadBytes(s)) return false;
              name = s;
              return true;
            });
            if (!field_ok) return false;
          }
          return true;
        });
      case 3:
        w.kind = Kind::kMap;
        return ReadFields(*this, 2, [&](int f) {
          if (f == 0) return ReadCommon(*this, w);
          // Field 1 is the key type, field 2 the element type.
          return ReadId(*this, f == 1 ? w.key : w.elem);
        });
      default:
        w.kind = kind == 4 ? Kind::kGobEncoder : kind == 5 ? Kind::kBinaryMarshaler : Kind::kTextMarshaler;
        // The marshaler kinds carry only the common part.
        return ReadFields(*this, 0, [&](int) { return ReadCommon(*this, w); });
    }
  });
  if (!ok) return false;
  // An outer struct with no field defines nothing.
  if (!got) return Fail("gob: type definition names no kind");
  if (w.kind == Kind::kArray && w.len < 0) return Fail("gob: negative array length in type definition");
  for (const auto& f : w.fields) {
    if (f.first.empty()) return Fail("gob: empty name for remote field of type " + w.name);
  }
  return true;
}

bool Decoder::RecvType(std::int64_t id) {
  // Ids below kFirstUserId and ids already defined are both reported as duplicates. A definition
  // is stored only after it has parsed in full.
  if (id < kFirstUserId || wire_.contains(id)) return Fail("gob: duplicate type received");
  if (wire_.size() >= kMaxTypes) return Fail("gob: too many type definitions");
  WireType w;
  if (!ReadWireType(w)) return false;
  wire_.emplace(id, std::move(w));
  return true;
}

const WireType* Decoder::Wire(std::int64_t id) const {
  auto it = wire_.find(id);
  // Built-in ids are never stored here, so they return null as unknown ids do.
  return it == wire_.end() ? nullptr : &it->second;
}

// Builds a type name for error messages. Ids 1 to 8 are built-in names. Named structs print their
// name, and past depth 8 expansion stops. Example: a slice of maps from string to int gives
// "[]map[string]int".
std::string Decoder::TypeString(std::int64_t id, int depth) const {
  static const char* const kBasic[] = {"", "bool", "int", "uint", "float", "bytes", "string", "complex", "interface"};
  if (id >= 1 && id <= 8) return kBasic[id];
  const WireType* w = Wire(id);
  if (!w) return "<nil>";
  if (depth > 8 || (!w->name.empty() && w->kind == Kind::kStruct)) return w->name;
  switch (w->kind) {
    case Kind::kArray: return base::Sprintf("[%d]", w->len) + TypeString(w->elem, depth + 1);
    case Kind::kSlice: return "[]" + TypeString(w->elem, depth + 1);
    case Kind::kMap: return "map[" + TypeString(w->key, depth + 1) + "]" + TypeString(w->elem, depth + 1);
    default: return w->name;
  }
}

// ---- matching C++ types with the peer's ----

bool Decoder::Compatible(const Type* local, std::int64_t wire_id, int depth) {
  // A basic local type must match its built-in id exactly. Composites need the same kind and,
  // recursively, compatible elements, with equal lengths for arrays. Structs match on kind alone,
  // and their fields are checked in Compile. Any other kind that IsBasic does not cover is
  // refused.
  if (depth > kMaxDepth) return false;
  if (local->IsBasic()) return wire_id == local->builtin_id;
  const WireType* w = Wire(wire_id);
  if (!w) return false;
  switch (local->kind) {
    case Kind::kArray:
      return w->kind == Kind::kArray && w->len == local->len && Compatible(local->elem, w->elem, depth + 1);
    case Kind::kSlice:
      return w->kind == Kind::kSlice && Compatible(local->elem, w->elem, depth + 1);
    case Kind::kMap:
      return w->kind == Kind::kMap && Compatible(local->key, w->key, depth + 1) &&
             Compatible(local->elem, w->elem, depth + 1);
    case Kind::kStruct:
      return w->kind == Kind::kStruct;
    default:
      return false;
  }
}

const Plan* Decoder::GetPlan(const Type* local, std::int64_t wire_id) {
  auto it = plans_.find({local, wire_id});
  if (it != plans_.end()) return it->second.get();
  return Compile(local, wire_id);
}

// The plan is inserted before its children are compiled, so a recursive type finds its own entry
// and the recursion stops. std::map keeps node addresses across the nested insertions. On failure
// the entry is erased, and fail(err_) keeps the first error because Fail ignores later text.
const Plan* Decoder::Compile(const Type* local, std::int64_t wire_id) {
  auto key = std::make_pair(local, wire_id);
  Plan* plan = plans_.emplace(key, std::make_unique<Plan>()).first->second.get();
  plan->wire_id = wire_id;
  auto fail = [&](std::string text) -> const Plan* {
    plans_.erase(key);
    Fail(std::move(text));
    return nullptr;
  };
  // Callers check Compatible before building a plan, and it needs Wire to find composite ids, so w
  // is non-null in the composite cases.
  const WireType* w = Wire(wire_id);
  switch (local->kind) {
    case Kind::kArray:
      plan->len = local->len;
      if (!(plan->elem = GetPlan(local->elem, w->elem))) return fail(err_);
      break;
    case Kind::kSlice:
      if (!(plan->elem = GetPlan(local->elem, w->elem))) return fail(err_);
      break;
    case Kind::kMap:
      if (!(plan->key = GetPlan(local->key, w->key))) return fail(err_);
      if (!(plan->elem = GetPlan(local->elem, w->elem))) return fail(err_);
      break;
    case Kind::kStruct:
      // There is one FieldPlan per sender field number. A field with no local counterpart keeps a
      // null decode, and DecodeStruct skips it by its wire_id.
      plan->fields.resize(w->fields.size());
      for (std::size_t i = 0; i < w->fields.size(); ++i) {
        const auto& [name, id] = w->fields[i];
        Plan::FieldPlan& fp = plan->fields[i];
        fp.wire_id = id;
        auto lf = std::find_if(local->fields.begin(), local->fields.end(),
                               [&](const Field& f) { return f.name == name; });
        if (lf == local->fields.end()) continue;
        // A field present on both sides must have compatible types, or the whole plan fails.
        if (!Compatible(lf->type, id, 0)) {
          return fail("gob: wrong type (" + lf->type->go_string + ") for received field " + w->name + "." + name);
        }
        if (!(fp.plan = GetPlan(lf->type, id))) return fail(err_);
        fp.decode = lf->decode;
        ++plan->matched;
      }
      break;
    default:
      break;
  }
  return plan;
}

// ---- values ----

bool Decoder::ReadBytes(std::string_view& s) {
  std::uint64_t n = 0;
  if (!ReadUint(n)) return false;
  if (n > Remaining()) return Fail(base::Sprintf("gob: invalid length %d: exceeds input size %d", n, Remaining()));
  s = std::string_view(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return true;
}

// Every item takes at least one byte, so a count larger than the bytes left fails before anything
// is allocated. Example: a count of 1000000 with 10 bytes left fails here.
bool Decoder::ReadCount(std::uint64_t& n) {
  if (!ReadUint(n)) return false;
  if (n > Remaining()) return Fail(base::Sprintf("gob: length %d exceeds input size %d", n, Remaining()));
  return true;
}

bool Decoder::DecodeStruct(void* obj, const Plan& plan) {
  std::int64_t field = -1;
  const auto nfields = static_cast<std::int64_t>(plan.fields.size());
  while (p_ < end_) {
    std::uint64_t delta = 0;
    if (!ReadUint(delta)) return false;
    if (delta == 0) break;
    // With nfields 0 the bound is 0, so every nonzero delta fails. Example: with 3 fields and
    // field -1, a delta of 3 reaches field 2 and a delta of 4 fails.
    if (delta > static_cast<std::uint64_t>(nfields - 1 - field)) {
      return Fail("gob: bad data: field numbers out of bounds");
    }
    field += static_cast<std::int64_t>(delta);
    const Plan::FieldPlan& fp = plan.fields[field];
    if (fp.decode) {
      if (!fp.decode(*this, obj, *fp.plan)) return false;
    } else if (!Skip(fp.wire_id, 0)) {
      return false;
    }
  }
  return true;
}

// The type-erased body of Decode<T>. A top-level value that is not a struct is sent as a
// singleton, with a zero delta before it. Checks run in order: compatibility, then the plan, then
// struct matching or the singleton delta. Only then does fn write into obj.
base::Error Decoder::DecodeErased(const Type* type, void* obj, DecodeFn fn) {
  auto result = [&] { return StreamError(); };
  if (!Begin()) return result();
  const std::optional<std::int64_t> sequence = DecodeTypeSequence(false);
  if (!sequence) return result();
  const std::int64_t id = *sequence;
  if (!Compatible(type, id, 0)) {
    if (type->kind == Kind::kStruct) {
      Fail("gob: type mismatch in decoder: want struct type " + type->go_string + "; got non-struct");
    } else if (type->kind == Kind::kInterface) {
      Fail("gob: local interface type " + type->go_string +
           " can only be decoded from remote interface type; received concrete type " + TypeString(id));
    } else {
      Fail("gob: decoding into local type " + type->go_string + ", received remote type " + TypeString(id));
    }
    return result();
  }
  const Plan* plan = GetPlan(type, id);
  if (!plan) return result();
  if (type->kind == Kind::kStruct) {
    // A struct shares no fields with the sender only if neither side has fields; otherwise the
    // mismatch fails.
    if (plan->matched == 0 && !type->fields.empty() && !plan->fields.empty()) {
      Fail("gob: type mismatch: no fields matched compiling decoder for " + type->name);
      return result();
    }
  } else {
    std::uint64_t delta = 0;
    if (!ReadUint(delta)) return result();
    if (delta != 0) {
      Fail("gob: decode: corrupted data: non-zero delta for singleton");
      return result();
    }
  }
  if (!fn(*this, obj, *plan)) return result();
  return {};
}

base::Error Decoder::Skip() {
  if (!Begin()) return StreamError();
  const std::optional<std::int64_t> id = DecodeTypeSequence(false);
  bool ok = id.has_value();
  if (ok) {
    // Wire returns null for built-in ids, so those take the singleton branch.
    const WireType* w = Wire(*id);
    if (w && w->kind == Kind::kStruct) {
      ok = SkipStruct(*w, 0);
    } else {
      std::uint64_t delta = 0;
      // Fail returns false, so a nonzero delta ends the chain before Skip runs.
      ok = ReadUint(delta) && (delta == 0 || Fail("gob: decode: corrupted data: non-zero delta for singleton")) &&
           Skip(*id, 0);
    }
  }
  if (ok) return {};
  return StreamError();
}

// Rebuilds the value's type from the definitions and decodes it dynamically. Basic types use
// StaticRef, and the others are referenced through TypeRef together with arena_.
base::Result<Interface> Decoder::DecodeAny() {
  auto error = [&] { return StreamError(); };
  if (!Begin()) return base::Fail(error());
  const std::optional<std::int64_t> id = DecodeTypeSequence(false);
  if (!id) return base::Fail(error());
  const Type* t = TypeFromWire(*id, 0);
  if (!t) {
    Fail("gob: unknown type id or corrupted data");
    return base::Fail(error());
  }
  Interface out;
  out.name = t->go_string;
  out.type = t->IsBasic() ? StaticRef(t) : TypeRef(arena_, t);
  if (t->kind != Kind::kStruct) {
    std::uint64_t delta = 0;
    if (!ReadUint(delta)) return base::Fail(error());
    if (delta != 0) {
      Fail("gob: decode: corrupted data: non-zero delta for singleton");
      return base::Fail(error());
    }
  }
  if (!DecodeDynamic(t, *id, out.value, 0)) return base::Fail(error());
  return out;
}

// The number of fields in the wire definition bounds the field numbers. Each field present is
// skipped by its wire type, one level deeper.
bool Decoder::SkipStruct(const WireType& w, int depth) {
  std::int64_t field = -1;
  const auto nfields = static_cast<std::int64_t>(w.fields.size());
  while (p_ < end_) {
    std::uint64_t delta = 0;
    if (!ReadUint(delta)) return false;
    if (delta == 0) break;
    if (delta > static_cast<std::uint64_t>(nfields - 1 - field)) {
      return Fail("gob: bad data: field numbers out of bounds");
    }
    field += static_cast<std::int64_t>(delta);
    if (!Skip(w.fields[field].second, depth + 1)) return false;
  }
  return true;
}

bool Decoder::SkipValue(std::int64_t wire_id) { return Skip(wire_id, 0); }

// Every scalar, a float's bits included, is one unsigned varint, and complex is two. Bytes and
// strings are length-prefixed. An interface is a name, with the empty name meaning nil, then a
// type sequence, then a byte count of value bytes that are skipped whole.
bool Decoder::Skip(std::int64_t wire_id, int depth) {
  if (depth > kMaxDepth) return Fail("gob: invalid nesting depth");
  std::uint64_t x = 0;
  std::string_view s;
  switch (wire_id) {
    case kIdBool:
    case kIdInt:
    case kIdUint:
    case kIdFloat:
      return ReadUint(x);
    case kIdComplex:
      return ReadUint(x) && ReadUint(x);
    case kIdBytes:
    case kIdString:
      return ReadBytes(s);
    case kIdInterface: {
      if (!ReadBytes(s)) return false;
      if (s.empty()) return true;  // nil
      if (s.size() > kMaxName) return Fail("gob: interface type name too long");
      // May read further messages if the definitions continue past this one.
      if (!DecodeTypeSequence(true)) return false;
      if (!ReadCount(x)) return false;
      // ReadCount has checked that x is no more than Remaining(), so p_ stays inside the message.
      p_ += x;
      return true;
    }
    default:
      break;
  }
  const WireType* w = Wire(wire_id);
  if (!w) return Fail("gob: bad data: undefined type " + std::to_string(wire_id));
  switch (w->kind) {
    case Kind::kArray:
      if (!ReadUint(x)) return false;
      // The sent length must equal the length in the definition.
      if (x != static_cast<std::uint64_t>(w->len)) return Fail("gob: length mismatch in ignoreArray");
      for (std::uint64_t i = 0; i < x; ++i) {
        if (!Skip(w->elem, depth + 1)) return false;
      }
      return true;
    case Kind::kSlice:
      if (!ReadCount(x)) return false;
      for (std::uint64_t i = 0; i < x; ++i) {
        if (!Skip(w->elem, depth + 1)) return false;
      }
      return true;
    case Kind::kMap:
      if (!ReadCount(x)) return false;
      for (std::uint64_t i = 0; i < x; ++i) {
        if (!Skip(w->key, depth + 1) || !Skip(w->elem, depth + 1)) return false;
      }
      return true;
    case Kind::kStruct:
      return SkipStruct(*w, depth);
    default:
      // The marshaler kinds travel as byte strings.
      return ReadBytes(s);
  }
}

// ---- values of types known only at run time ----

const Type* Decoder::TypeFromWire(std::int64_t id, int depth) {
  // Built-in ids map to static types. Any other id is built once in the arena and cached in by_id.
  // The id is registered before its parts are filled in, so a self-referring definition finds the
  // partly built type. std::deque keeps element addresses stable as more types are appended.
  switch (id) {
    case kIdBool: return BoolType();
    case kIdInt: return IntType();
    case kIdUint: return UintType();
    case kIdFloat: return Float64Type();
    case kIdBytes: return BytesType();
    case kIdString: return StringType();
    case kIdComplex: return ComplexType();
    case kIdInterface: return InterfaceType();
    default: break;
  }
  if (auto it = arena_->by_id.find(id); it != arena_->by_id.end()) return it->second;
  const WireType* w = Wire(id);
  if (!w || depth > kMaxDepth) return nullptr;
  Type& t = arena_->types.emplace_back();
  arena_->by_id[id] = &t;
  t.kind = w->kind;
  switch (w->kind) {
    case Kind::kStruct:
      t.name = w->name;
      t.go_string = w->name;
      for (const auto& [name, fid] : w->fields) {
        const Type* ft = TypeFromWire(fid, depth + 1);
        if (!ft) return nullptr;
        t.fields.push_back(Field{name, ft, nullptr});
      }
      break;
    case Kind::kArray:
    case Kind::kSlice:
      t.len = w->len;
      if (!(t.elem = TypeFromWire(w->elem, depth + 1))) return nullptr;
      // A named array or slice keeps its name, and an unnamed one gets a name built from its
      // element.
      t.go_string = !w->name.empty()                ? w->name
                    : w->kind == Kind::kArray ? ArrayGoString(t.len, t.elem)
                                                    : SliceGoString(t.elem);
      break;
    case Kind::kMap:
      if (!(t.key = TypeFromWire(w->key, depth + 1))) return nullptr;
      if (!(t.elem = TypeFromWire(w->elem, depth + 1))) return nullptr;
      t.go_string = w->name.empty() ? MapGoString(t.key, t.elem) : w->name;
      break;
    default:
      t.name = w->name;
      t.go_string = w->name;
      break;
  }
  return &t;
}

// Decodes according to the kind of the local Type. wire_id is used only to find the wire ids of
// nested elements, keys and struct fields. When no definition exists, id 0 is passed down.
bool Decoder::DecodeDynamic(const Type* t, std::int64_t wire_id, Value& out, int depth) {
  if (depth > kMaxDepth) return Fail("gob: invalid nesting depth");
  std::uint64_t x = 0;
  std::string_view s;
  switch (t->kind) {
    case Kind::kBool:
      if (!ReadUint(x)) return false;
      out = Value(x != 0);
      return true;
    case Kind::kInt: {
      std::int64_t i = 0;
      if (!ReadInt(i)) return false;
      out = Value(i);
      return true;
    }
    case Kind::kUint:
      if (!ReadUint(x)) return false;
      out = Value(x);
      return true;
    case Kind::kFloat:
      if (!ReadUint(x)) return false;
      out = Value(FloatFromBits(x));
      return true;
    case Kind::kComplex: {
      std::uint64_t y = 0;
      if (!ReadUint(x) || !ReadUint(y)) return false;
      out = Value(std::complex<double>(FloatFromBits(x), FloatFromBits(y)));
      return true;
    }
    case Kind::kString:
      if (!ReadBytes(s)) return false;
      out = Value(std::string(s));
      return true;
    case Kind::kBytes:
      if (!ReadBytes(s)) return false;
      out = Value(Value::Bytes{std::string(s)});
      return true;
    case Kind::kInterface: {
      Interface i;
      if (!DecodeInterfaceAt(i, depth + 1)) return false;
      out = Value(std::move(i));
      return true;
    }
    case Kind::kArray:
    case Kind::kSlice: {
      if (!ReadCount(x)) return false;
      if (t->kind == Kind::kArray && x != static_cast<std::uint64_t>(t->len)) {
        return Fail("gob: length mismatch in decodeArray");
      }
      // The count passed ReadCount, so the list is no larger than the bytes left in the message.
      Value::List list(x);
      const WireType* w = Wire(wire_id);
      for (auto& item : list) {
        if (!DecodeDynamic(t->elem, w ? w->elem : 0, item, depth + 1)) return false;
      }
      out = Value(std::move(list));
      return true;
    }
    case Kind::kMap: {
      if (!ReadCount(x)) return false;
      const WireType* w = Wire(wire_id);
      Value::Map map;
      // The reserve is bounded by ReadCount in the same way.
      map.reserve(x);
      for (std::uint64_t i = 0; i < x; ++i) {
        auto& [k, v] = map.emplace_back();
        if (!DecodeDynamic(t->key, w ? w->key : 0, k, depth + 1) ||
            !DecodeDynamic(t->elem, w ? w->elem : 0, v, depth + 1)) {
          return false;
        }
      }
      out = Value(std::move(map));
      return true;
    }
    case Kind::kStruct: {
      const WireType* w = Wire(wire_id);
      Value::Fields fields;
      // Indexed by the sender's field number. Fields that are not sent stay default Values.
      fields.v.resize(t->fields.size());
      std::int64_t field = -1;
      const auto nfields = static_cast<std::int64_t>(t->fields.size());
      while (p_ < end_) {
        std::uint64_t delta = 0;
        if (!ReadUint(delta)) return false;
        if (delta == 0) break;
        if (delta > static_cast<std::uint64_t>(nfields - 1 - field)) {
          return Fail("gob: bad data: field numbers out of bounds");
        }
        field += static_cast<std::int64_t>(delta);
        // TypeFromWire built t's fields one per wire field, in the same order, so one index serves
        // both.
        if (!DecodeDynamic(t->fields[field].type, w ? w->fields[field].second : 0, fields.v[field], depth + 1)) {
          return false;
        }
      }
      out = Value(std::move(fields));
      return true;
    }
    default:
      // The marshaler kinds are kept as opaque bytes.
      if (!ReadBytes(s)) return false;
      out = Value(Value::Opaque{std::string(s)});
      return true;
  }
}

bool Decoder::DecodeInterface(Interface& out) { return DecodeInterfaceAt(out, 0); }

// The layout is a name (empty means nil), then a type sequence that may hold definitions, then a
// byte count that is read but not checked, then a zero delta for non-structs, then the value.
bool Decoder::DecodeInterfaceAt(Interface& out, int depth) {
  if (depth > kMaxDepth) return Fail("gob: invalid nesting depth");
  std::string_view s;
  if (!ReadBytes(s)) return false;
  if (s.empty()) {
    out = Interface{};
    return true;
  }
  if (s.size() > kMaxName) return Fail("gob: interface type name too long");
  std::string name(s);  // the next message may replace the buffer s points into
  const std::optional<std::int64_t> id = DecodeTypeSequence(true);
  if (!id) return false;
  std::uint64_t count = 0;
  if (!ReadUint(count)) return false;
  const Type* t = TypeFromWire(*id, depth);
  if (!t) return Fail("gob: bad data: undefined type " + std::to_string(*id));
  Value v;
  if (t->kind != Kind::kStruct) {
    std::uint64_t delta = 0;
    if (!ReadUint(delta)) return false;
    if (delta != 0) return Fail("gob: decode: corrupted data: non-zero delta for singleton");
  }
  if (!DecodeDynamic(t, *id, v, depth + 1)) return false;
  // out is assigned only after the value decodes fully, so a failure leaves it unchanged.
  out.name = std::move(name);
  out.type = t->IsBasic() ? StaticRef(t) : TypeRef(arena_, t);
  out.value = std::move(v);
  return true;
}

}  // namespace gob
