// agents/platform/uuid_text.h: file and chunk ids, UUIDs of 16 bytes and their canonical text.
//
// Byte 0 is the first two hex digits of the text; the text is lower case, 8-4-4-4-12.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agents {

using Uuid = std::array<std::uint8_t, 16>;

// Parses the canonical 36-character form (either case). Errors read as Go's UUID parser
// words them: "invalid UUID length: N", "invalid UUID format".
base::Result<Uuid> ParseUuid(std::string_view text);

std::string UuidText(const Uuid& id);

inline bool IsZeroUuid(const Uuid& id) {
  for (auto b : id)
    if (b != 0) return false;
  return true;
}

}  // namespace agents
