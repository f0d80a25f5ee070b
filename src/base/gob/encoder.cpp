/*
 * Turns values into Go gob messages on one stream. EncodeErased resets the per-call state and
 * sends any type definitions the stream has not sent yet. It then writes the value's type id and
 * lets a codec callback, or WriteDynamic, fill the value buffer, which is framed with its byte
 * count. Assign numbers types from 65 in Go's order and records the name each definition carries,
 * and sent_ keeps each type to one definition per stream. Interface values are written into
 * per-depth buffers from nested_ and framed into the enclosing buffer, while writers_ tracks where
 * their type definitions go.
 */
#include "base/gob/encoder.h"

#include "base/gob/wire.h"
#include "base/gofmt.h"

namespace gob {

namespace {
// Room kept in front of every message for its byte count, so that the count can be put in
// place without moving the message.
constexpr std::size_t kSpaceForLength = 9;
// Interface values nest no deeper than this on the sending side either.
constexpr std::size_t kMaxNesting = 100;

// Decides whether a value carries its own field deltas as a struct or needs the leading field-0
// byte that EncodeErased and WriteInterface add.
bool IsStructLike(const Type* t) { return t->kind == Kind::kStruct; }
}  // namespace

Encoder::Encoder() { msg_.reserve(256); }

// Keeps the first error of a call; later failures do not replace its text. EncodeErased clears
// both fields at the start of each call.
void Encoder::SetError(std::string text) {
  if (!failed_) {
    failed_ = true;
    err_ = std::move(text);
  }
}

// Frames the bytes that b holds after its 9 reserved bytes and appends them to w. The count goes
// into the tail of the reserved space and only that tail is copied out. For a 5-byte payload the
// count is the single byte 0x05 at offset 8, while a 200-byte payload takes the multi-byte
// unsigned form and starts further left. The 9-byte array fits the longest form of a 64-bit count.
// Afterwards b is cut back to its reserved prefix for the next message.
void Encoder::WriteMessage(std::string& w, std::string& b) {
  const std::size_t len = b.size() - kSpaceForLength;
  char count[9];
  std::size_t n = 0;
  if (len < 0x80) {
    count[n++] = static_cast<char>(len);
  } else {
    std::string tmp;
    AppendUint(tmp, len);
    for (char c : tmp) count[n++] = c;
  }
  const std::size_t offset = kSpaceForLength - n;
  b.replace(offset, n, count, n);
  w.append(b, offset, std::string::npos);
  b.resize(kSpaceForLength);
}

// Hands out the buffer for the current interface nesting level, creating it on first use. The
// buffers live behind unique_ptr so that pointers held in b_ and writers_ stay valid when nested_
// grows. Each one is reset to just the reserved prefix that WriteMessage expects.
std::string* Encoder::TakeBuffer() {
  if (depth_ == nested_.size()) nested_.push_back(std::make_unique<std::string>());
  std::string* b = nested_[depth_++].get();
  b->assign(kSpaceForLength, '\0');
  return b;
}

// Only steps the level back; the buffer stays in nested_ and is reused by the next value at that
// depth.
void Encoder::ReturnBuffer(std::string*) { --depth_; }

// Ids are granted the way Go grants them when it first meets a type: a struct before its
// fields, an array, slice or map after its elements. The name a definition carries is the
// one the type was first reached by: its own name at the top, the Go printed form of an
// unnamed field type, nothing for array and map elements, the element's own name for a
// slice element.
std::int64_t Encoder::Assign(const Type* t, const std::string& reach_name) {
  // Basic types keep their builtin ids and are never recorded. A type that already has an id
  // returns it at once, so each type is granted once per stream.
  if (t->IsBasic()) return t->builtin_id;
  if (auto it = ids_.find(t); it != ids_.end()) return it->second;
  auto grant = [&] {
    // next_id_ starts at 64, so the first type granted on a stream gets 65.
    ids_[t] = ++next_id_;
    names_[t] = reach_name;
  };
  switch (t->kind) {
    case Kind::kStruct:
      // Granting the struct before visiting its fields means a field type that leads back to this
      // struct finds its id in ids_, and the recursion stops.
      grant();
      for (const Field& f : t->fields) {
        Assign(f.type, f.type->name.empty() ? f.type->go_string : f.type->name);
      }
      break;
    case Kind::kArray:
      Assign(t->elem, "");
      grant();
      break;
    case Kind::kMap:
      Assign(t->key, "");
      Assign(t->elem, "");
      grant();
      break;
    case Kind::kSlice:
      Assign(t->elem, t->elem->name);
      grant();
      break;
    default:  // the self-encoding kinds
      grant();
      break;
  }
  return ids_[t];
}

// ids_.at throws std::out_of_range for a non-basic type that Assign has not numbered, so every
// composite type must be assigned before its id is asked for.
std::int64_t Encoder::IdOf(const Type* t) { return t->IsBasic() ? t->builtin_id : ids_.at(t); }

void Encoder::SendTypeDescriptor(std::string& w, std::string& b, const Type* t) {
  if (t->IsBasic() || sent_.contains(t)) return;
  // Numbers the whole type tree first, with the type's own name as the name its definition
  // carries, so every id a definition refers to exists before SendType writes it.
  Assign(t, t->name);
  SendType(w, b, t);
}

bool Encoder::SendType(std::string& w, std::string& b, const Type* t) {
  if (t->IsBasic()) return false;
  return SendActualType(w, b, t);
}

// Writes the definition and marks the type sent before descending, so a type reached again through
// its components is not defined twice. Then it sends the definitions of its field, element and key
// types after it. Returns false when nothing was written.
bool Encoder::SendActualType(std::string& w, std::string& b, const Type* t) {
  if (sent_.contains(t)) return false;
  const std::int64_t id = IdOf(t);
  // A negative id marks the message as a type definition rather than a value.
  AppendInt(b, -id);
  AppendWireType(b, t, id);
  // Whatever the buffer held before the definition goes out with it, as Go sends it.
  WriteMessage(w, b);
  sent_.insert(t);
  switch (t->kind) {
    case Kind::kStruct:
      for (const Field& f : t->fields) SendType(w, b, f.type);
      break;
    case Kind::kArray:
    case Kind::kSlice:
      SendType(w, b, t->elem);
      break;
    case Kind::kMap:
      SendType(w, b, t->key);
      SendType(w, b, t->elem);
      break;
    default:
      break;
  }
  return true;
}

namespace {

// Writes a struct value field by field, with the field deltas of the stream format.
class StructWriter {
 public:
  explicit StructWriter(std::string& b) : b_(b) {}
  // Writes the distance from the previous field number. last_ starts at -1, so fields 0 and 3 come
  // out as deltas 1 and 3.
  void Field(int n) {
    AppendUint(b_, static_cast<std::uint64_t>(n - last_));
    last_ = n;
  }
  // A zero delta ends the struct.
  void End() { b_.push_back(0); }

 private:
  std::string& b_;
  int last_ = -1;
};

// Writes the name-and-id part shared by every definition. An empty name is left out, so the id
// field then appears as delta 2 from the start.
void AppendCommon(std::string& b, const std::string& name, std::int64_t id) {
  StructWriter c(b);
  if (!name.empty()) {
    c.Field(0);
    AppendString(b, name);
  }
  c.Field(1);
  AppendInt(b, id);
  c.End();
}

}  // namespace

// Writes the definition as a struct whose single present field gives the kind: 0 array, 1 slice, 2
// struct, 3 map, and 4 to 6 the self-encoding kinds. Any other kind writes only the closing zero.
void Encoder::AppendWireType(std::string& b, const Type* t, std::int64_t id) {
  const std::string& name = names_[t];
  StructWriter wire(b);
  switch (t->kind) {
    case Kind::kArray: {
      wire.Field(0);
      StructWriter a(b);
      a.Field(0);
      AppendCommon(b, name, id);
      a.Field(1);
      AppendInt(b, IdOf(t->elem));
      // A zero length is left out, as any zero field is.
      if (t->len != 0) {
        a.Field(2);
        AppendInt(b, t->len);
      }
      a.End();
      break;
    }
    case Kind::kSlice: {
      wire.Field(1);
      StructWriter s(b);
      s.Field(0);
      AppendCommon(b, name, id);
      s.Field(1);
      AppendInt(b, IdOf(t->elem));
      s.End();
      break;
    }
    case Kind::kStruct: {
      wire.Field(2);
      StructWriter s(b);
      s.Field(0);
      AppendCommon(b, name, id);
      // The field list is a count followed by one small struct per field, each numbering its
      // deltas from -1 on its own. A struct with no fields leaves the list out.
      if (!t->fields.empty()) {
        s.Field(1);
        AppendUint(b, t->fields.size());
        for (const Field& f : t->fields) {
          StructWriter ft(b);
          ft.Field(0);
          AppendString(b, f.name);
          ft.Field(1);
          AppendInt(b, IdOf(f.type));
          ft.End();
        }
      }
      s.End();
      break;
    }
    case Kind::kMap: {
      wire.Field(3);
      StructWriter m(b);
      m.Field(0);
      AppendCommon(b, name, id);
      m.Field(1);
      AppendInt(b, IdOf(t->key));
      m.Field(2);
      AppendInt(b, IdOf(t->elem));
      m.End();
      break;
    }
    case Kind::kGobEncoder:
    case Kind::kBinaryMarshaler:
    case Kind::kTextMarshaler: {
      wire.Field(t->kind == Kind::kGobEncoder ? 4 : t->kind == Kind::kBinaryMarshaler ? 5 : 6);
      StructWriter g(b);
      g.Field(0);
      AppendCommon(b, name, id);
      g.End();
      break;
    }
    default:
      break;
  }
  wire.End();
}

// Resets everything tied to the previous call except the type tables, so ids and sent definitions
// carry over between values on the same stream.
base::Error Encoder::EncodeErased(std::string& out, const Type* type, const void* v, EncodeFn fn) {
  failed_ = false;
  err_.clear();
  writers_.assign(1, &out);
  depth_ = 0;
  msg_.assign(kSpaceForLength, '\0');
  b_ = &msg_;
  // Type definitions go straight to out as separate messages, ahead of the value message that msg_
  // is building.
  SendTypeDescriptor(out, msg_, type);
  if (type->IsBasic()) sent_.insert(type);
  AppendInt(msg_, IdOf(type));
  if (!IsStructLike(type)) msg_.push_back(0);  // a value that is not a struct travels as field 0
  fn(*this, v);
  // On failure the value message is dropped, but definitions already appended to out and recorded
  // in sent_ stay.
  if (failed_) return base::Error::New(err_);
  WriteMessage(out, msg_);
  return {};
}

base::Error Encoder::EncodeDynamic(std::string& out, const Type* type, const Value& v) {
  // The type and value reach the callback through a stack struct because EncodeFn is a plain
  // function pointer, so the lambda may not capture. The struct lives until EncodeErased returns.
  struct Ctx {
    const Type* t;
    const Value* v;
  } ctx{type, &v};
  return EncodeErased(out, type, &ctx, [](Encoder& e, const void* p) {
    const auto* c = static_cast<const Ctx*>(p);
    e.WriteDynamic(c->t, *c->v);
  });
}

void Encoder::WriteInterface(const Interface& v) {
  // b is taken before b_ is switched to the nested buffer, so it still names the enclosing buffer
  // when the framed value is appended back to it.
  std::string& b = *b_;
  // A nil interface is just an empty name, written as the count 0.
  if (v.IsNil()) {
    AppendUint(b, 0);
    return;
  }
  if (!v.type) {
    SetError("gob: interface value " + base::Quote(v.name) + " has no type");
    return;
  }
  // depth_ counts the nested buffers in use, so at most 100 interface values can be open inside
  // one another before encoding is refused.
  if (depth_ >= kMaxNesting) {
    SetError("gob: interface values nested too deeply");
    return;
  }
  const Type* t = v.type.get();
  AppendString(b, v.name);
  // The dynamic type's definition goes to the writer of the enclosing message. That is out at the
  // top level, and the parent buffer inside another interface value.
  SendTypeDescriptor(*writers_.back(), b, t);
  AppendInt(b, IdOf(t));
  // While the inner value is written, b becomes the writer, so definitions needed by interfaces
  // nested inside it land in this buffer.
  writers_.push_back(&b);
  std::string* data = TakeBuffer();
  b_ = data;
  if (!IsStructLike(t)) data->push_back(0);
  WriteDynamic(t, v.value);
  b_ = &b;
  writers_.pop_back();
  // The inner value is framed with its own byte count inside the outer message; a 3-byte payload
  // is appended as 0x03 followed by those bytes.
  WriteMessage(b, *data);
  ReturnBuffer(data);
}

bool Encoder::DynamicFieldSent(const Type* t, const Value& v) {
  // Zero values are left out of structs. Structs and arrays always go, a complex with no stored
  // value counts as zero, and an interface goes only when it holds a non-nil value.
  switch (t->kind) {
    case Kind::kStruct:
    case Kind::kArray:
      return true;
    case Kind::kBool: return v.AsBool();
    case Kind::kInt: return v.AsInt() != 0;
    case Kind::kUint: return v.AsUint() != 0;
    case Kind::kFloat: return v.AsFloat() != 0;
    case Kind::kComplex: {
      const auto* c = std::get_if<std::complex<double>>(&v.rep);
      return c && *c != std::complex<double>();
    }
    case Kind::kString:
    case Kind::kBytes: return !v.AsString().empty();
    case Kind::kSlice: return !v.AsList().empty();
    case Kind::kMap: return !v.AsMap().empty();
    case Kind::kInterface: {
      const Interface* i = v.AsInterface();
      return i && !i->IsNil();
    }
    default:  // self-encoded values are present when they were received
      return std::holds_alternative<Value::Opaque>(v.rep);
  }
}

void Encoder::WriteDynamic(const Type* t, const Value& v) {
  std::string& b = *b_;
  switch (t->kind) {
    case Kind::kBool: AppendUint(b, v.AsBool() ? 1 : 0); break;
    case Kind::kInt: AppendInt(b, v.AsInt()); break;
    case Kind::kUint: AppendUint(b, v.AsUint()); break;
    case Kind::kFloat: AppendFloat(b, v.AsFloat()); break;
    case Kind::kComplex: {
      const auto* c = std::get_if<std::complex<double>>(&v.rep);
      AppendFloat(b, c ? c->real() : 0);
      AppendFloat(b, c ? c->imag() : 0);
      break;
    }
    case Kind::kString:
    case Kind::kBytes: AppendString(b, v.AsString()); break;
    case Kind::kInterface: {
      const Interface* i = v.AsInterface();
      WriteInterface(i ? *i : Interface{});
      break;
    }
    case Kind::kArray:
    case Kind::kSlice: {
      const auto& list = v.AsList();
      // An array always sends its declared length. A shorter list is padded with a default Value
      // and a longer one is cut, so a length-3 array holding one element writes 3, that element
      // and two zero values.
      const std::size_t n = t->kind == Kind::kArray ? static_cast<std::size_t>(t->len) : list.size();
      AppendUint(b, n);
      static const Value kZero;
      for (std::size_t i = 0; i < n; ++i) WriteDynamic(t->elem, i < list.size() ? list[i] : kZero);
      break;
    }
    case Kind::kMap: {
      const auto& m = v.AsMap();
      AppendUint(b, m.size());
      // Pairs go out in the iteration order of the stored map.
      for (const auto& [k, e] : m) {
        WriteDynamic(t->key, k);
        WriteDynamic(t->elem, e);
      }
      break;
    }
    case Kind::kStruct: {
      // Fields are matched to the type by position. A value with fewer entries than the type has
      // fields sends only those it has, and one holding no field list sends an empty struct.
      const auto* fields = std::get_if<Value::Fields>(&v.rep);
      StructWriter s(b);
      if (fields) {
        for (std::size_t i = 0; i < t->fields.size() && i < fields->v.size(); ++i) {
          if (!DynamicFieldSent(t->fields[i].type, fields->v[i])) continue;
          s.Field(static_cast<int>(i));
          WriteDynamic(t->fields[i].type, fields->v[i]);
        }
      }
      // b_ points at b again here, because WriteInterface restores it before returning, so this is
      // the struct's closing zero delta.
      b_->push_back(0);
      break;
    }
    default: {
      // Self-encoded values are sent back as the bytes they arrived with; anything else goes as an
      // empty byte string.
      const auto* o = std::get_if<Value::Opaque>(&v.rep);
      AppendString(b, o ? std::string_view(o->data) : std::string_view());
      break;
    }
  }
}

}  // namespace gob
