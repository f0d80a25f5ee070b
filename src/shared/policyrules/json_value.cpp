/*
 * Parses one JSON value into a JsonValue tree without recursion: Parser::Run keeps an explicit
 * stack of open containers and reads one value per loop pass into `slot`. An opened non-empty
 * container pushes a Frame and points `slot` at its first element. After a scalar or empty
 * container, a closing loop pops finished containers until it finds a comma (and the next slot) or
 * the end of the text. Values too deep to keep get a null slot and are still fully validated, and
 * every error is built by Fail/Invalid from the offending byte.
 */
#include "shared/policyrules/json_value.h"

#include <memory>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "shared/policyrules/unicode_fold.h"

namespace policyrules {
namespace {

// Compared with the stack size before each push, so 10000 nested opens succeed and the 10001st
// fails with "exceeded max depth".
constexpr std::size_t kMaxNestingDepth = 10000;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as it is shown in an error: quoted with single quotes, read as a Latin-1 character.
std::string QuoteChar(unsigned char c) {
  // The single quote is escaped by hand, and the double quote is returned bare, because the quoted
  // form below would mark it with a backslash.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  // The byte is taken as a code point, so 0xE9 is shown as its two-byte UTF-8 character rather
  // than as a raw byte.
  AppendRune(one, c);
  const std::string q = base::Quote(one);
  std::string out(1, '\'');
  // Keeps what lies between the first and last byte of the quoted form and rewraps it in single
  // quotes.
  out.append(q, 1, q.size() - 2);
  out += '\'';
  return out;
}

// Holds the input, the read position and the depth limit for kept values. Each Read* method starts
// at the current byte, advances `pos_` past what it accepts, and returns an empty error on
// success.
class Parser {
 public:
  Parser(std::string_view in, std::size_t keep_depth) : in_(in), keep_depth_(keep_depth) {}

  base::Result<JsonValue> Run();

 private:
  // A container being read, and the node it fills (null when it is not kept).
  struct Frame {
    bool object;
    JsonValue* node;
    // Depth of this container itself, compared with keep_depth_ to decide whether its elements are
    // kept.
    std::size_t depth;
  };

  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return in_[pos_]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(in_[pos_])) ++pos_;
  }

  // Requires a current byte, since Peek reads `in_[pos_]` unchecked; FailHere covers the
  // end-of-input case.
  base::Error Fail(std::string_view context) { return Invalid(QuoteChar(static_cast<unsigned char>(Peek())), context); }
  static base::Error Invalid(std::string_view quoted_char, std::string_view context) {
    std::string text = "invalid character ";
    text.append(quoted_char);
    text += ' ';
    text.append(context);
    return base::Error::New(std::move(text));
  }
  // A step that needs one more byte: at the end of the input the error reads as if a blank
  // had followed, since a blank is what ends a number or a literal.
  base::Error FailHere(std::string_view context) {
    if (AtEnd()) return Invalid("' '", context);
    return Fail(context);
  }
  static base::Error UnexpectedEnd() { return base::Error::New("unexpected end of JSON input"); }

  base::Error ReadString(std::string* out);
  base::Error ReadNumber();
  base::Error ReadLiteral(std::string_view word);
  base::Error ReadKey(std::string* key);

  std::string_view in_;
  std::size_t keep_depth_;
  std::size_t pos_ = 0;
};

base::Error Parser::ReadString(std::string* out) {
  // Callers call this only when Peek() is '"'. `out` may be null, in which case the string is
  // checked but nothing is stored.
  ++pos_;  // the opening quote
  while (true) {
    if (AtEnd()) return UnexpectedEnd();
    const auto c = static_cast<unsigned char>(Peek());
    if (c == '"') {
      ++pos_;
      return {};
    }
    // Raw control bytes, including an unescaped tab or newline, are rejected.
    if (c < 0x20) return Fail("in string literal");
    if (c == '\\') {
      ++pos_;
      if (AtEnd()) return FailHere("in string escape code");
      const char e = Peek();
      ++pos_;
      switch (e) {
        case '"': case '\\': case '/':
          if (out) *out += e;
          continue;
        case 'b': if (out) *out += '\b'; continue;
        case 'f': if (out) *out += '\f'; continue;
        case 'n': if (out) *out += '\n'; continue;
        case 'r': if (out) *out += '\r'; continue;
        case 't': if (out) *out += '\t'; continue;
        case 'u': break;
        default:
          // Steps back so the error quotes the bad escape letter: `"\x"` reports 'x'.
          --pos_;
          return Fail("in string escape code");
      }
      // Reads exactly four hex digits, most significant first: `00e9` gives 0xE9.
      auto read_u4 = [&](char32_t& r) -> base::Error {
        r = 0;
        for (int i = 0; i < 4; ++i) {
          if (AtEnd()) return FailHere("in \\u hexadecimal character escape");
          const auto h = base::HexDigitValue(Peek());
          if (!h) return Fail("in \\u hexadecimal character escape");
          r = r << 4 | char32_t(*h);
          ++pos_;
        }
        return {};
      };
      char32_t r;
      if (base::Error err = read_u4(r)) return err;
      if (r >= 0xD800 && r <= 0xDFFF) {
        // A high surrogate followed by an escaped low one is one code point; any other
        // surrogate stands for U+FFFD, and what follows is read on its own.
        const bool high = r < 0xDC00;
        if (high && in_.substr(pos_, 2) == "\\u") {
          const std::size_t save = pos_;
          pos_ += 2;
          char32_t r2;
          base::Error err = read_u4(r2);
          if (!err && r2 >= 0xDC00 && r2 <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
          } else {
            pos_ = save;  // re-read as an escape of its own, reporting its errors there
            r = kRuneError;
          }
        } else {
          r = kRuneError;
        }
      }
      if (out) AppendRune(*out, r);
      continue;
    }
    if (c < 0x80) {
      if (out) *out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    // A lead byte that does not start a valid sequence decodes with size 1 and is stored as
    // U+FFFD. Valid sequences are copied byte for byte.
    const DecodedRune d = DecodeRune(in_.substr(pos_));
    if (out) {
      if (d.rune == kRuneError && d.size == 1) {
        AppendRune(*out, kRuneError);
      } else {
        out->append(in_.substr(pos_, d.size));
      }
    }
    pos_ += d.size;
  }
}

base::Error Parser::ReadNumber() {
  // Run calls this only on '-' or a digit; a '-' must be followed by a digit.
  if (Peek() == '-') {
    ++pos_;
    if (AtEnd() || !IsDigit(Peek())) return FailHere("in numeric literal");
  }
  // A leading 0 is the whole integer part, so in "01" the '1' is left over and fails later as
  // "after top-level value".
  if (Peek() == '0') {
    ++pos_;
  } else {
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  if (!AtEnd() && Peek() == '.') {
    ++pos_;
    if (AtEnd() || !IsDigit(Peek())) return FailHere("after decimal point in numeric literal");
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  // The exponent takes an optional sign and at least one digit, so "1e" and "1e+" both fail here.
  if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
    ++pos_;
    if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
    if (AtEnd() || !IsDigit(Peek())) return FailHere("in exponent of numeric literal");
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  return {};
}

base::Error Parser::ReadLiteral(std::string_view word) {
  // Run has matched the first letter. For "tru" at the end of input, the error reads "invalid
  // character ' ' in literal true (expecting 'e')".
  ++pos_;  // the first letter, already seen
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (AtEnd() || Peek() != word[i]) {
      std::string context = "in literal ";
      context.append(word);
      context += " (expecting ";
      context += QuoteChar(static_cast<unsigned char>(word[i]));
      context += ')';
      return FailHere(context);
    }
    ++pos_;
  }
  return {};
}

// `key` is null when the object is not kept; the key is still validated, then discarded.
base::Error Parser::ReadKey(std::string* key) {
  SkipBlanks();
  if (AtEnd()) return UnexpectedEnd();
  if (Peek() != '"') return Fail("looking for beginning of object key string");
  if (base::Error err = ReadString(key)) return err;
  SkipBlanks();
  if (AtEnd()) return UnexpectedEnd();
  if (Peek() != ':') return Fail("after object key");
  ++pos_;
  return {};
}

base::Result<JsonValue> Parser::Run() {
  JsonValue root;
  std::vector<Frame> stack;
  // Where the next value goes: a kept node, or nowhere when it is too deep to keep.
  JsonValue* slot = &root;
  std::size_t depth = 0;

  // The slot of the next element of the container on top of the stack.
  auto next_slot = [&](std::string key) -> JsonValue* {
    Frame& top = stack.back();
    if (top.node == nullptr || top.depth >= keep_depth_) return nullptr;
    if (top.object) {
      // Earlier pointers into this vector may move, but they refer only to finished siblings.
      // Frames point into the parents' vectors, which do not grow while a child is open.
      top.node->members.push_back({std::move(key), {}});
      return &top.node->members.back().value;
    }
    top.node->items.emplace_back();
    return &top.node->items.back();
  };

  SkipBlanks();
  while (true) {
    // Read one value into `slot`.
    if (AtEnd()) return base::Fail(UnexpectedEnd());
    const char c = Peek();
    const std::size_t begin = pos_;
    if (slot) slot->begin = begin;
    bool opened = false;
    base::Error err;
    if (c == '{' || c == '[') {
      if (stack.size() + 1 > kMaxNestingDepth) return base::Fail(Fail("exceeded max depth"));
      if (slot) slot->kind = c == '{' ? JsonValue::Kind::kObject : JsonValue::Kind::kArray;
      // The frame stores the slot, which is possibly null, and the depth before entering.
      stack.push_back({c == '{', slot, depth});
      ++pos_;
      SkipBlanks();
      if (AtEnd()) return base::Fail(UnexpectedEnd());
      // An empty container is popped at once without touching `depth`, and its end is set below
      // like a scalar's.
      if (Peek() == (c == '{' ? '}' : ']')) {
        ++pos_;
        stack.pop_back();
      } else {
        std::string key;
        if (c == '{') {
          err = ReadKey(stack.back().node ? &key : nullptr);
        }
        if (!err) {
          slot = next_slot(std::move(key));
          ++depth;
          SkipBlanks();
          // Skips the closing checks so that the next pass reads the first element.
          opened = true;
        }
      }
    } else if (c == '"') {
      err = ReadString(slot ? &slot->text : nullptr);
      if (slot) slot->kind = JsonValue::Kind::kString;
    } else if (c == '-' || IsDigit(c)) {
      err = ReadNumber();
      if (slot) slot->kind = JsonValue::Kind::kNumber;
    } else if (c == 't' || c == 'f') {
      err = ReadLiteral(c == 't' ? "true" : "false");
      if (slot) slot->kind = JsonValue::Kind::kBool;
    } else if (c == 'n') {
      // null leaves the slot's kind at its default, kNull.
      err = ReadLiteral("null");
    } else {
      err = Fail("looking for beginning of value");
    }
    if (err) return base::Fail(err);
    if (opened) continue;
    // Non-empty containers instead get their end when their closing bracket is read.
    if (slot) slot->end = pos_;

    // The value is complete: close containers and find where the next value goes.
    bool more = false;
    // Each pass either finds a comma and the next slot, closes the top container and retries with
    // its parent, or fails. In "[1]]", once the array closes, the stack is empty and the second
    // ']' fails "after top-level value".
    while (!stack.empty()) {
      Frame& top = stack.back();
      SkipBlanks();
      if (AtEnd()) return base::Fail(UnexpectedEnd());
      const char d = Peek();
      if (d == ',') {
        ++pos_;
        std::string key;
        if (top.object) {
          if (base::Error e = ReadKey(top.node ? &key : nullptr)) return base::Fail(e);
        }
        slot = next_slot(std::move(key));
        SkipBlanks();
        more = true;
        break;
      }
      if (d == (top.object ? '}' : ']')) {
        ++pos_;
        if (top.node) top.node->end = pos_;
        stack.pop_back();
        --depth;
        continue;
      }
      return base::Fail(Fail(top.object ? "after object key:value pair" : "after array element"));
    }
    if (more) continue;
    SkipBlanks();
    // Only blanks may follow the top-level value.
    if (!AtEnd()) return base::Fail(Fail("after top-level value"));
    return root;
  }
}

}  // namespace

std::string_view KindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::kNull: return "null";
    case JsonValue::Kind::kBool: return "bool";
    case JsonValue::Kind::kNumber: return "number";
    case JsonValue::Kind::kString: return "string";
    case JsonValue::Kind::kArray: return "array";
    case JsonValue::Kind::kObject: return "object";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

// Each call uses a fresh Parser, so no position or stack carries over between calls.
base::Result<JsonValue> ParseJson(std::string_view text, std::size_t keep_depth) {
  return Parser(text, keep_depth).Run();
}

}  // namespace policyrules
