// The MD5 block function in general-purpose registers and in AVX2 and AVX-512 registers.
// The wide kernels are compiled for their instruction sets alone (target regions below) and
// are only ever called where Supported() says the processor runs them.
#include "shared/md5/md5_kernels.h"

#include <immintrin.h>

#include <bit>
#include <cstring>
#include <utility>

namespace md5 {
namespace internal {
namespace {

static_assert(std::endian::native == std::endian::little, "MD5 words are read as little-endian loads");

namespace scalar {

using Vec = std::uint32_t;
constexpr std::size_t kWidth = 1;

inline Vec Add(Vec a, Vec b) { return a + b; }
inline Vec AddConst(Vec a, std::uint32_t k) { return a + k; }
template <int S>
inline Vec Rotl(Vec x) {
  return std::rotl(x, S);
}
// Written so that b, the word the previous step made, comes last: the rest is ready earlier.
// G's two halves have no bit in common, so they may be added instead of or'ed, and the half
// without b added to the step's sum before b is known.
inline Vec RoundF(Vec b, Vec c, Vec d) { return d ^ (b & (c ^ d)); }
inline Vec RoundG(Vec b, Vec c, Vec d) { return (c & ~d) + (b & d); }
inline Vec RoundH(Vec b, Vec c, Vec d) { return b ^ (c ^ d); }
inline Vec RoundI(Vec b, Vec c, Vec d) { return c ^ (b | ~d); }
inline Vec Load(const std::uint32_t* w) { return w[0]; }
inline void Store(std::uint32_t* w, Vec v) { w[0] = v; }
inline void LoadWords(const std::uint8_t* const p[1], Vec (&m)[16]) { std::memcpy(m, p[0], 64); }

#include "shared/md5/md5_lanes.inc"

// Any number of buffers, one after another.
void Sequential(std::uint32_t* const state[], const std::uint8_t* const data[], std::size_t lanes,
                std::size_t blocks) {
  for (std::size_t i = 0; i < lanes; ++i) Blocks(&state[i], &data[i], 1, blocks);
}

}  // namespace scalar

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {

using Vec = __m256i;
constexpr std::size_t kWidth = 8;

inline Vec Add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
inline Vec AddConst(Vec a, std::uint32_t k) { return _mm256_add_epi32(a, _mm256_set1_epi32(static_cast<int>(k))); }
template <int S>
inline Vec Rotl(Vec x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
}
inline Vec RoundF(Vec b, Vec c, Vec d) { return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))); }
inline Vec RoundG(Vec b, Vec c, Vec d) { return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c))); }
inline Vec RoundH(Vec b, Vec c, Vec d) { return _mm256_xor_si256(_mm256_xor_si256(b, c), d); }
inline Vec RoundI(Vec b, Vec c, Vec d) {
  return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
}
inline Vec Load(const std::uint32_t* w) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(w)); }
inline void Store(std::uint32_t* w, Vec v) { _mm256_store_si256(reinterpret_cast<__m256i*>(w), v); }

// Eight rows of eight words (one per lane) into eight registers of one word of every lane.
inline void Transpose8(const Vec (&r)[8], Vec* out) {
  Vec t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  // u[p][q]: in each 128-bit half k, word 4k+q of rows 4p..4p+3.
  Vec u[2][4];
  for (int p = 0; p < 2; ++p) {
    u[p][0] = _mm256_unpacklo_epi64(t[4 * p], t[4 * p + 2]);
    u[p][1] = _mm256_unpackhi_epi64(t[4 * p], t[4 * p + 2]);
    u[p][2] = _mm256_unpacklo_epi64(t[4 * p + 1], t[4 * p + 3]);
    u[p][3] = _mm256_unpackhi_epi64(t[4 * p + 1], t[4 * p + 3]);
  }
  for (int q = 0; q < 4; ++q) {
    out[q] = _mm256_permute2x128_si256(u[0][q], u[1][q], 0x20);
    out[4 + q] = _mm256_permute2x128_si256(u[0][q], u[1][q], 0x31);
  }
}

inline void LoadWords(const std::uint8_t* const p[8], Vec (&m)[16]) {
  Vec lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    lo[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i]));
    hi[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i] + 32));
  }
  Transpose8(lo, m);
  Transpose8(hi, m + 8);
}

#include "shared/md5/md5_lanes.inc"

}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512vl")
// GCC 12 takes the deliberately undefined pass-through operand of the AVX-512 rotates for an
// uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace avx512x8 {

using Vec = __m256i;
constexpr std::size_t kWidth = 8;

inline Vec Add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
inline Vec AddConst(Vec a, std::uint32_t k) { return _mm256_add_epi32(a, _mm256_set1_epi32(static_cast<int>(k))); }
template <int S>
inline Vec Rotl(Vec x) {
  return _mm256_rol_epi32(x, S);
}
// Three-input logic: the immediate is the function applied to 0xF0, 0xCC and 0xAA.
inline Vec RoundF(Vec b, Vec c, Vec d) { return _mm256_ternarylogic_epi32(b, c, d, 0xCA); }
inline Vec RoundG(Vec b, Vec c, Vec d) { return _mm256_ternarylogic_epi32(b, c, d, 0xE4); }
inline Vec RoundH(Vec b, Vec c, Vec d) { return _mm256_ternarylogic_epi32(b, c, d, 0x96); }
inline Vec RoundI(Vec b, Vec c, Vec d) { return _mm256_ternarylogic_epi32(b, c, d, 0x39); }
inline Vec Load(const std::uint32_t* w) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(w)); }
inline void Store(std::uint32_t* w, Vec v) { _mm256_store_si256(reinterpret_cast<__m256i*>(w), v); }

// The same registers as AVX2's, so the same loads.
using avx2::LoadWords;

#include "shared/md5/md5_lanes.inc"

}  // namespace avx512x8

namespace avx512x16 {

using Vec = __m512i;
constexpr std::size_t kWidth = 16;

inline Vec Add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
inline Vec AddConst(Vec a, std::uint32_t k) { return _mm512_add_epi32(a, _mm512_set1_epi32(static_cast<int>(k))); }
template <int S>
inline Vec Rotl(Vec x) {
  return _mm512_rol_epi32(x, S);
}
inline Vec RoundF(Vec b, Vec c, Vec d) { return _mm512_ternarylogic_epi32(b, c, d, 0xCA); }
inline Vec RoundG(Vec b, Vec c, Vec d) { return _mm512_ternarylogic_epi32(b, c, d, 0xE4); }
inline Vec RoundH(Vec b, Vec c, Vec d) { return _mm512_ternarylogic_epi32(b, c, d, 0x96); }
inline Vec RoundI(Vec b, Vec c, Vec d) { return _mm512_ternarylogic_epi32(b, c, d, 0x39); }
inline Vec Load(const std::uint32_t* w) { return _mm512_load_si512(w); }
inline void Store(std::uint32_t* w, Vec v) { _mm512_store_si512(w, v); }

// Sixteen rows of sixteen words (one block per lane) into sixteen registers of one word of
// every lane: pairs of words, then quads, within 128-bit quarters; then the quarters.
inline void LoadWords(const std::uint8_t* const p[16], Vec (&m)[16]) {
  Vec r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(p[i]);
  Vec t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  // u[p][q]: in each quarter k, word 4k+q of rows 4p..4p+3.
  Vec u[4][4];
  for (int p = 0; p < 4; ++p) {
    u[p][0] = _mm512_unpacklo_epi64(t[4 * p], t[4 * p + 2]);
    u[p][1] = _mm512_unpackhi_epi64(t[4 * p], t[4 * p + 2]);
    u[p][2] = _mm512_unpacklo_epi64(t[4 * p + 1], t[4 * p + 3]);
    u[p][3] = _mm512_unpackhi_epi64(t[4 * p + 1], t[4 * p + 3]);
  }
  for (int q = 0; q < 4; ++q) {
    const Vec s0 = _mm512_shuffle_i32x4(u[0][q], u[1][q], 0x44);
    const Vec s1 = _mm512_shuffle_i32x4(u[0][q], u[1][q], 0xEE);
    const Vec s2 = _mm512_shuffle_i32x4(u[2][q], u[3][q], 0x44);
    const Vec s3 = _mm512_shuffle_i32x4(u[2][q], u[3][q], 0xEE);
    m[q] = _mm512_shuffle_i32x4(s0, s2, 0x88);
    m[4 + q] = _mm512_shuffle_i32x4(s0, s2, 0xDD);
    m[8 + q] = _mm512_shuffle_i32x4(s1, s3, 0x88);
    m[12 + q] = _mm512_shuffle_i32x4(s1, s3, 0xDD);
  }
}

#include "shared/md5/md5_lanes.inc"

}  // namespace avx512x16
#pragma GCC diagnostic pop
#pragma GCC pop_options

}  // namespace

BlockFn BlocksOf(Kernel k) {
  switch (k) {
    case Kernel::kAvx2x8:
      return avx2::Blocks;
    case Kernel::kAvx512x8:
      return avx512x8::Blocks;
    case Kernel::kAvx512x16:
      return avx512x16::Blocks;
    case Kernel::kScalar:
      break;
  }
  return scalar::Sequential;
}

}  // namespace internal

bool Supported(Kernel k) {
  switch (k) {
    case Kernel::kScalar:
      return true;
    case Kernel::kAvx2x8:
      return __builtin_cpu_supports("avx2");
    case Kernel::kAvx512x8:
    case Kernel::kAvx512x16:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  }
  return false;
}

}  // namespace md5
