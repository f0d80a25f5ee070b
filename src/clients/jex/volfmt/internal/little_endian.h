// volfmt/internal/little_endian.h: the byte order of every record the volume file system keeps
// (velmark.kbpstat, velmark.metadata2, .cbvsig): integers least significant byte first, at
// their own width, with no padding.
//
//   PutLE(out, std::uint16_t{0xFEFF});             // appends FF FE
//   auto size = GetLE<std::uint64_t>(bytes, 104);  // the 8 bytes at 104
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

namespace volfmt::internal {

// Writes v's sizeof(T) bytes at out.
template <class T>
void StoreLE(std::uint8_t* out, T v) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
  const auto u = static_cast<std::uint64_t>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// Appends v's sizeof(T) bytes to out.
template <class T>
void PutLE(std::string& out, T v) {
  std::uint8_t b[sizeof(T)];
  StoreLE(b, v);
  out.append(reinterpret_cast<const char*>(b), sizeof(T));
}

// The T whose bytes start at `at`; the caller has checked that d holds at + sizeof(T) bytes.
template <class T>
T GetLE(std::span<const std::uint8_t> d, std::size_t at) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{d[at + i]} << (8 * i);
  return static_cast<T>(v);
}

// A cursor reading integers one after another from the front of a record; the caller has
// checked the record's length against what it reads.
class LEReader {
 public:
  explicit LEReader(std::span<const std::uint8_t> d) : d_(d) {}
  template <class T>
  T Get() {
    const T v = GetLE<T>(d_, pos_);
    pos_ += sizeof(T);
    return v;
  }
  std::size_t Pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
};

// A cursor writing integers one after another into a buffer the caller sized for them.
class LEWriter {
 public:
  explicit LEWriter(std::uint8_t* out) : out_(out) {}
  template <class T>
  void Put(T v) {
    StoreLE(out_ + pos_, v);
    pos_ += sizeof(T);
  }
  std::size_t Size() const { return pos_; }

 private:
  std::uint8_t* out_;
  std::size_t pos_ = 0;
};

}  // namespace volfmt::internal
