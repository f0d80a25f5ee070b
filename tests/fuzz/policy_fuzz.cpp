// Fuzz target of a job's policy: the rule-group JSON a job carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/policyrules/policyrules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  policyrules::Policy policy;
  (void)policy.UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
