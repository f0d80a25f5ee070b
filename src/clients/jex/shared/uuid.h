// shared/uuid.h: the 16-byte ids of files and chunks.
//
// Bytes are in the order of the canonical text (the first two hex digits are byte 0), which
// is also how `.cbvsig` records store them. The text form is always the 36-character
// lower-case form 8-4-4-4-12.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace shared {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  bool IsNil() const;
  std::string String() const;
  // Parses the forms "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case), the same within
  // braces or after "urn:uuid:", and 32 bare hex digits. Errors (code kInvalidInput):
  // "invalid UUID length: %d", "invalid UUID format", "invalid urn prefix: %q".
  static base::Result<UUID> Parse(std::string_view text);
  // Only the 36-character form (either case), as ids from the server always are; any other
  // length fails with "invalid UUID length: %d".
  static base::Result<UUID> ParseCanonical(std::string_view text);
  // The first 16 bytes of `data`, which must hold at least 16.
  static UUID FromBytes(std::span<const std::uint8_t> data);

  auto operator<=>(const UUID&) const = default;
};

// %v and %s give the canonical text.
void GoFormat(std::string& out, const UUID& id, bool plus);

struct UUIDHash {
  std::size_t operator()(const UUID& id) const noexcept;
};

}  // namespace shared
