// base/gob/wire.h: the primitive encodings of the gob stream format.
//
// An unsigned integer below 128 is one byte; a larger one is one byte holding the negated
// count of the bytes that follow (FF for one, FE for two ...) and then the value, most
// significant byte first. A signed integer i travels as the unsigned 2i (i >= 0) or
// 2(-i-1)+1 (i < 0). A float travels as the unsigned integer of its IEEE-754 bits with the
// bytes reversed, so that small exponents stay short. Texts and byte strings are a length
// and the bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace gob {

// Predefined type ids of the stream format.
inline constexpr std::int64_t kIdBool = 1;
inline constexpr std::int64_t kIdInt = 2;
inline constexpr std::int64_t kIdUint = 3;
inline constexpr std::int64_t kIdFloat = 4;
inline constexpr std::int64_t kIdBytes = 5;
inline constexpr std::int64_t kIdString = 6;
inline constexpr std::int64_t kIdComplex = 7;
inline constexpr std::int64_t kIdInterface = 8;
// Ids granted to the types a stream defines start above this one.
inline constexpr std::int64_t kFirstUserId = 64;

inline void AppendUint(std::string& b, std::uint64_t x) {
  if (x < 0x80) {
    b.push_back(static_cast<char>(x));
    return;
  }
  const int nbytes = (64 - std::countl_zero(x) + 7) / 8;
  char tmp[9];
  tmp[0] = static_cast<char>(-nbytes);
  for (int i = nbytes; i >= 1; --i) {
    tmp[i] = static_cast<char>(x & 0xFF);
    x >>= 8;
  }
  b.append(tmp, static_cast<std::size_t>(nbytes) + 1);
}

inline std::uint64_t ZigZag(std::int64_t i) {
  return i < 0 ? (static_cast<std::uint64_t>(~i) << 1) | 1 : static_cast<std::uint64_t>(i) << 1;
}

inline std::int64_t UnZigZag(std::uint64_t x) {
  const auto i = static_cast<std::int64_t>(x >> 1);
  return (x & 1) ? ~i : i;
}

inline void AppendInt(std::string& b, std::int64_t i) { AppendUint(b, ZigZag(i)); }

inline std::uint64_t FloatBits(double f) { return __builtin_bswap64(std::bit_cast<std::uint64_t>(f)); }
inline double FloatFromBits(std::uint64_t u) { return std::bit_cast<double>(__builtin_bswap64(u)); }

inline void AppendFloat(std::string& b, double f) { AppendUint(b, FloatBits(f)); }

inline void AppendString(std::string& b, std::string_view s) {
  AppendUint(b, s.size());
  b.append(s);
}

// Reads an unsigned integer from [*p, end). Returns false, leaving *p unchanged, when the
// bytes end early or the length byte is not a valid one.
inline bool ReadUint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  if (p >= end) return false;
  const std::uint8_t b = *p;
  if (b < 0x80) {
    out = b;
    ++p;
    return true;
  }
  const int n = -static_cast<std::int8_t>(b);
  if (n > 8 || end - p - 1 < n) return false;
  std::uint64_t x = 0;
  for (int i = 1; i <= n; ++i) x = (x << 8) | p[i];
  out = x;
  p += n + 1;
  return true;
}

}  // namespace gob
