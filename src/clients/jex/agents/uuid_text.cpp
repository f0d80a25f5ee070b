/*
 * Converts between a UUID's bytes and its 36-character hyphenated hex text; parsing accepts either
 * letter case, and output is always lowercase.
 */
#include "clients/jex/agents/uuid_text.h"

namespace agents {
namespace {

// Gives a hex digit's value from 0 to 15, or -1 for any other character so the caller can reject
// it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<Uuid> ParseUuid(std::string_view text) {
  if (text.size() != 36) return base::Fail("invalid UUID length: " + std::to_string(text.size()));
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return base::Fail("invalid UUID format");
  Uuid id{};
  std::size_t out = 0;
  // With hyphens fixed at 8, 13, 18 and 23, the other 32 characters pair into 16 bytes; "0a"
  // becomes byte 10.
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("invalid UUID format");
    id[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

std::string UuidText(const Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which lands them at text positions 8, 13, 18 and 23,
    // the positions ParseUuid checks.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kDigits[id[i] >> 4];
    s += kDigits[id[i] & 0xF];
  }
  return s;
}

}  // namespace agents
