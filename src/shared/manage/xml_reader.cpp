/*
 * Reads XML by hand, with a Scanner that turns a string view into tokens (start tag, end tag,
 * text, other) and a stack in ReadFirstElement that builds an Element tree for the first top-level
 * element only. Each element keeps its decoded direct text and the raw slice of its inner XML,
 * taken from the token offsets. Mode switches between strict reading and a lenient one that
 * accepts bare and unquoted attributes, unknown entities and mismatched end tags. The first syntax
 * error stops reading and is reported as "XML syntax error on line N: ...". EscapeText goes the
 * other way, turning text into escaped XML for requests.
 */
#include "shared/manage/xml_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/utf8.h"

namespace manage::xml {
namespace {

// Every byte from 0x80 up counts as a name byte, so UTF-8 names pass without being decoded.
bool IsNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '.' || c == '-' || c >= 0x80;
}

// Digits, '.' and '-' may continue a name but cannot start one.
bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "a:b" names the element b; a name with no prefix, an empty side or several colons is
// taken whole.
std::string LocalName(std::string_view name) {
  // For example "a:b" gives "b", while ":b", "a:" and "a:b:c" are kept whole.
  auto colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size() ||
      name.find(':', colon + 1) != std::string_view::npos) {
    return std::string(name);
  }
  return std::string(name.substr(colon + 1));
}

// Only the fields that match kind are filled in. Start tags use name, attrs and self_closing; text
// tokens use text.
struct Token {
  enum class Kind { kStart, kEnd, kText, kOther, kEof };
  // Kind is kEof by default, so the empty Token that Fail returns also reads as end of input.
  Kind kind = Kind::kEof;
  std::string name;  // local name of a start or end tag
  std::vector<std::pair<std::string, std::string>> attrs;
  bool self_closing = false;
  std::string text;    // decoded character data
  // For an end tag, ReadFirstElement uses this offset as the end of the closed element's inner
  // XML.
  std::size_t begin = 0;  // offset of the token's first byte
};

// Holds only a view of the input, which must outlive the scanner and the tokens' offsets into it.
class Scanner {
 public:
  Scanner(std::string_view in, Mode mode) : in_(in), mode_(mode) {}

  std::size_t pos() const { return pos_; }
  // Sticky: once set, later failures keep the first message.
  const base::Error& error() const { return err_; }

  // The next token; kEof at the end of input, or with error() set on a syntax error.
  Token Next() {
    Token t;
    t.begin = pos_;
    // End of input with no error gives kEof.
    if (pos_ >= in_.size()) return t;
    // Text runs up to the next '<'. A Text failure has already set the error, so Fail is called
    // with no message.
    if (in_[pos_] != '<') {
      t.kind = Token::Kind::kText;
      if (!Text(0, t.text)) return Fail();
      return t;
    }
    ++pos_;
    // A '<' as the last byte is reported as unexpected EOF.
    if (AtEnd()) return Fail("unexpected EOF");
    switch (in_[pos_]) {
      case '/':
        return EndTag(t);
      case '?':
        return ProcInst(t);
      case '!':
        return Bang(t);
      default:
        return StartTag(t);
    }
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }

  // An empty message keeps an error already set by Text or Entity, and a second error never
  // replaces the first.
  Token Fail(std::string_view what = {}) {
    if (!err_ && !what.empty()) SetError(what);
    return Token{};
  }

  void SetError(std::string_view what) {
    auto line = 1 + std::count(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(std::min(pos_, in_.size())), '\n');
    std::string text = "XML syntax error on line " + std::to_string(line) + ": " + std::string(what);
    // Truncated input gets the kUnexpectedEOF code, so callers can tell cut-off data apart from
    // malformed data.
    err_ = what == "unexpected EOF" ? base::Error::WithCode(base::ErrorCode::kUnexpectedEOF, std::move(text))
                                    : base::Error::New(std::move(text));
  }

  void SkipSpace() {
    while (!AtEnd() && IsSpace(in_[pos_])) ++pos_;
  }

  // A name at the current position; empty when there is none.
  std::string_view Name() {
    std::size_t start = pos_;
    if (AtEnd() || !IsNameStart(static_cast<unsigned char>(in_[pos_]))) return {};
    while (!AtEnd() && IsNameByte(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    return in_.substr(start, pos_ - start);
  }

  // Whitespace is allowed between the name and '>', but attributes are not.
  Token EndTag(Token& t) {
    ++pos_;  // '/'
    auto name = Name();
    if (name.empty()) return Fail(AtEnd() ? "unexpected EOF" : "expected element name after </");
    SkipSpace();
    if (AtEnd()) return Fail("unexpected EOF");
    if (in_[pos_] != '>') return Fail("invalid characters between </" + LocalName(name) + " and >");
    ++pos_;
    t.kind = Token::Kind::kEnd;
    t.name = LocalName(name);
    return t;
  }

  // Everything up to the first "?>" is skipped unread, so an <?xml ...?> declaration becomes a
  // kOther token.
  Token ProcInst(Token& t) {
    ++pos_;  // '?'
    if (Name().empty()) return Fail(AtEnd() ? "unexpected EOF" : "expected target name after <?");
    auto end = in_.find("?>", pos_);
    if (end == std::string_view::npos) {
      pos_ = in_.size();
      return Fail("unexpected EOF");
    }
    pos_ = end + 2;
    t.kind = Token::Kind::kOther;
    return t;
  }

  // Comments, CDATA sections and directives all start at "<!". Comments and directives give
  // kOther; CDATA gives kText.
  Token Bang(Token& t) {
    ++pos_;  // '!'
    t.kind = Token::Kind::kOther;
    if (in_.substr(pos_).starts_with("--")) {
      // The first "--" after the opening must be followed by '>', so "<!-- a -- b -->" is
      // rejected.
      auto end = in_.find("--", pos_ + 2);
      if (end == std::string_view::npos) {
        pos_ = in_.size();
        return Fail("unexpected EOF");
      }
      pos_ = end + 2;
      if (AtEnd()) return Fail("unexpected EOF");
      if (in_[pos_] != '>') return Fail("invalid sequence \"--\" not allowed in comments");
      ++pos_;
      return t;
    }
    // A single '-' after "<!" is rejected here rather than read as a directive.
    if (!AtEnd() && in_[pos_] == '-') return Fail("invalid sequence <!- not part of <!--");
    if (!AtEnd() && in_[pos_] == '[') {
      if (!in_.substr(pos_).starts_with("[CDATA[")) {
        // With fewer than 7 bytes left the input may simply be cut short, so this case reports
        // EOF.
        return Fail(in_.size() - pos_ < 7 ? "unexpected EOF" : "invalid <![ sequence");
      }
      pos_ += 7;
      auto end = in_.find("]]>", pos_);
      if (end == std::string_view::npos) {
        pos_ = in_.size();
        return Fail("unexpected EOF in CDATA section");
      }
      t.kind = Token::Kind::kText;
      // CDATA content is taken literally. Entities are not decoded; only line ends are made line
      // feeds.
      AppendNewlines(t.text, in_.substr(pos_, end - pos_));
      pos_ = end + 3;
      return t;
    }
    // A directive such as <!DOCTYPE ...>: nested angle brackets and quoted text included.
    int depth = 0;
    char quote = 0;
    while (!AtEnd()) {
      char c = in_[pos_++];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        ++depth;
      } else if (c == '>') {
        if (depth == 0) return t;
        --depth;
      }
    }
    return Fail("unexpected EOF");
  }

  Token StartTag(Token& t) {
    auto name = Name();
    if (name.empty()) return Fail("expected element name after <");
    t.kind = Token::Kind::kStart;
    t.name = LocalName(name);
    // Each pass reads one attribute or the end of the tag. Whitespace between attributes is
    // optional.
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Fail("unexpected EOF");
      if (in_[pos_] == '/') {
        ++pos_;
        if (AtEnd()) return Fail("unexpected EOF");
        if (in_[pos_] != '>') return Fail("expected /> in element");
        ++pos_;
        t.self_closing = true;
        return t;
      }
      if (in_[pos_] == '>') {
        ++pos_;
        return t;
      }
      auto attr = Name();
      if (attr.empty()) return Fail("expected attribute name in element");
      SkipSpace();
      if (AtEnd()) return Fail("unexpected EOF");
      std::string value;
      // In lenient mode a bare attribute takes its own local name as its value, so <a checked>
      // gives checked="checked".
      if (in_[pos_] != '=') {
        if (mode_ == Mode::kStrict) return Fail("attribute name without = in element");
        value = LocalName(attr);
      } else {
        ++pos_;
        SkipSpace();
        if (AtEnd()) return Fail("unexpected EOF");
        char q = in_[pos_];
        // Quoted values go through Text, so entities are decoded and a '<' inside quotes is an
        // error.
        if (q == '"' || q == '\'') {
          ++pos_;
          if (!Text(q, value)) return Fail();
        } else if (mode_ == Mode::kStrict) {
          return Fail("unquoted or missing attribute value in element");
        } else {
          // In lenient mode an unquoted value takes letters, digits, '_', ':' and '-'. In <x
          // y=z/>, y gets "z" and the scan stops at '/'.
          while (!AtEnd()) {
            char c = in_[pos_];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '-')) {
              break;
            }
            value += c;
            ++pos_;
          }
          if (AtEnd()) return Fail("unexpected EOF");
        }
      }
      // Duplicate attributes are all kept in order. Element::Attr returns the last one.
      t.attrs.emplace_back(LocalName(attr), std::move(value));
    }
  }

  // Appends `raw` with its line ends made line feeds ("\r\n" and a lone "\r" become "\n").
  static void AppendNewlines(std::string& out, std::string_view raw) {
    // "\r\n" becomes one "\n", and a lone "\r" also becomes "\n".
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r') {
        out += '\n';
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      } else {
        out += raw[i];
      }
    }
  }

  // Character data up to the next '<' (quote == 0) or up to the closing quote, which is
  // consumed. Entity references are decoded; line ends become line feeds.
  bool Text(char quote, std::string& out) {
    while (!AtEnd()) {
      char c = in_[pos_];
      if (quote != 0 && c == quote) {
        ++pos_;
        return true;
      }
      if (c == '<') {
        if (quote != 0) {
          SetError("unescaped < inside quoted string");
          return false;
        }
        return true;
      }
      // "]]>" outside CDATA is an error in both modes.
      if (c == ']' && in_.substr(pos_).starts_with("]]>")) {
        SetError("unescaped ]]> not in CDATA section");
        return false;
      }
      if (c == '&') {
        if (!Entity(out)) return false;
        continue;
      }
      // Line ends are normalized here while reading, because this text is not copied in one piece
      // the way CDATA is.
      if (c == '\r') {
        out += '\n';
        ++pos_;
        if (!AtEnd() && in_[pos_] == '\n') ++pos_;
        continue;
      }
      out += c;
      ++pos_;
    }
    // EOF inside a quoted value is an error. EOF in plain text just ends the text.
    if (quote != 0) {
      SetError("unexpected EOF");
      return false;
    }
    return true;
  }

  // An entity reference at '&': decoded when known; else left as written (lenient) or an
  // error (strict).
  bool Entity(std::string& out) {
    std::size_t start = pos_++;
    std::size_t end = pos_;
    std::string decoded;
    bool known = false;
    // Numeric references: only a lowercase 'x' selects hex, and in decimal the loop stops at the
    // first hex letter.
    if (end < in_.size() && in_[end] == '#') {
      ++end;
      int base = 10;
      if (end < in_.size() && in_[end] == 'x') {
        base = 16;
        ++end;
      }
      std::size_t digits = end;
      while (end < in_.size() && std::isxdigit(static_cast<unsigned char>(in_[end])) &&
             (base == 16 || std::isdigit(static_cast<unsigned char>(in_[end])))) {
        ++end;
      }
      if (end < in_.size() && in_[end] == ';') {
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(in_.data() + digits, in_.data() + end, n, base);
        // The number needs at least one digit, must use every digit read, and must be at most
        // 0x10FFFF. For example, &#65; and &#x41; both decode to 'A'.
        if (ec == std::errc() && p == in_.data() + end && end > digits && n <= 0x10FFFF) {
          // The code point is appended through base::AppendRune.
          base::AppendRune(decoded, static_cast<char32_t>(n));
          known = true;
        }
        // The ';' is consumed even when the number is rejected, so a strict error message shows
        // it.
        ++end;
      }
    } else {
      while (end < in_.size() && IsNameByte(static_cast<unsigned char>(in_[end]))) ++end;
      std::string_view name = in_.substr(pos_, end - pos_);
      if (end < in_.size() && in_[end] == ';') {
        ++end;
        // Only the five predefined names are known; any other name is unknown.
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
        for (auto [n, ch] : kNamed) {
          if (name == n) {
            decoded = ch;
            known = true;
          }
        }
      }
    }
    // Input that ends before a known entity is complete, such as a trailing "&amp" with no ';', is
    // EOF in both modes.
    if (end >= in_.size() && !known) {
      pos_ = in_.size();
      SetError("unexpected EOF");
      return false;
    }
    if (known) {
      out += decoded;
      pos_ = end;
      return true;
    }
    if (mode_ == Mode::kStrict) {
      std::string ent(in_.substr(start, end - start));
      // For example "&foo bar" gives "invalid character entity &foo (no semicolon)", while "&foo;"
      // keeps its ';'.
      if (ent.back() != ';') ent += " (no semicolon)";
      SetError("invalid character entity " + ent);
      return false;
    }
    // Left as written; the bytes after "&" are read again as ordinary text.
    out += '&';
    return true;
  }

  std::string_view in_;
  Mode mode_;
  std::size_t pos_ = 0;
  base::Error err_;
};

// inner_begin is the offset just after the start tag's '>', where the element's inner XML starts.
struct Open {
  Element element;
  std::size_t inner_begin;
};

}  // namespace

// Searches only direct children, from last to first, so with duplicate names the last one wins.
const Element* Element::Child(std::string_view child_name) const {
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (it->name == child_name) return &*it;
  }
  return nullptr;
}

// Each step calls Child on the previous match. An empty path returns this element, and any missing
// step gives nullptr.
const Element* Element::Find(std::initializer_list<std::string_view> path) const {
  const Element* e = this;
  for (auto step : path) {
    e = e->Child(step);
    if (e == nullptr) return nullptr;
  }
  return e;
}

// Searches from the end, so a repeated attribute yields its last value.
std::optional<std::string_view> Element::Attr(std::string_view attr_name) const {
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    if (it->first == attr_name) return std::string_view(it->second);
  }
  return std::nullopt;
}

// Reading stops at the end of the first top-level element. Text, comments and directives before it
// are dropped, and anything after it is never scanned.
base::Result<Element> ReadFirstElement(std::string_view data, Mode mode) {
  Scanner s(data, mode);
  std::vector<Open> stack;

  // Closes the innermost open element; its inner XML ends at `end`. True when it was the
  // first element, which ends the reading.
  auto close = [&](std::size_t end) {
    // The element's inner XML is the raw input from just after its start tag to `end`, undecoded.
    Open top = std::move(stack.back());
    stack.pop_back();
    top.element.inner = data.substr(top.inner_begin, end - top.inner_begin);
    // The finished root is pushed back, so the caller moves it out of stack.back().
    if (stack.empty()) {
      stack.push_back(std::move(top));
      return true;
    }
    stack.back().element.children.push_back(std::move(top.element));
    return false;
  };

  for (;;) {
    Token t = s.Next();
    if (s.error()) return base::Fail(s.error());
    switch (t.kind) {
      case Token::Kind::kEof:
        // Input with no element at all gives EndOfFile, whose text is "EOF". An element left open
        // gives unexpected EOF, reported on the last line.
        if (stack.empty()) return base::Fail(base::Error::EndOfFile());
        return base::Fail(base::Error::WithCode(
            base::ErrorCode::kUnexpectedEOF,
            "XML syntax error on line " + std::to_string(1 + std::count(data.begin(), data.end(), '\n')) +
                ": unexpected EOF"));
      case Token::Kind::kOther:
        break;
      case Token::Kind::kText:
        // Text outside any element is dropped. An element's text joins all of its own text pieces
        // but none of its children's.
        if (!stack.empty()) stack.back().element.text += t.text;
        break;
      case Token::Kind::kStart: {
        // The inner XML starts at the scanner position, just past the tag's '>'.
        Open o{Element{std::move(t.name), std::move(t.attrs), {}, {}, {}}, s.pos()};
        stack.push_back(std::move(o));
        // A self-closing element is closed at once with an empty inner slice. If it is the root,
        // reading ends here.
        if (t.self_closing && close(s.pos())) return std::move(stack.back().element);
        break;
      }
      case Token::Kind::kEnd: {
        if (stack.empty()) {
          return base::Fail("XML syntax error on line 1: unexpected end element </" + t.name + ">");
        }
        // A mismatched end tag closes the open elements in turn until one matches (lenient).
        for (;;) {
          // In lenient mode, "<a><b></a>" closes b and then a. Both inner slices end where </a>
          // begins.
          bool matches = stack.back().element.name == t.name;
          if (!matches && mode == Mode::kStrict) {
            auto line = 1 + std::count(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(s.pos()), '\n');
            return base::Fail("XML syntax error on line " + std::to_string(line) + ": element <" +
                              stack.back().element.name + "> closed by </" + t.name + ">");
          }
          // t.begin is the offset of "</", so the inner XML excludes the end tag.
          if (close(t.begin)) return std::move(stack.back().element);
          if (matches) break;
        }
        break;
      }
    }
  }
}

base::Result<Element> ReadElement(std::string_view data, std::string_view expected, Mode mode) {
  auto e = ReadFirstElement(data, mode);
  if (!e) return e;
  // The element names compared here are local names, so a prefixed root such as <p:wuqReply>
  // matches "wuqReply".
  if (e->name != expected) {
    return base::Fail("expected element type <" + std::string(expected) + "> but have <" + e->name + ">");
  }
  return e;
}

// Quotes are escaped as numeric references, and tab, newline and carriage return as hex
// references, so the output is safe inside text and inside quoted attributes. For example, "A&<B>"
// becomes "A&amp;&lt;B&gt;".
std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace manage::xml
