/*
 * Encodes and strictly decodes padded base64 in the standard or the URL-safe alphabet, which
 * differ only in their last two characters. Encoding turns every three bytes into four characters
 * and pads a short tail. Decoding looks each character up in a 256-entry reverse table, gathers
 * sextets four at a time and checks the padding at the end.
 */
#include "clients/jex/kivutil/config/base64.h"

#include <array>

#include "base/gofmt.h"

namespace util {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its index in the alphabet; every other byte stays -1, which Base64Decode
// treats as illegal.
std::array<int, 256> Reverse(std::string_view alphabet) {
  std::array<int, 256> r;
  r.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return r;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  const std::string_view a = alphabet == Base64Alphabet::kStd ? kStd : kUrl;
  std::string out;
  // Exact output size: for example, 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  // One leftover byte gives two characters and ==, two leftover bytes give three characters and
  // one =.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += rest == 2 ? a[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  static const std::array<int, 256> std_rev = Reverse(kStd), url_rev = Reverse(kUrl);
  const std::array<int, 256>& rev = alphabet == Base64Alphabet::kStd ? std_rev : url_rev;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int have = 0;      // sextets in acc
  int padding = 0;   // '=' seen
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Skipped line breaks still count in the byte offset an error reports.
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      // Padding completes a quantum of two or three sextets and nothing follows it.
      if (have < 2 || have + padding >= 4) return base::Fail(base::Sprintf("illegal base64 data at input byte %d", i));
      ++padding;
      continue;
    }
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0 || padding > 0) return base::Fail(base::Sprintf("illegal base64 data at input byte %d", i));
    acc = acc << 6 | static_cast<unsigned>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16 & 0xff);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // have is 0 at the end only after whole quanta, since an = needs at least two pending sextets.
  if (have == 0) return out;
  if (have + padding != 4) return base::Fail(base::Sprintf("illegal base64 data at input byte %d", text.size()));
  // Two sextets hold 12 bits, whose top 8 are one byte; three hold 18 bits, which give two bytes
  // through shifts of 10 and 2.
  if (have == 2) {
    out += static_cast<char>(acc >> 4 & 0xff);
  } else {  // three sextets
    out += static_cast<char>(acc >> 10 & 0xff);
    out += static_cast<char>(acc >> 2 & 0xff);
  }
  return out;
}

}  // namespace util
