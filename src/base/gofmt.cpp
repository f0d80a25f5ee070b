/*
 * Re-creates Go's fmt and strconv text formatting for a list of tagged arguments. AppendFormat
 * scans the format string, parses flags, width, precision and verb into a Spec, and passes each
 * argument to FormatOne. FormatOne builds the unpadded body with the per-kind helpers and then
 * pads it. When an argument's kind rejects the verb, it prints in Go's %!verb(type=value) form.
 * Quote and AppendQuoted give Go-style double-quoted strings, GoDuration reproduces
 * time.Duration.String, and widths count code points, not bytes.
 */
#include "base/gofmt.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Counts code points by stepping through the text one decoded rune at a time.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(DecodeRune(s).size);
  return n;
}

// Printable in the sense of Go's strconv.IsPrint, for the characters that occur in practice:
// every non-control character except the few invisible separators listed.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF && r != 0xFFFE && r != 0xFFFF;
}

// Escapes one code point as strconv.Quote does: the active quote and backslash get a backslash,
// printable runes pass as UTF-8, known controls get their short escape, and the rest get
// fixed-width lowercase hex.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[r >> 4];
    out += kLowerHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
  }
}

// Collects digits least significant first in a 16-byte buffer, enough for any 64-bit value, then
// emits them reversed; zero gives "0" because the do-while runs once.
void AppendHex(std::string& out, std::uint64_t v, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  char buf[16];
  int n = 0;
  do {
    buf[n++] = digits[v & 0xF];
    v >>= 4;
  } while (v);
  while (n) out += buf[--n];
}

// Go's shortest %g form (strconv 'g' with precision -1): exponent form below 1e-4 and from 1e6 (as fmt.Println(1e6) gives "1e+06").
void AppendShortestFloat(std::string& out, double f, bool upper) {
  if (f != f) {
    out += "NaN";
    return;
  }
  if (f == __builtin_inf() || f == -__builtin_inf()) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // to_chars in scientific form with no precision yields the shortest digits that round-trip,
  // which are then laid out again in Go's format.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // "-d.ddde+XX"
  std::string digits;
  bool neg = false;
  std::size_t i = 0;
  if (sci[0] == '-') neg = true, i = 1;
  const std::size_t e = sci.find('e');
  // Drops the sign and decimal point, keeping the significant digits: "1.2345e+02" gives digits
  // "12345" and exp 2.
  for (std::size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is parsed as part of the number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (neg) out += '-';
  // Exponent form, with at least two exponent digits: 1e6 has digits "1" and exp 6 and prints
  // "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += upper ? 'E' : 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  // Plain form: 0.00012 (digits "12", exp -4) gets "0.", three zeros, then "12". 100 (digits "1",
  // exp 2) is padded to "100". 12.5 (digits "125", exp 1) splits after two digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, exp + 1);
    out += '.';
    out.append(digits, exp + 1);
  }
}

}  // namespace

// A byte that does not decode as valid UTF-8 is written as \x and its two hex digits; everything
// else goes through AppendEscapedRune with '"' as the quote.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.Invalid()) {
      const auto c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
    } else {
      AppendEscapedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.size);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string GoDuration(std::chrono::nanoseconds d) {
  // Go's time.Duration.String.
  std::int64_t v = d.count();
  if (v == 0) return "0s";
  const bool neg = v < 0;
  // The magnitude is taken in unsigned arithmetic, so negating the most negative count cannot
  // overflow.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  // Takes prec digits off the low end, dropping zeros until the first non-zero one: value 1500
  // with prec 3 gives "1.5", and 2000 gives "2".
  auto frac = [](std::uint64_t value, int prec, std::string& digits) {
    // Appends value / 10^prec with trailing zeros of the fraction removed.
    std::string frac_digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const int digit = static_cast<int>(value % 10);
      print = print || digit != 0;
      if (print) frac_digits.insert(frac_digits.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    digits = std::to_string(value) + (frac_digits.empty() ? "" : "." + frac_digits);
  };
  std::string out;
  if (u < 1'000'000'000ULL) {
    std::string num;
    const char* unit;
    // Below one second the unit follows the magnitude: 1500 ns prints "1.5µs" and 2500000 ns
    // prints "2.5ms".
    if (u < 1000) {
      num = std::to_string(u), unit = "ns";
    } else if (u < 1'000'000) {
      frac(u, 3, num), unit = "\u00b5s";
    } else {
      frac(u, 6, num), unit = "ms";
    }
    out = num + unit;
  } else {
    std::string secs;
    // From one second on, seconds are the remainder below a minute with nine fraction digits. 90.5
    // s becomes "1m30.5s" and 3600 s becomes "1h0m0s": minutes and seconds always appear once
    // hours do.
    frac(u % 60'000'000'000ULL, 9, secs);
    const std::uint64_t mins_total = u / 60'000'000'000ULL;
    if (mins_total == 0) {
      out = secs + "s";
    } else {
      const std::uint64_t hours = mins_total / 60;
      out = std::to_string(mins_total % 60) + "m" + secs + "s";
      if (hours) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace gofmt_internal {
namespace {

// One parsed directive. Width and prec stay -1 when absent, and verb defaults to 'v', which is the
// form AppendArg uses.
struct Spec {
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

// Width counts code points, and a body already that wide is left as is. Minus pads on the right;
// zero pads with '0' after a leading sign, but only for numbers; otherwise spaces go on the left.
// %05d of -42 gives "-0042".
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  const std::size_t len = RuneCount(body);
  if (sp.width < 0 || len >= static_cast<std::size_t>(sp.width)) {
    out += body;
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(sp.width) - len;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero) {
    // Zeros go after a sign.
    std::size_t sign = numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Writes Go's %!verb(type=value) form with the value in %v; a nil argument prints as
// %!verb(<nil>).
void AppendBadVerb(std::string& out, const Arg& a, char verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind == Arg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type_name;
    out += '=';
    AppendArg(out, a, false);
  }
  out += ')';
}

// Takes sign and magnitude separately, so the most negative int64 keeps its exact magnitude.
// Precision pads with zeros before the 0x prefix and sign are added, so %#.4x of 255 gives
// "0x00ff". An unknown verb returns false, which makes the caller print the bad-verb form.
bool FormatInteger(std::string& body, bool negative, std::uint64_t mag, const Spec& sp) {
  std::string digits;
  switch (sp.verb) {
    case 'v':
    case 'd': digits = std::to_string(mag); break;
    case 'x': AppendHex(digits, mag, false); break;
    case 'X': AppendHex(digits, mag, true); break;
    case 'o': {
      do digits.insert(digits.begin(), static_cast<char>('0' + (mag & 7))); while (mag >>= 3);
      break;
    }
    case 'b': {
      do digits.insert(digits.begin(), static_cast<char>('0' + (mag & 1))); while (mag >>= 1);
      break;
    }
    // %c and %q return at once, ignoring precision and the sign flags.
    case 'c': AppendRune(body, static_cast<char32_t>(mag)); return true;
    case 'q': {
      body += '\'';
      AppendEscapedRune(body, static_cast<char32_t>(mag), '\'');
      body += '\'';
      return true;
    }
    default: return false;
  }
  if (sp.prec >= 0 && digits.size() < static_cast<std::size_t>(sp.prec))
    digits.insert(0, static_cast<std::size_t>(sp.prec) - digits.size(), '0');
  if (sp.sharp && (sp.verb == 'x' || sp.verb == 'X')) digits.insert(0, sp.verb == 'x' ? "0x" : "0X");
  if (negative) body += '-';
  else if (sp.plus) body += '+';
  else if (sp.space) body += ' ';
  body += digits;
  return true;
}

// %v, %g and %G without precision use the shortest form, adding '+' for any value not below zero
// when plus is set, NaN included. With a precision, or for e, E, f and F, printf does the work,
// with precision 6 by default.
bool FormatFloat(std::string& body, double f, const Spec& sp) {
  char conv;
  switch (sp.verb) {
    case 'v':
    case 'g':
    case 'G':
      if (sp.prec < 0) {
        if (sp.plus && !(f < 0)) body += '+';
        AppendShortestFloat(body, f, sp.verb == 'G');
        return true;
      }
      conv = sp.verb == 'v' ? 'g' : sp.verb;
      break;
    case 'e': case 'E': case 'f': case 'F': conv = sp.verb; break;
    default: return false;
  }
  char fmt[16];
  // Builds a format such as "%+.*e" so that the precision travels as an argument.
  std::snprintf(fmt, sizeof fmt, "%%%s.*%c", sp.plus ? "+" : "", conv);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, sp.prec < 0 ? 6 : sp.prec, f);
  body += buf;
  return true;
}

void AppendHexText(std::string& body, std::string_view s, bool upper) {
  // The table is chosen once, outside the loop: indexing a conditional expression here is
  // miscompiled by g++ 12 under -fsanitize=shift.
  const char* digits = upper ? kUpperHex : kLowerHex;
  for (const unsigned char c : s) {
    body += digits[c >> 4];
    body += digits[c & 0xF];
  }
}

// Precision truncates to that many code points, not bytes: %.2s of "héllo" keeps "hé". %x and %X
// hex-encode every byte.
bool FormatText(std::string& body, std::string_view s, const Spec& sp) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      if (sp.prec >= 0) {
        std::size_t i = 0;
        for (int n = 0; n < sp.prec && i < s.size(); ++n) i += DecodeRune(s.substr(i)).size;
        s = s.substr(0, i);
      }
      body += s;
      return true;
    }
    case 'q': AppendQuoted(body, s); return true;
    case 'x': AppendHexText(body, s, false); return true;
    case 'X': AppendHexText(body, s, true); return true;
    default: return false;
  }
}

// Only integer, float and %d duration bodies are marked numeric, which lets zero padding go after
// their sign.
void FormatOne(std::string& out, const Arg& a, const Spec& sp) {
  std::string body;
  bool ok = true;
  bool numeric = false;
  switch (a.kind) {
    case Arg::Kind::kNil:
      if (sp.verb == 'v') body = "<nil>";
      else ok = false;
      break;
    case Arg::Kind::kBool:
      if (sp.verb == 'v' || sp.verb == 't') body = a.b ? "true" : "false";
      else ok = false;
      break;
    case Arg::Kind::kInt:
      numeric = true;
      ok = FormatInteger(body, a.i < 0, a.i < 0 ? 0 - static_cast<std::uint64_t>(a.i) : static_cast<std::uint64_t>(a.i), sp);
      break;
    case Arg::Kind::kUint:
      numeric = true;
      ok = FormatInteger(body, false, a.u, sp);
      break;
    case Arg::Kind::kFloat:
      numeric = true;
      ok = FormatFloat(body, a.f, sp);
      break;
    case Arg::Kind::kText:
      ok = FormatText(body, a.text, sp);
      break;
    case Arg::Kind::kBytes:
      // %v of bytes prints their decimal values in brackets as Go does for []byte, so "ab" gives
      // "[97 98]"; other verbs treat the bytes as text.
      if (sp.verb == 'v') {
        body += '[';
        for (std::size_t i = 0; i < a.text.size(); ++i) {
          if (i) body += ' ';
          body += std::to_string(static_cast<unsigned char>(a.text[i]));
        }
        body += ']';
      } else {
        ok = FormatText(body, a.text, sp);
      }
      break;
    case Arg::Kind::kError:
      ok = FormatText(body, static_cast<const Error*>(a.obj)->Text(), sp);
      break;
    case Arg::Kind::kPointer:
      if (sp.verb == 'v' || sp.verb == 'p') {
        body = "0x";
        AppendHex(body, a.u, false);
      } else {
        ok = false;
      }
      break;
    case Arg::Kind::kDuration:
      // %d prints the raw nanosecond count, and any other verb formats the duration string as
      // text, so %v of 1500 ns gives "1.5µs".
      if (sp.verb == 'd') {
        numeric = true;
        ok = FormatInteger(body, a.i < 0, a.i < 0 ? 0 - static_cast<std::uint64_t>(a.i) : static_cast<std::uint64_t>(a.i), sp);
      } else {
        ok = FormatText(body, GoDuration(std::chrono::nanoseconds(a.i)), sp);
      }
      break;
    case Arg::Kind::kCustom:
      // Custom kinds render through their own callback, which receives the plus flag for %+v; %q
      // quotes the plain rendering.
      if (sp.verb == 'v' || sp.verb == 's') {
        a.append(body, a.obj, sp.plus);
      } else if (sp.verb == 'q') {
        std::string text;
        a.append(text, a.obj, false);
        AppendQuoted(body, text);
      } else {
        ok = false;
      }
      break;
  }
  if (!ok) {
    AppendBadVerb(out, a, sp.verb);
    return;
  }
  Pad(out, body, sp, numeric);
}

}  // namespace

// Formats one argument as %v or %+v; the bad-verb and EXTRA paths use it for the value part.
void AppendArg(std::string& out, const Arg& a, bool plus) {
  Spec sp;
  sp.plus = plus;
  if (a.kind == Arg::Kind::kFloat || a.kind == Arg::Kind::kInt) sp.plus = false;  // %+v shows no sign
  FormatOne(out, a, sp);
}

// Each verb except %% takes the next argument in order. Flags may repeat in any order, and '-'
// overrides '0' whichever comes first.
void AppendFormat(std::string& out, std::string_view format, std::span<const Arg> args) {
  std::size_t next = 0;
  const std::size_t n = format.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '+') sp.plus = true;
      else if (c == '-') sp.minus = true, sp.zero = false;
      else if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = !sp.minus;
      else if (c == ' ') sp.space = true;
      else break;
    }
    // Width and precision are read only as decimal digits; any other character, '*' included, is
    // taken as the verb.
    if (i < n && format[i] >= '0' && format[i] <= '9') {
      sp.width = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') sp.width = sp.width * 10 + (format[i++] - '0');
    }
    if (i < n && format[i] == '.') {
      ++i;
      // A '.' with no digits after it means precision 0.
      sp.prec = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') sp.prec = sp.prec * 10 + (format[i++] - '0');
    }
    // A format that ends inside a directive prints %!(NOVERB) and stops.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one code point.
    const DecodedRune verb = DecodeRune(format.substr(i));
    const char32_t r = verb.rune;
    i += verb.size;
    if (r == '%') {
      out += '%';
      continue;
    }
    // A non-ASCII verb is never accepted. It still takes an argument and prints it in the bad-verb
    // form, or prints (MISSING) when none is left.
    if (r >= 0x80) {
      out += "%!";
      AppendRune(out, r);
      out += next < args.size() ? "(" : "(MISSING)";
      if (next < args.size()) {
        out += args[next].type_name;
        out += '=';
        AppendArg(out, args[next++], false);
        out += ')';
      }
      continue;
    }
    sp.verb = static_cast<char>(r);
    if (next >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, args[next++], sp);
  }
  // Leftover arguments are listed in one %!(EXTRA type=value, ...) suffix, with nil ones shown as
  // <nil> alone.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      if (args[k].kind == Arg::Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out += args[k].type_name;
      out += '=';
      AppendArg(out, args[k], false);
    }
    out += ')';
  }
}

// Reserves the format's length plus 16 bytes per argument to cut down on reallocations.
std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  AppendFormat(out, format, args);
  return out;
}

}  // namespace gofmt_internal
}  // namespace base
