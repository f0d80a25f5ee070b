// Fuzz target of the chunk list the metadata server answers for a recall.
#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/jex/agents/recall/recall_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)shared::DecodeChunkList(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
