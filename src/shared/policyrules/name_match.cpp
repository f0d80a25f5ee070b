#include "shared/policyrules/name_match.h"

#include "shared/policyrules/unicode_fold.h"

namespace policyrules {
namespace {

struct Chunk {
  bool star;             // the chunk follows one or more "*"
  std::string_view text; // pattern bytes up to the next "*" outside a set
  std::string_view rest; // what follows the chunk
};

Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One character of a set: a code point, possibly escaped. False when malformed.
bool GetSetChar(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  const DecodedRune d = DecodeRune(chunk);
  chunk.remove_prefix(d.size);
  r = d.rune;
  // A set must be closed, so running out of pattern here is malformed as well.
  return !(d.rune == kRuneError && d.size == 1) && !chunk.empty();
}

struct ChunkResult {
  MatchResult result;
  std::string_view rest;  // the unmatched end of the name, when matched
};

// Matches `chunk` against the start of `s`. The whole chunk is always scanned, so that a
// malformed chunk is reported even when the name has already failed to match.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!GetSetChar(chunk, lo)) return {MatchResult::kBadPattern, {}};
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetSetChar(chunk, hi)) return {MatchResult::kBadPattern, {}};
          }
          if (lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return {MatchResult::kBadPattern, {}};
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return {MatchResult::kNoMatch, {}};
  return {MatchResult::kMatched, s};
}

}  // namespace

MatchResult MatchName(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.text.empty()) {
      // A trailing star matches the rest of the name unless it holds a "/".
      return name.find('/') == std::string_view::npos ? MatchResult::kMatched : MatchResult::kNoMatch;
    }
    // Look for a match at the current position; the last chunk must use up the name.
    ChunkResult m = MatchChunk(c.text, name);
    if (m.result == MatchResult::kMatched && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    if (m.result == MatchResult::kBadPattern) return MatchResult::kBadPattern;
    bool advanced = false;
    if (c.star) {
      // Let the star take one more byte at a time; it never takes a "/".
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        m = MatchChunk(c.text, name.substr(i + 1));
        if (m.result == MatchResult::kMatched) {
          if (pattern.empty() && !m.rest.empty()) continue;
          name = m.rest;
          advanced = true;
          break;
        }
        if (m.result == MatchResult::kBadPattern) return MatchResult::kBadPattern;
      }
    }
    if (!advanced) return MatchResult::kNoMatch;
  }
  return name.empty() ? MatchResult::kMatched : MatchResult::kNoMatch;
}

NamePattern::NamePattern(std::string pattern) : pattern_(std::move(pattern)) {
  // Leading stars, a run of literal characters, trailing stars; anything else is general.
  std::string_view p = pattern_;
  std::size_t lead = 0, trail = 0;
  while (!p.empty() && p.front() == '*') {
    p.remove_prefix(1);
    ++lead;
  }
  while (!p.empty()) {
    const char c = p.front();
    if (c == '*') break;
    if (c == '?' || c == '[') return;
    if (c == '\\') {
      if (p.size() < 2) return;  // malformed: MatchName reports it
      p.remove_prefix(1);
    }
    literal_ += p.front();
    p.remove_prefix(1);
  }
  while (!p.empty() && p.front() == '*') {
    p.remove_prefix(1);
    ++trail;
  }
  if (!p.empty() || (lead > 0 && trail > 0)) {
    literal_.clear();
    return;
  }
  shape_ = lead > 0 ? Shape::kSuffix : trail > 0 ? Shape::kPrefix : Shape::kLiteral;
}

MatchResult NamePattern::Match(std::string_view name) const {
  auto result = [](bool m) { return m ? MatchResult::kMatched : MatchResult::kNoMatch; };
  switch (shape_) {
    case Shape::kLiteral:
      return result(name == literal_);
    case Shape::kPrefix:
      // The star takes the rest of the name, which it can unless the rest holds a "/".
      return result(name.starts_with(literal_) &&
                    name.find('/', literal_.size()) == std::string_view::npos);
    case Shape::kSuffix:
      // The star takes what comes before the literal, which may not hold a "/".
      return result(name.ends_with(literal_) &&
                    name.substr(0, name.size() - literal_.size()).find('/') == std::string_view::npos);
    case Shape::kGeneral:
      break;
  }
  return MatchName(pattern_, name);
}

std::string EscapeNamePattern(std::string_view part) {
  std::string out;
  out.reserve(part.size() + 4);
  for (const char c : part) {
    if (c == '[' || c == '^' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace policyrules
