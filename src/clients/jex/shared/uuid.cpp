/*
 * Parses UUID text in four forms into 16 bytes: 32 bare hex digits, the hyphenated 36-character
 * form, that form in braces, or the same with a "urn:uuid:" prefix. It also writes the bytes back
 * as lowercase hyphenated text and hashes them for unordered containers. Every parse error carries
 * kInvalidInput.
 */
#include "clients/jex/shared/uuid.h"

#include <cstring>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace shared {
namespace {

// A text that is no UUID.
std::unexpected<base::Error> Invalid(std::string text) {
  return base::Fail(base::Error::WithCode(base::ErrorCode::kInvalidInput, std::move(text)));
}

// Reads 2 × n hex digits from `text` into `out`; false on a non-hex digit.
bool ReadHex(std::string_view text, std::uint8_t* out, std::size_t n) {
  // The caller must supply at least 2·n characters. Each byte is built from its high digit, then
  // its low digit.
  for (std::size_t i = 0; i < n; ++i) {
    const auto hi = base::HexDigitValue(text[2 * i]), lo = base::HexDigitValue(text[2 * i + 1]);
    if (!hi || !lo) return false;
    out[i] = static_cast<std::uint8_t>(*hi << 4 | *lo);
  }
  return true;
}

}  // namespace

bool UUID::IsNil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kDigits[bytes[i] >> 4]);
    s.push_back(kDigits[bytes[i] & 0xF]);
  }
  return s;
}

base::Result<UUID> UUID::Parse(std::string_view text) {
  UUID id;
  // The length chooses the form: 32 is bare hex, 36 is hyphenated, 38 is braced and 45 is
  // urn-prefixed.
  switch (text.size()) {
    case 32:
      if (!ReadHex(text, id.bytes.data(), 16)) return Invalid("invalid UUID format");
      return id;
    case 36:
      break;
    case 36 + 2:
      if (text.front() != '{' || text.back() != '}') return Invalid("invalid UUID format");
      // The braces are cut off, leaving the 36 characters between them.
      text = text.substr(1, 36);
      break;
    case 36 + 9: {
      // The prefix is compared ignoring ASCII case.
      if (!base::EqualFoldAscii(text.substr(0, 9), "urn:uuid:"))
        return Invalid(base::Sprintf("invalid urn prefix: %q", text.substr(0, 9)));
      text = text.substr(9);
      break;
    }
    default:
      return Invalid(base::Sprintf("invalid UUID length: %d", text.size()));
  }
  // The hyphens must sit at offsets 8, 13, 18 and 23 of the 36 characters.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return Invalid("invalid UUID format");
  // Each row is a text offset and a byte count. The counts 4+2+2+2+6 fill all 16 bytes; the last
  // group reads 12 hex digits from offset 24.
  static constexpr std::size_t kGroups[][2] = {{0, 4}, {9, 2}, {14, 2}, {19, 2}, {24, 6}};
  std::size_t at = 0;
  for (const auto& g : kGroups) {
    if (!ReadHex(text.substr(g[0]), id.bytes.data() + at, g[1])) return Invalid("invalid UUID format");
    at += g[1];
  }
  return id;
}

base::Result<UUID> UUID::ParseCanonical(std::string_view text) {
  // Any length other than 36 is rejected here, so the bare, braced and urn forms fail.
  if (text.size() != 36) return Invalid(base::Sprintf("invalid UUID length: %d", text.size()));
  return Parse(text);
}

UUID UUID::FromBytes(std::span<const std::uint8_t> data) {
  UUID id;
  // Exactly the first 16 bytes of `data` are copied.
  std::memcpy(id.bytes.data(), data.data(), 16);
  return id;
}

void GoFormat(std::string& out, const UUID& id, bool) { out += id.String(); }

std::size_t UUIDHash::operator()(const UUID& id) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // The two 8-byte halves are combined: the first is multiplied by a fixed constant, then XORed
  // with the second.
  return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
}

}  // namespace shared
