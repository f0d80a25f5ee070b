// config/crypt.h: the EncryptedDbPassword form of the database password.
//
// URL-safe padded base64 of a random 16-byte vector followed by the password encrypted with
// AES-256-CFB128 under that vector. The key is the setting KIVUTIL_KEY (exactly 32
// characters) or, when it is not set, the built-in default; it is never logged or shown.
#pragma once

#include <string>

#include "base/error.h"

namespace processors {

// Encrypts `text` under a fresh random vector.
base::Result<std::string> encrypt(const std::string& text);

// Decrypts an EncryptedDbPassword. Fails on text that is not URL-safe base64 and with
// "ciphertext too short" when it holds fewer than 16 bytes.
base::Result<std::string> decrypt(const std::string& text);

// True when `text` is already an EncryptedDbPassword of a password of at least 6 bytes under
// the current key: exactly the padded URL-safe base64 of at least 22 bytes, whose decryption
// is printable text (UTF-8 without control characters). A password in the clear passes only
// when it is itself such base64 text of 32 characters or more and what follows the vector
// decrypts, by chance, to 6 or more printable bytes (for random ASCII, under one in 1,000).
// A shorter encrypted password is not recognised.
bool isEncrypted(const std::string& text);

}  // namespace processors
