/*
 * Encrypts and decrypts strings with AES-256 in CFB128 mode through OpenSSL, under a 32-byte key
 * from KIVUTIL_KEY or the built-in default. encrypt draws a fresh 16-byte IV, puts it in front of
 * the ciphertext and returns both as URL-alphabet base64. decrypt reverses that, reading the IV
 * back from the first 16 bytes. Both get their key from Key and do the cipher work in Cfb, so a
 * malformed KIVUTIL_KEY makes both fail in the same way.
 */
#include "clients/jex/kivutil/processors/crypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "clients/jex/kivutil/util/base64.h"

namespace processors {
namespace {

constexpr std::size_t kIvSize = 16;
constexpr std::size_t kKeySize = 32;

// The key when KIVUTIL_KEY is not set. Files written under one key cannot be read under
// another, so this value never changes.
constexpr char kDefaultKey[] = "tV9#qL2w!Kp7$Zr4mX8&nB3^cF6*hJ1e";
static_assert(sizeof kDefaultKey - 1 == kKeySize);

// An unset or empty variable falls back to the default key. Any length other than 32 bytes is
// refused, not padded or cut: a 31-character value makes both encrypt and decrypt fail.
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
  // CFB works as a stream, so the output is as long as the input and one update fills `out`. With
  // n of 0 the update is skipped, since an empty text encrypts to the IV alone.
  int len = 0;
  if (n > 0 && EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1)
    return base::Error::New("cipher: AES-256-CFB failed");
  return {};
}

}  // namespace

base::Result<std::string> encrypt(const std::string& text) {
  auto key = Key();
  if (!key) return base::Fail(key.error());
  // The buffer holds the IV, then the ciphertext: a 5-byte text gives 21 bytes before base64.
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
  // Anything shorter than the IV cannot come from encrypt. Exactly 16 bytes decrypts to an empty
  // string.
  if (raw->size() < kIvSize) return base::Fail("ciphertext too short");
  std::string plain(raw->size() - kIvSize, '\0');
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  if (base::Error err = Cfb(*key, bytes, bytes + kIvSize, reinterpret_cast<unsigned char*>(plain.data()),
                            plain.size(), false))
    return base::Fail(err);
  return plain;
}

}  // namespace processors
