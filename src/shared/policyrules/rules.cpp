/*
 * Validators that check a rule's name, condition and criteria, and evaluators that decide one fact
 * about a file. Both use KindOf to group the six rule names into four kinds. The evaluators share
 * the helpers in namespace parts with compiled policies. The name, size and age evaluators check
 * their criteria before their condition. Every evaluator failure is written to standard error
 * through stdlog before it is returned.
 */
#include "shared/policyrules/rules.h"

#include <chrono>
#include <limits>

#include "base/gofmt.h"
#include "shared/lmqerr/lmqerr.h"
#include "shared/policyrules/path_clean.h"
#include "shared/policyrules/rule_parts.h"
#include "shared/policyrules/stdlog.h"
#include "shared/policyrules/unicode_fold.h"

namespace policyrules {
namespace parts {

// The criteria "/" is handled on its own: it contains every folder that starts with "/". Otherwise
// the first criteria.size() bytes of folder must equal criteria under case folding, and the folder
// must end there or go on with "/". For criteria "/a/b", both "/A/B" and "/a/b/c" are inside, but
// "/a/bc" is not.
bool InFolderTree(std::string_view criteria, std::string_view folder) {
  if (criteria == "/") return !folder.empty() && folder[0] == '/';
  if (folder.size() < criteria.size()) return false;
  if (!EqualFold(folder.substr(0, criteria.size()), criteria)) return false;
  return folder.size() == criteria.size() || folder[criteria.size()] == '/';
}

// Splits at every comma and keeps empty pieces, so "a,,b" gives three patterns and a trailing
// comma gives an empty last one. Each piece passes through EscapeNamePattern.
std::vector<NamePattern> NamePatterns(std::string_view criteria) {
  std::vector<NamePattern> out;
  if (criteria.empty()) return out;
  while (true) {
    const std::size_t comma = criteria.find(',');
    out.emplace_back(EscapeNamePattern(criteria.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    criteria.remove_prefix(comma + 1);
  }
  return out;
}

// Patterns are tried in order and the first definite answer wins. A match before a malformed
// pattern returns kMatched without reporting the malformed one. A malformed pattern before any
// match ends the scan, even if a later pattern would match. bad may be null.
MatchResult MatchAny(const std::vector<NamePattern>& patterns, std::string_view name, std::size_t* bad) {
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const MatchResult m = patterns[i].Match(name);
    if (m == MatchResult::kMatched) return m;
    if (m == MatchResult::kBadPattern) {
      if (bad) *bad = i;
      return m;
    }
  }
  return MatchResult::kNoMatch;
}

// Checks before each multiply that the result stays within 2^64-1. With v = 1844674407370955161, a
// last digit 5 is accepted and gives 18446744073709551615, while a 6 is rejected. Empty text, a
// sign or a blank gives nullopt.
std::optional<std::uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (kMax - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

base::Error ParseUnsignedError(std::string_view s) {
  // Text made only of digits can have failed only by overflowing; empty text or any other
  // character is a syntax error.
  bool digits = !s.empty();
  for (const char c : s) digits = digits && c >= '0' && c <= '9';
  return base::Error::New("strconv.ParseUint: parsing " + base::Quote(s) +
                          (digits ? ": value out of range" : ": invalid syntax"));
}

std::optional<std::uint64_t> KilobytesToBytes(std::uint64_t kilobytes) {
  // The largest accepted value is 18014398509481983 kilobytes (2^54 - 1); one more would pass 2^64
  // - 1 bytes once multiplied by 1024.
  if (kilobytes > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return kilobytes * 1024;
}

std::uint64_t NowSeconds(base::Clock& clock) {
  const auto since = clock.Now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace parts

namespace {

enum class RuleKind { kNone, kPath, kName, kSize, kAge };

// Both path names map to one kind, as do both age names, because each pair takes the same
// conditions and criteria.
RuleKind KindOf(std::string_view rule) {
  if (rule == RuleTypePath || rule == RuleTypeDirectoryPath) return RuleKind::kPath;
  if (rule == RuleTypeFileName) return RuleKind::kName;
  if (rule == RuleTypeFileSize) return RuleKind::kSize;
  if (rule == RuleTypeAccessAge || rule == RuleTypeModificationAge) return RuleKind::kAge;
  return RuleKind::kNone;
}

bool IsComparison(std::string_view condition) {
  return condition == ConditionGreaterThanOrEqualTo || condition == ConditionLessThanOrEqualTo;
}

}  // namespace

base::Error ValidateRule(std::string_view rule) {
  if (KindOf(rule) == RuleKind::kNone) {
    return lmqerr::New(lmqerr::ErrInvalidRuleType, base::Sprintf("Invalid rule: %s", rule));
  }
  return {};
}

base::Error ValidateCondition(std::string_view rule, std::string_view condition) {
  lmqerr::ErrorCodeT code;
  bool allowed = false;
  switch (KindOf(rule)) {
    case RuleKind::kPath:
      code = lmqerr::ErrInvalidPathRule;
      allowed = condition == ConditionIncludes || condition == ConditionExcludes;
      break;
    case RuleKind::kName:
      code = lmqerr::ErrInvalidFileNameRule;
      allowed = condition == ConditionMatch || condition == ConditionDoesNotMatch;
      break;
    case RuleKind::kSize:
      code = lmqerr::ErrInvalidFileSizeRule;
      allowed = IsComparison(condition);
      break;
    case RuleKind::kAge:
      code = lmqerr::ErrInvalidAgeRule;
      allowed = IsComparison(condition);
      break;
    case RuleKind::kNone:
      return lmqerr::New(lmqerr::ErrInvalidRuleType, base::Sprintf("Invalid rule: %s\n", rule));
  }
  if (allowed) return {};
  return lmqerr::New(code, base::Sprintf("Invalid condition for rule: %s, condition: %s\n", rule, condition));
}

base::Error ValidateCriteria(std::string_view rule, std::string_view criteria) {
  switch (KindOf(rule)) {
    case RuleKind::kPath:
      // The backslash test runs first, so "\a" gets the general message rather than the
      // missing-slash one. An empty criteria fails the second test.
      if (criteria.find('\\') != std::string_view::npos) {
        return lmqerr::New(lmqerr::ErrInvalidPathRule, base::Sprintf("Invalid file-path criteria: %s", criteria));
      }
      if (criteria.empty() || criteria[0] != '/') {
        return lmqerr::New(lmqerr::ErrInvalidPathRule,
                           base::Sprintf("Invalid file-path (missing leading /) criteria: %s", criteria));
      }
      return {};
    case RuleKind::kName:
      // A name criteria, unlike a path, may be empty; EvaluateName treats that as matching every
      // name.
      if (criteria.find_first_of("/\\") != std::string_view::npos) {
        return lmqerr::New(lmqerr::ErrInvalidFileNameRule, base::Sprintf("Invalid file-name criteria: %s", criteria));
      }
      return {};
    case RuleKind::kSize: {
      const auto kb = parts::ParseUnsigned(criteria);
      // These are the same two checks EvaluateSize makes, so a size criteria that passes here
      // never fails there.
      if (!kb || !parts::KilobytesToBytes(*kb)) {
        return lmqerr::New(lmqerr::ErrInvalidFileSizeRule, base::Sprintf("Invalid size criteria: %s", criteria));
      }
      return {};
    }
    case RuleKind::kAge:
      if (!parts::ParseUnsigned(criteria)) {
        return lmqerr::New(lmqerr::ErrInvalidAgeRule, base::Sprintf("Invalid age criteria: %s", criteria));
      }
      return {};
    case RuleKind::kNone:
      break;
  }
  // Only an unknown rule reaches this point, and unlike ValidateRule this path also logs the
  // message.
  const std::string message = base::Sprintf("Invalid rule: %s", rule);
  stdlog::Printf("%s: %s\n", "ValidateCriteria", message);
  return lmqerr::New(lmqerr::ErrInvalidRuleType, message);
}

base::Result<bool> EvaluatePath(std::string_view condition, std::string_view criteria, std::string_view folder) {
  const std::string c = Clean(criteria);
  const std::string f = Clean(folder);
  const bool in_tree = parts::InFolderTree(c, f);
  if (condition == ConditionIncludes) return in_tree;
  if (condition == ConditionExcludes) return !in_tree;
  const std::string message = base::Sprintf("Invalid condition for path: %s", condition);
  stdlog::Printf("%s: %s\n", "EvaluatePath", message);
  return base::Fail(lmqerr::New(lmqerr::ErrInvalidPathRule, message));
}

base::Result<bool> EvaluateName(std::string_view condition, std::string_view criteria, std::string_view name) {
  bool matched = true;  // an empty criteria matches every name
  if (!criteria.empty()) {
    const std::vector<NamePattern> patterns = parts::NamePatterns(criteria);
    std::size_t bad = 0;
    const MatchResult m = parts::MatchAny(patterns, name, &bad);
    // A malformed pattern is reported before the condition is looked at, so it takes precedence
    // over an invalid condition. bad indexes the same vector, so the message names the pattern
    // that failed.
    if (m == MatchResult::kBadPattern) {
      const base::Error cause = base::Error::New(std::string(kBadPatternText));
      const std::string message = base::Sprintf("Invalid pattern: %s", patterns[bad].Pattern());
      stdlog::Printf("%s: %s, err: %s\n", "EvaluateName", message, cause);
      return base::Fail(lmqerr::New(lmqerr::ErrInvalidFileNameRule, message, {cause}));
    }
    matched = m == MatchResult::kMatched;
  }
  if (condition == ConditionMatch) return matched;
  if (condition == ConditionDoesNotMatch) return !matched;
  const std::string message = base::Sprintf("Invalid condition for file name: %s", condition);
  stdlog::Printf("%s: %s\n", "EvaluateName", message);
  return base::Fail(lmqerr::New(lmqerr::ErrInvalidFileNameRule, message));
}

base::Result<bool> EvaluateSize(std::string_view condition, std::string_view criteria, std::uint64_t size) {
  // A parse failure takes its cause from ParseUnsignedError, and a number that overflows only when
  // multiplied gets its own cause. Example: criteria "20" gives a limit of 20480 bytes, and a size
  // of exactly 20480 passes both conditions.
  const auto kb = parts::ParseUnsigned(criteria);
  const auto limit = kb ? parts::KilobytesToBytes(*kb) : std::nullopt;
  if (!limit) {
    const base::Error cause =
        kb ? base::Error::New(base::Sprintf("%s kilobytes do not fit in 64 bits as bytes", criteria))
           : parts::ParseUnsignedError(criteria);
    const std::string message = "Policy filesize creatirea is incorrect";
    stdlog::Printf("%s: %s", "EvaluateSize", message);
    return base::Fail(lmqerr::New(lmqerr::ErrInvalidFileSizeRule, message, {cause}));
  }
  if (condition == ConditionGreaterThanOrEqualTo) return size >= *limit;
  if (condition == ConditionLessThanOrEqualTo) return size <= *limit;
  const std::string message = base::Sprintf("Policy filesize condition is incorrect: %s", condition);
  stdlog::Printf("%s: %s", "EvaluateSize", message);
  return base::Fail(lmqerr::New(lmqerr::ErrInvalidFileSizeRule, message));
}

base::Result<bool> EvaluateAge(std::string_view condition, std::string_view criteria, std::uint64_t t,
                               base::Clock& clock) {
  const auto days = parts::ParseUnsigned(criteria);
  if (!days) {
    const std::string message = "Policy age creatirea is incorrect";
    stdlog::Printf("%s: %s", "EvaluateAge", message);
    return base::Fail(lmqerr::New(lmqerr::ErrInvalidAgeRule, message, {parts::ParseUnsignedError(criteria)}));
  }
  // Example: now 1000000 and t 827200 differ by 172800 seconds, which is two whole days. A t one
  // second after now wraps to an age of about 2.1e14 days, which passes any greater-or-equal
  // criteria.
  const std::uint64_t age = parts::AgeInDays(parts::NowSeconds(clock), t);
  if (condition == ConditionGreaterThanOrEqualTo) return age >= *days;
  if (condition == ConditionLessThanOrEqualTo) return age <= *days;
  const std::string message = base::Sprintf("Policy age condition is invalid: %s", condition);
  stdlog::Printf("%s: %s", "EvaluateAge", message);
  return base::Fail(lmqerr::New(lmqerr::ErrInvalidAgeRule, message));
}

}  // namespace policyrules
