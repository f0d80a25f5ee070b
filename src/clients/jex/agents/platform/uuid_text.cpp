#include "clients/jex/agents/platform/uuid_text.h"

#include "clients/jex/shared/uuid.h"

namespace agents {

base::Result<Uuid> ParseUuid(std::string_view text) {
  // Ids from the server are only ever the canonical form; the other forms the shared parser
  // knows are refused by their length.
  if (text.size() != 36) return base::Fail("invalid UUID length: " + std::to_string(text.size()));
  base::Result<shared::UUID> id = shared::UUID::Parse(text);
  if (!id) return base::Fail(id.error());
  return id->bytes;
}

std::string UuidText(const Uuid& id) { return shared::UUID{id}.String(); }

}  // namespace agents
