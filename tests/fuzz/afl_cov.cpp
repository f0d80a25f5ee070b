// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: each instrumented block
// calls this with its address; the address, mixed with the previous one, marks an edge in
// AFL++'s shared map (64 KiB). AFL++'s runtime supplies the map, the fork server and the
// persistent loop; its libFuzzer-style driver calls LLVMFuzzerTestOneInput.
#include <cstdint>

extern "C" unsigned char* __afl_area_ptr;

namespace {
thread_local std::uintptr_t prev_loc;
}

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc = (pc >> 4) ^ (pc << 8);
  __afl_area_ptr[(pc ^ prev_loc) & 0xFFFF]++;
  prev_loc = pc >> 1;
}
