#include "clients/jex/kivutil/config/crypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "clients/jex/kivutil/config/base64.h"

namespace processors {
namespace {

constexpr std::size_t kIvSize = 16;
constexpr std::size_t kKeySize = 32;
// The shortest password that `isEncrypted` recognises once encrypted. Shorter ones decrypt to
// printable text from a password in the clear too often to be told apart: a password of 24
// hexadecimal digits is itself padded base64 of 18 bytes, whose last 2 decrypt to printable
// text about once in seven.
constexpr std::size_t kMinRecognised = 6;

// The key when KIVUTIL_KEY is not set. Files written under one key cannot be read under
// another, so this value never changes.
constexpr char kDefaultKey[] = "tV9#qL2w!Kp7$Zr4mX8&nB3^cF6*hJ1e";
static_assert(sizeof kDefaultKey - 1 == kKeySize);

base::Result<std::string> Key() {
  const char* env = std::getenv("KIVUTIL_KEY");
  if (env == nullptr || *env == '\0') return std::string(kDefaultKey, kKeySize);
  if (std::strlen(env) != kKeySize) return base::Fail("KIVUTIL_KEY must hold exactly 32 characters");
  return std::string(env, kKeySize);
}

// AES-256-CFB128 of `in` into `out` (same length); `encrypting` chooses the direction.
base::Error Cfb(const std::string& key, const unsigned char* iv, const unsigned char* in, unsigned char* out,
                std::size_t n, bool encrypting) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return base::Error::New("cipher: out of memory");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        iv, encrypting ? 1 : 0) != 1)
    return base::Error::New("cipher: cannot set up AES-256-CFB");
  int len = 0;
  if (n > 0 && EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1)
    return base::Error::New("cipher: AES-256-CFB failed");
  return {};
}

// UTF-8 without control characters (C0, DEL, C1) and without overlong or surrogate forms.
bool Printable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t n;
    char32_t cp;
    if ((b & 0xe0) == 0xc0) n = 1, cp = b & 0x1f;
    else if ((b & 0xf0) == 0xe0) n = 2, cp = b & 0x0f;
    else if ((b & 0xf8) == 0xf0) n = 3, cp = b & 0x07;
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

base::Result<std::string> encrypt(const std::string& text) {
  auto key = Key();
  if (!key) return base::Fail(key.error());
  std::string buf(kIvSize + text.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
  if (RAND_bytes(bytes, kIvSize) != 1) return base::Fail("crypto/rand: cannot read random bytes");
  if (base::Error err = Cfb(*key, bytes, reinterpret_cast<const unsigned char*>(text.data()), bytes + kIvSize,
                            text.size(), true))
    return base::Fail(err);
  return util::Base64Encode(buf, util::Base64Alphabet::kUrl);
}

base::Result<std::string> decrypt(const std::string& text) {
  auto key = Key();
  if (!key) return base::Fail(key.error());
  auto raw = util::Base64Decode(text, util::Base64Alphabet::kUrl);
  if (!raw) return base::Fail(raw.error());
  if (raw->size() < kIvSize) return base::Fail("ciphertext too short");
  std::string plain(raw->size() - kIvSize, '\0');
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  if (base::Error err = Cfb(*key, bytes, bytes + kIvSize, reinterpret_cast<unsigned char*>(plain.data()),
                            plain.size(), false))
    return base::Fail(err);
  return plain;
}

bool isEncrypted(const std::string& text) {
  auto raw = util::Base64Decode(text, util::Base64Alphabet::kUrl);
  if (!raw || raw->size() < kIvSize + kMinRecognised || util::Base64Encode(*raw, util::Base64Alphabet::kUrl) != text) return false;
  auto plain = decrypt(text);
  return plain && Printable(*plain);
}

}  // namespace processors
