// policyrules/name_match.h: shell-pattern matching of a whole name.
//
// "*" matches any run of bytes other than "/", "?" one code point other than "/" (an
// invalid UTF-8 byte counts as one), "[...]" / "[^...]" one code point in (or not in) a set
// of characters and "lo-hi" ranges, "\" makes the next character literal, everything else
// matches itself, case-sensitively. A star matches the shortest run after which the rest of
// its chunk matches; earlier stars are never revisited.
//
//   MatchName("*.txt", "a.txt") == kMatched     MatchName("a\\", "a") == kBadPattern
#pragma once

#include <string>
#include <string_view>

namespace policyrules {

enum class MatchResult { kNoMatch, kMatched, kBadPattern };

// The text of the error of a malformed pattern.
inline constexpr std::string_view kBadPatternText = "syntax error in pattern";

MatchResult MatchName(std::string_view pattern, std::string_view name);

// A pattern prepared for matching many names: the common shapes "literal", "literal*" and
// "*literal" are decided by plain comparisons, any other pattern by MatchName, with the
// same result as MatchName in every case.
class NamePattern {
 public:
  explicit NamePattern(std::string pattern);

  MatchResult Match(std::string_view name) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  enum class Shape { kLiteral, kPrefix, kSuffix, kGeneral };

  std::string pattern_;
  Shape shape_ = Shape::kGeneral;
  std::string literal_;  // the pattern's literal part, escapes removed
};

// The pattern that matches `part` of a name criteria: each "[", "^" and "]" gets a "\" in
// front, so that brackets are always literal; every other character is copied unchanged.
std::string EscapeNamePattern(std::string_view part);

}  // namespace policyrules
