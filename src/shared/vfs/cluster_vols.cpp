/*
 * Loads the cluster SDK library at run time, asks it for the pool count, and has it fill a
 * calloc'ed array of fixed-size pool records. For each pool it then allocates a volume array,
 * stores that array's address into the pool record and has the library fill it. Pool and volume
 * records are read as raw bytes at fixed offsets, not through declared structs. Volume names are
 * measured twice, once to size the result and once to copy it, both times bounded by their record.
 * The order is required: count, then pools, then volumes pool by pool, and every SDK-side array is
 * freed before the joined text is returned.
 */
#include "shared/vfs/cluster_vols.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The SDK's records, as the library fills them (little-endian).
constexpr std::size_t kPoolRecordSize = 1832;
// Offsets are from the start of one pool record; the name spans 1676 up to 1804, 128 bytes, so a
// strnlen over that span stays inside the record even without a NUL.
constexpr std::size_t kPoolNameOffset = 1676;
constexpr std::size_t kPoolNameEnd = 1804;  // the name's NUL comes before this offset
constexpr std::size_t kPoolVolumeCountOffset = 1804;
constexpr std::size_t kPoolVolumesOffset = 1824;
constexpr std::size_t kVolumeRecordSize = 644;
// A volume name starts 516 bytes into its 644-byte record, which leaves at most 128 bytes for
// VolumeNameLength to scan.
constexpr std::size_t kVolumeNameOffset = 516;

using NumPoolsFn = int (*)(void* handle, std::int32_t* count);
using WherePoolsFn = int (*)(void* handle, std::int32_t* count, void* pools);
using WhatVolumesFn = int (*)(void* handle, void* pool);

// dlerror is called first to clear any stale error, so the message printed on failure belongs to
// this dlsym; a symbol whose value is null is reported as missing too.
template <class Fn>
Fn Resolve(void* lib, const char* name) {
  dlerror();
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    const char* err = dlerror();
    std::printf("Failed to load %s symbol, error: %s\n", name, err ? err : "undefined symbol");
    std::fflush(stdout);
    return nullptr;
  }
  return reinterpret_cast<Fn>(sym);
}

// Record i of the contiguous pool array; callers keep i below the number of records allocated.
unsigned char* PoolAt(unsigned char* pools, std::size_t i) { return pools + i * kPoolRecordSize; }

// memcpy reads the 32-bit count without assuming the offset is aligned for uint32_t; it is taken
// in host byte order.
std::uint32_t VolumeCount(const unsigned char* pool) {
  std::uint32_t n;
  std::memcpy(&n, pool + kPoolVolumeCountOffset, sizeof n);
  return n;
}

// Copies the pointer value itself into the record's volume-array slot, through which the library
// later writes; a null pointer is stored as well when allocation failed.
void SetVolumeArray(unsigned char* pool, unsigned char* volumes) {
  std::memcpy(pool + kPoolVolumesOffset, &volumes, sizeof volumes);
}

// The length of volume i's name, which ends within its record.
std::size_t VolumeNameLength(const unsigned char* volumes, std::size_t i) {
  return strnlen(reinterpret_cast<const char*>(volumes + i * kVolumeRecordSize + kVolumeNameOffset),
                 kVolumeRecordSize - kVolumeNameOffset);
}

}  // namespace

extern "C" char* GetAllClusterVols(void) {
  // The handle is never closed here, so it stays valid for the process; it is also the first
  // argument of every SDK call below.
  void* lib = dlopen("libhrlsdk.so", RTLD_LAZY);
  if (lib == nullptr) {
    std::printf("Failed to dlopen hrl sdk library, error: %s\n", dlerror());
    std::fflush(stdout);
    return nullptr;
  }
  auto num_pools = Resolve<NumPoolsFn>(lib, "HRL_NumPools");
  if (num_pools == nullptr) return nullptr;
  auto where_pools = Resolve<WherePoolsFn>(lib, "HRL_WherePools");
  if (where_pools == nullptr) return nullptr;
  auto what_volumes = Resolve<WhatVolumesFn>(lib, "HRL_WhatVolumes");
  if (what_volumes == nullptr) return nullptr;

  // Starts at -1, so a library that reports success without writing a count ends in the allocation
  // failure below rather than in an empty list.
  std::int32_t count = -1;
  int rc = num_pools(lib, &count);
  if (rc != 0) {
    std::printf("Getting number of pools failed error: 0x%x", static_cast<unsigned>(rc));
    std::fflush(stdout);
    return nullptr;
  }
  std::printf("number of pools = %d\n", count);

  // At least one record, so that no pools is an empty array rather than no array.
  auto* pools = count < 0 ? nullptr
                          : static_cast<unsigned char*>(std::calloc(count > 0 ? count : 1, kPoolRecordSize));
  if (pools == nullptr) {
    std::printf("Failed to allocate memory for poolInfo array\n");
    std::fflush(stdout);
    return nullptr;
  }
  // The library gets the capacity through filled and may write back another number: count 3 with
  // filled 5 gives n 3, and filled -1 gives n 0.
  std::int32_t filled = count;
  rc = where_pools(lib, &filled, pools);
  if (rc != 0) {
    std::printf("Getting list of pools failed error: 0x%x\n", static_cast<unsigned>(rc));
    std::fflush(stdout);
    std::free(pools);
    return nullptr;
  }
  // Never more records than were allocated, whatever the library reports back.
  std::size_t n = static_cast<std::size_t>(filled < 0 ? 0 : filled < count ? filled : count);

  // The volume arrays as we allocated them; what the library writes back into a pool record is
  // never trusted for sizes or addresses.
  struct Volumes {
    unsigned char* array = nullptr;
    std::uint32_t count = 0;
  };
  // One entry per pool record in use; a pool whose allocation failed keeps an empty entry, so
  // release frees only null for it.
  std::vector<Volumes> owned(n);
  auto release = [&] {
    for (auto& v : owned) std::free(v.array);
    std::free(pools);
  };

  // Each name counts its bytes plus one blank: names VOL1 and AB give 5 + 3 = 8, and the text gets
  // one more zeroed byte.
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char* pool = PoolAt(pools, i);
    std::uint32_t volumes = VolumeCount(pool);
    std::printf("pool name = %.*s\n", static_cast<int>(strnlen(reinterpret_cast<char*>(pool + kPoolNameOffset),
                                                                kPoolNameEnd - kPoolNameOffset)),
                reinterpret_cast<char*>(pool + kPoolNameOffset));
    std::printf("num volumes = %d\n", static_cast<int>(volumes));
    // At least one record even for zero volumes, so calloc never gets a zero size; the name loops
    // still read none.
    auto* array = static_cast<unsigned char*>(std::calloc(volumes > 0 ? volumes : 1, kVolumeRecordSize));
    SetVolumeArray(pool, array);
    // A failed allocation skips the pool: what_volumes is not called for it and it adds nothing to
    // the text, yet the other pools go on.
    if (array == nullptr) {
      std::printf("Memory allocation failure\n");
      continue;
    }
    owned[i] = {array, volumes};
    // The return code is not checked, and names are read regardless; a record left zeroed reads as
    // an empty name, still followed by a blank.
    what_volumes(lib, pool);
    for (std::uint32_t v = 0; v < volumes; ++v) total += VolumeNameLength(array, v) + 1;
  }

  // calloc zeroes the buffer, so the byte after the last blank is the terminating NUL; with no
  // volumes the text is just that byte.
  auto* text = static_cast<char*>(std::calloc(total + 1, 1));
  if (text == nullptr) {
    std::printf("Memory allocation failure\n");
    std::fflush(stdout);
    release();
    return nullptr;
  }
  char* out = text;
  // Uses the same length rule as the sizing pass, so out never goes past text + total.
  for (const auto& v : owned) {
    for (std::uint32_t i = 0; i < v.count; ++i) {
      std::size_t len = VolumeNameLength(v.array, i);
      std::memcpy(out, v.array + i * kVolumeRecordSize + kVolumeNameOffset, len);
      out += len;
      *out++ = ' ';
    }
  }
  std::fflush(stdout);
  // Only text outlives the call, and the caller owns it.
  release();
  return text;
}
