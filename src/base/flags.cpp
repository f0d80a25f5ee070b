/*
 * Implements the flag set. Each registration appends a Flag to a deque and hands out a pointer to
 * its value field. Parse walks the arguments and writes into those fields through Set, and Usage
 * prints the registered flags sorted by name. Integers are read with Go's integer syntax by
 * ParseInt and booleans by ParseBool, and each failure leaves Go-style wording in error_. Parse
 * sees only the flags registered before it runs.
 */
#include "base/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace base {
namespace {

// An integer as a Go program reads one: optional sign, then decimal, "0x" hex, "0o" or
// leading-zero octal, "0b" binary, "_" allowed between digits and after a base prefix.
// Fails with "parse error" or "value out of range" (code kInvalidInput).
base::Result<std::int64_t> ParseInt(std::string_view s) {
  // Every syntax failure shares one message and the kInvalidInput code, so Set can print it after
  // "invalid value ... :".
  const auto parse_error = [] { return Fail(Error::WithCode(ErrorCode::kInvalidInput, "parse error")); };
  if (s.empty()) return parse_error();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing 0x20 lowercases an ASCII letter, so "0X", "0O" and "0B" are accepted too.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;  // leading zero: octal
    // Only the two-character prefixes are stripped here; the leading-zero case has already dropped
    // its single "0", so "010" keeps "10" and reads as 8.
    if (base != 8 || p == 'o') s.remove_prefix(2);
  }
  if (s.empty()) return parse_error();  // a bare base prefix
  unsigned __int128 v = 0;
  // Starting true when there is no prefix makes a leading "_" fail, while "0x_1f" passes because a
  // prefix starts it false.
  bool last_underscore = !prefixed;  // an underscore may follow a base prefix, never lead
  for (const char c : s) {
    if (c == '_') {
      if (last_underscore) return parse_error();
      last_underscore = true;
      continue;
    }
    last_underscore = false;
    const std::optional<std::uint8_t> d = HexDigitValue(c);  // no base here is above 16
    if (!d || *d >= base) return parse_error();
    v = v * base + *d;
    // Capping at 2^64, which is past both limits, keeps the 128-bit product from overflowing on
    // long inputs while still failing the range check below.
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;  // saturate
  }
  if (last_underscore) return parse_error();
  // A negative magnitude may reach 2^63, so "-0x8000000000000000" becomes INT64_MIN through the
  // unsigned negation below; a positive value stops at 2^63-1.
  const unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63) : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (v > limit) return Fail(Error::WithCode(ErrorCode::kInvalidInput, "value out of range"));
  return neg ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v)) : static_cast<std::int64_t>(v);
}

// The boolean spelled `s` as Go's flags spell one; nothing for any other text.
std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return std::nullopt;
}

}  // namespace

std::int64_t* FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  // The default's text is kept in def for Usage; the returned pointer stays valid because a
  // deque's emplace_back does not move existing elements.
  Flag& f = flags_.emplace_back(Flag{std::move(name), std::move(usage), std::to_string(def), Kind::kInt});
  f.int_value = def;
  return &f.int_value;
}

std::int64_t* FlagSet::IntAtLeast(std::string name, std::int64_t def, std::int64_t min, std::string usage) {
  std::int64_t* value = Int(std::move(name), def, std::move(usage));
  // back() is the flag Int just appended; the minimum is checked only in Set, so it applies to
  // values given as arguments and not to the default.
  flags_.back().int_min = min;
  return value;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = flags_.emplace_back(Flag{std::move(name), std::move(usage), def, Kind::kString});
  f.string_value = std::move(def);
  return &f.string_value;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = flags_.emplace_back(Flag{std::move(name), std::move(usage), def ? "true" : "false", Kind::kBool});
  f.bool_value = def;
  return &f.bool_value;
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

base::Error FlagSet::Set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kInt: {
      const base::Result<std::int64_t> v = ParseInt(value);
      if (!v) return base::Error::New(base::Sprintf("invalid value %q for flag -%s: %s", value, f.name, v.error()));
      // The minimum is applied after a successful parse, so "-nfile=-0x8000000000000000" is in
      // range yet refused as below 1.
      if (f.int_min && *v < *f.int_min)
        return base::Error::New(base::Sprintf("invalid value %q for flag -%s: must be at least %d", value, f.name, *f.int_min));
      f.int_value = *v;
      return {};
    }
    case Kind::kString: f.string_value = value; return {};
    case Kind::kBool:
      if (const std::optional<bool> b = ParseBool(value)) {
        f.bool_value = *b;
        return {};
      }
      return base::Error::New(base::Sprintf("invalid boolean value %q for -%s: parse error", value, f.name));
  }
  return base::Error::New("unknown flag kind");
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" also stops parsing and stays in Args().
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone or a non-flag ends the flags
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    // Catches a third leading dash ("---x") and a missing name ("-=x", "--=x").
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = base::Sprintf("bad flag syntax: %s", arg);
      return Outcome::kError;
    }
    bool has_value = false;
    std::string value;
    // Only the first "=" splits, so "-capabilities=a=b" gives the value "a=b", and
    // "-capabilities=" gives an empty one.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // Help is recognised only when no flag of that name is registered.
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = base::Sprintf("flag provided but not defined: -%s", name);
      return Outcome::kError;
    }
    // A bool never takes the next argument: "-two-pass-migration true" sets true and leaves "true"
    // as the first remaining argument.
    if (f->kind == Kind::kBool) {
      if (!has_value) {
        f->bool_value = true;
        continue;
      }
    } else if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = base::Sprintf("flag needs an argument: -%s", name);
        return Outcome::kError;
      }
      value = args[++i];
    }
    // On failure, flags set by earlier arguments keep their new values and Args() is not updated.
    if (base::Error err = Set(*f, value)) {
      error_ = err.Text();
      return Outcome::kError;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = base::Sprintf("Usage of %s:\n", program_);
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kInt) line += " int";
    else if (f->kind == Kind::kString) line += " string";
    // A flag whose "  -name type" text is at most four characters, such as a one-letter bool, gets
    // its usage after a tab on the same line; any longer one moves the usage to an indented next
    // line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    // Defaults of "", "0" or "false" are omitted, and a string default is shown quoted.
    const bool zero = f->def.empty() || f->def == "0" || f->def == "false";
    if (!zero) line += f->kind == Kind::kString ? base::Sprintf(" (default %q)", f->def) : " (default " + f->def + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace base
