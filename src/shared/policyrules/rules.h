// policyrules/rules.h: the six rules of a policy, their validation and evaluation.
//
// | rule                          | conditions                                    | criteria                     |
// | "path", "directoryPath"       | "includes", "excludes"                        | absolute folder, no "\"      |
// | "fileName"                    | "match", "doesNotMatch"                       | comma-separated name patterns|
// | "fileSize"                    | "greaterThanOrEqualTo", "lessThanOrEqualTo"   | kilobytes (1024 bytes)       |
// | "accessAge", "modificationAge"| "greaterThanOrEqualTo", "lessThanOrEqualTo"   | whole days                   |
//
// Every error is an lmqerr record (code and message as the system reports them). The
// functions keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace policyrules {

inline constexpr std::string_view RuleTypePath = "path";
inline constexpr std::string_view RuleTypeDirectoryPath = "directoryPath";
inline constexpr std::string_view RuleTypeFileName = "fileName";
inline constexpr std::string_view RuleTypeFileSize = "fileSize";
inline constexpr std::string_view RuleTypeAccessAge = "accessAge";
inline constexpr std::string_view RuleTypeModificationAge = "modificationAge";

inline constexpr std::string_view ConditionIncludes = "includes";
inline constexpr std::string_view ConditionExcludes = "excludes";
inline constexpr std::string_view ConditionMatch = "match";
inline constexpr std::string_view ConditionDoesNotMatch = "doesNotMatch";
inline constexpr std::string_view ConditionGreaterThanOrEqualTo = "greaterThanOrEqualTo";
inline constexpr std::string_view ConditionLessThanOrEqualTo = "lessThanOrEqualTo";

// ErrInvalidRuleType "Invalid rule: %s" unless `rule` is one of the six rule names.
base::Error ValidateRule(std::string_view rule);

// The condition must be one the rule allows; the code names the rule's kind
// (ErrInvalidPathRule, ErrInvalidFileNameRule, ErrInvalidFileSizeRule, ErrInvalidAgeRule).
base::Error ValidateCondition(std::string_view rule, std::string_view condition);

// Path criteria: no "\", first character "/". Name criteria: no "/" and no "\" (empty is
// allowed). Size and age criteria: an unsigned 64-bit decimal number; a size must also
// still fit in 64 bits once multiplied by 1024.
base::Error ValidateCriteria(std::string_view rule, std::string_view criteria);

// Whether `folder` lies in the tree of the folder `criteria` ("includes") or not
// ("excludes"), both cleaned lexically and compared without regard to letter case.
base::Result<bool> EvaluatePath(std::string_view condition, std::string_view criteria, std::string_view folder);

// Whether `name` matches one of the comma-separated patterns of `criteria` ("match") or
// none of them ("doesNotMatch"); an empty criteria matches every name. "[", "^" and "]" are
// matched literally.
base::Result<bool> EvaluateName(std::string_view condition, std::string_view criteria, std::string_view name);

// `size` in bytes against `criteria` kilobytes.
base::Result<bool> EvaluateSize(std::string_view condition, std::string_view criteria, std::uint64_t size);

// The age in whole days of the time stamp `t` (seconds since 1970) against `criteria` days.
// The age is counted on unsigned numbers, so a time stamp after now is very old.
base::Result<bool> EvaluateAge(std::string_view condition, std::string_view criteria, std::uint64_t t,
                               base::Clock& clock = base::Clock::Real());

}  // namespace policyrules
