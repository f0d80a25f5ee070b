// Encode + decode of the typical job-control records over a stream that has already sent
// its type definitions; compare.sh runs Go's own benchmark on the same values beside it.
#include <benchmark/benchmark.h>

#include "base/gob/gob.h"
#include "base/rpc/records.h"

namespace {

// A source that hands out whatever was last put in it.
class LoopSource : public gob::Source {
 public:
  std::string data;
  std::size_t pos = 0;
  base::Result<std::size_t> Read(void* p, std::size_t n) override {
    n = std::min(n, data.size() - pos);
    std::memcpy(p, data.data() + pos, n);
    pos += n;
    return n;
  }
};

rpc::Lmq2AgentJob Job() {
  rpc::Lmq2AgentJob j;
  j.RunID = 1ULL << 40;
  j.Instance = 3;
  j.TierId = 77;
  j.PrimaryVolume = "vol1";
  j.Policy = {"nightly", 2, R"({"components":[]})"};
  j.PolicyType = 1;
  j.Epoch = "e-9";
  return j;
}

template <class T>
void RoundTrip(benchmark::State& state, const T& value) {
  gob::Encoder enc;
  LoopSource src;
  gob::Decoder dec(&src);
  std::string out;
  T into;
  (void)enc.Encode(src.data, value);  // the type definitions go out once
  (void)dec.Decode(into);
  for (auto _ : state) {
    src.data.clear();
    src.pos = 0;
    if (enc.Encode(src.data, value)) state.SkipWithError("encode");
    if (dec.Decode(into)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(into);
  }
}

void BM_Job(benchmark::State& state) { RoundTrip(state, Job()); }
void BM_RPCResp4K(benchmark::State& state) {
  rpc::RPCResp r;
  r.HttpRespCode = 200;
  r.JsonBytes.assign(4096, 'x');
  RoundTrip(state, r);
}
BENCHMARK(BM_Job);
BENCHMARK(BM_RPCResp4K);

}  // namespace

BENCHMARK_MAIN();
