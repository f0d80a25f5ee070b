// Fuzz target of the agent's configuration as the server sends it, the host information of
// discovery and the local configuration file's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/discovery/agt_kiv_info.h"
#include "clients/discovery/ombr.h"
#include "clients/discovery/ydq_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  discovery::AgtKivInfo cfg;
  (void)discovery::DecodeAgtKivInfo(in, cfg);
  (void)discovery::DecodeKivHostInfo(in);
  (void)discovery::ParseYdqConf(in);
  return 0;
}
