/*
 * Decodes and encodes UTF-8 strictly. DecodeRune reads one code point from the front of a byte
 * string by checking the lead byte and then each following byte's range, and reports any bad start
 * as U+FFFD with size 1. AppendRune writes the 1- to 4-byte form of a code point. ValidUtf8 walks
 * a string with DecodeRune and keeps valid sequences as they are.
 */
#include "base/utf8.h"

namespace base {
namespace {

// Defaults to the continuation-byte range; the three- and four-byte branches narrow it for the
// second byte only.
bool InRange(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kInvalid{kRuneError, 1};
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // C0 and C1 are excluded because any two-byte form they start encodes a value below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (s.size() < 2 || !InRange(at(1))) return kInvalid;
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return {char32_t(b0 & 0x1F) << 6 | (at(1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (s.size() < 2 || !InRange(at(1), lo, hi)) return kInvalid;
    if (s.size() < 3 || !InRange(at(2))) return kInvalid;
    return {char32_t(b0 & 0x0F) << 12 | char32_t(at(1) & 0x3F) << 6 | (at(2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // The second byte's range excludes overlong forms (F0) and values above U+10FFFF (F4).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 2 || !InRange(at(1), lo, hi)) return kInvalid;
    if (s.size() < 3 || !InRange(at(2))) return kInvalid;
    if (s.size() < 4 || !InRange(at(3))) return kInvalid;
    return {char32_t(b0 & 0x07) << 18 | char32_t(at(1) & 0x3F) << 12 | char32_t(at(2) & 0x3F) << 6 |
                (at(3) & 0x3F),
            4};
  }
  // Reached by a continuation byte 80–BF, C0, C1 or F5–FF in the lead position.
  return kInvalid;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // An invalid sequence has size 1, so only its lead byte is replaced and the next byte is
    // decoded afresh.
    if (d.Invalid()) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, d.size));
    }
    // Size is at least 1 for non-empty input, so each pass advances.
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace base
