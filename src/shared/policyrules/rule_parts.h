// policyrules/rule_parts.h: the pieces of rule evaluation shared by the rule functions and
// by a compiled policy, so that both decide every file the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "shared/policyrules/name_match.h"

namespace policyrules::parts {

// Both arguments already cleaned: whether `folder` is `criteria` or lies below it.
bool InFolderTree(std::string_view criteria, std::string_view folder);

// The criteria split at every "," and escaped; empty when the criteria is empty.
std::vector<NamePattern> NamePatterns(std::string_view criteria);

// Whether one of `patterns` matches `name`; on a malformed pattern, kBadPattern and its
// index in `bad`.
MatchResult MatchAny(const std::vector<NamePattern>& patterns, std::string_view name, std::size_t* bad);

// An unsigned decimal number of 64 bits: digits only, no sign, no blanks.
std::optional<std::uint64_t> ParseUnsigned(std::string_view s);
// Why `s` is not such a number, in the form the system reports it.
base::Error ParseUnsignedError(std::string_view s);

// The size limit in bytes of a size criteria of `kilobytes`, when it fits in 64 bits.
std::optional<std::uint64_t> KilobytesToBytes(std::uint64_t kilobytes);

// Seconds since 1970 according to `clock`.
std::uint64_t NowSeconds(base::Clock& clock);

// Whole days from `t` to `now`, counted on unsigned numbers.
inline std::uint64_t AgeInDays(std::uint64_t now, std::uint64_t t) { return (now - t) / 86400; }

}  // namespace policyrules::parts
