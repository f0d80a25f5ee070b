// Fuzz target of the gob decoder: arbitrary bytes as a stream of job-control requests, of
// self-described values and of a verify report. The decoder must reject what is malformed
// without crashing, reading out of bounds or allocating without bound.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/gob/gob.h"
#include "base/rpc/records.h"

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

template <class T>
void DecodeAll(std::string_view in) {
  gob::MemorySource src(in);
  gob::Decoder dec(&src, kMaxMessage);
  for (int i = 0; i < 16; ++i) {
    T v{};
    if (dec.Decode(v)) return;
  }
}

int FuzzOne(std::string_view in) {
  {
    gob::MemorySource src(in);
    gob::Decoder dec(&src, kMaxMessage);
    for (int i = 0; i < 16; ++i)
      if (!dec.DecodeAny()) break;
  }
  DecodeAll<rpc::Lmq2AgentJob>(in);
  DecodeAll<rpc::RPCResp>(in);
  DecodeAll<rpc::FileStatusRequestT>(in);
  DecodeAll<rpc::AgtKivInfo>(in);
  DecodeAll<std::map<std::string, std::string>>(in);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
}
