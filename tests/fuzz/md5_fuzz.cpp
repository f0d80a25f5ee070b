// Fuzz target of the MD5 lanes: buffers cut from the input at the places and lengths it
// names are hashed together on every kernel this processor runs, and each digest must equal
// OpenSSL's of the same buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "shared/md5/md5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte: how many buffers (1 to 17); then four bytes per buffer: where it starts
  // in the rest of the input and how long it is (both modulo what is left).
  const std::size_t count = data[0] % 17 + 1;
  const std::size_t header = 1 + 4 * count;
  if (size < header) return 0;
  const std::span<const std::uint8_t> payload(data + header, size - header);
  std::vector<std::span<const std::uint8_t>> in;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* h = data + 1 + 4 * i;
    const std::size_t at = payload.empty() ? 0 : (h[0] | h[1] << 8) % payload.size();
    const std::size_t left = payload.size() - at;
    const std::size_t n = (h[2] | h[3] << 8) % (left + 1);
    in.push_back(payload.subspan(at, n));
  }
  std::vector<md5::Digest> want;
  for (const auto& b : in) want.push_back(md5::OneBuffer(b));
  for (md5::Kernel k : {md5::Kernel::kScalar, md5::Kernel::kAvx2x8, md5::Kernel::kAvx512x8, md5::Kernel::kAvx512x16}) {
    if (!md5::Supported(k)) continue;
    std::vector<md5::Digest> got(in.size());
    if (md5::HashAll(in, got, md5::Lanes::Only(k)) || got != want) std::abort();
  }
  std::vector<md5::Digest> got(in.size());
  if (md5::HashAll(in, got, md5::Lanes::Best()) || got != want) std::abort();
  return 0;
}
