/*
 * Checks the EncryptedDbPassword functions against the openssl command line, for round trips with
 * random vectors, for rejected input, for telling encrypted passwords from ones in the clear, and
 * for the KIVUTIL_KEY setting. Each test that sets KIVUTIL_KEY unsets it at the end, so the other
 * tests run under the built-in key.
 */
#include "clients/jex/kivutil/config/crypt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "clients/jex/kivutil/config/base64.h"

namespace {

std::string Hex(std::string_view bytes) {
  std::string out;
  // Hex digits, the form openssl's -K and -iv options take.
  for (unsigned char b : bytes) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

// What `openssl enc -aes-256-cfb` makes of `plain` under `key` and `iv`.
std::string OpensslEncrypt(const std::string& plain, const std::string& key, const std::string& iv) {
  // The pid keeps concurrent test processes from sharing the input file.
  const std::string in = testing::TempDir() + "/kivutil_openssl_in" + std::to_string(::getpid());
  std::ofstream(in, std::ios::binary) << plain;
  const std::string cmd = "openssl enc -aes-256-cfb -K " + Hex(key) + " -iv " + Hex(iv) + " -in " + in;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads the command's output until fread returns 0; a failed popen skips the loop and fails the
  // check below.
  for (std::size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_TRUE(p != nullptr && ::pclose(p) == 0) << cmd;
  std::remove(in.c_str());
  return out;
}

TEST(Crypt, DecryptsWhatOpensslEncrypted) {
  const std::string key = "0123456789abcdefghijklmnopqrstuv";
  ::setenv("KIVUTIL_KEY", key.c_str(), 1);
  const std::string iv = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\xf0";
  // 37 bytes span two full 16-byte blocks and a partial one.
  for (const std::string& password : {std::string("pa;ss}w{ord="), std::string(37, 'z')}) {
    const std::string sealed = util::Base64Encode(iv + OpensslEncrypt(password, key, iv), util::Base64Alphabet::kUrl);
    auto back = processors::decrypt(sealed);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, password);
  }
  ::unsetenv("KIVUTIL_KEY");
}

TEST(Crypt, RoundTripsWithAFreshVectorEachTime) {
  for (const std::string& password : {std::string(), std::string("a"), std::string("pa;ss}word{="),
                                     std::string(1000, 'x'), std::string("\0\xff", 2)}) {
    auto a = processors::encrypt(password);
    auto b = processors::encrypt(password);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << "the vector is random";
    // Padded base64 length of the vector plus the ciphertext, which is as long as the password: an
    // empty password gives 4 * 6 = 24.
    EXPECT_EQ(a->size(), 4 * ((16 + password.size() + 2) / 3));
    EXPECT_EQ(a->find_first_of("+/"), std::string::npos);
    auto back = processors::decrypt(*a);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, password);
  }
  auto empty = processors::encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 24u);
  EXPECT_TRUE(empty->ends_with("=="));
}

TEST(Crypt, RefusesShortOrBrokenText) {
  EXPECT_EQ(processors::decrypt("").error().Text(), "ciphertext too short");
  // Eight base64 characters decode to 6 bytes, under the 16 of the vector.
  EXPECT_EQ(processors::decrypt("c2VjcmV0").error().Text(), "ciphertext too short");  // "secret" left in the clear
  EXPECT_FALSE(processors::decrypt("not base64 at all!"));
}

TEST(Crypt, TellsAnEncryptedPasswordFromOneInTheClear) {
  auto sealed = [](const std::string& password) { return *processors::encrypt(password); };
  const std::string iv(16, '\x07');
  // The 24 hexadecimal digits decode to 18 bytes and sealed("12345") to 21, both under the 22
  // (vector plus 6) that isEncrypted requires. A password sealed twice is recognised because the
  // inner layer is 24 printable base64 characters, 40 bytes once sealed again.
  struct Case {
    const char* name;
    std::string text;
    bool encrypted;
  } cases[] = {
      {"encrypted", sealed("pa;ss}w{ord="), true},
      {"encrypted, too short to tell from the clear", sealed("12345"), false},
      {"encrypted, the shortest recognised", sealed("123456"), true},
      {"in the clear, 24 hexadecimal digits", "0123456789abcdef01234567", false},
      {"encrypted, not ASCII", sealed("P\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac"), true},
      {"in the clear", "pa;ss}w{ord=", false},
      {"in the clear, base64 of fewer than 16 bytes", "c2VjcmV0", false},
      {"in the clear, base64 without padding", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"the encryption of a control character", sealed("a\nb"), false},
      {"the encryption of bytes that are not UTF-8", sealed("\xff\xfe"), false},
      {"encrypted twice", sealed(sealed("x")), true},  // a layer of printable base64 text
      {"standard alphabet", util::Base64Encode(iv + "\xfb\xff\xfb", util::Base64Alphabet::kStd), false},
  };
  for (const Case& c : cases) EXPECT_EQ(processors::isEncrypted(c.text), c.encrypted) << c.name;
  ::setenv("KIVUTIL_KEY", "0123456789abcdef0123456789abcdef", 1);  // another key: garbage, by all odds
  EXPECT_FALSE(processors::isEncrypted(cases[0].text));
  ::unsetenv("KIVUTIL_KEY");
}

TEST(Crypt, KeyComesFromTheSetting) {
  auto sealed = processors::encrypt("secret");
  ASSERT_TRUE(sealed);
  ::setenv("KIVUTIL_KEY", "0123456789abcdef0123456789abcdef", 1);
  auto other = processors::decrypt(*sealed);
  ASSERT_TRUE(other);
  // Decryption under another key still succeeds, because nothing checks the key, but it yields
  // other bytes.
  EXPECT_NE(*other, "secret");
  auto resealed = processors::encrypt("secret");
  ASSERT_TRUE(resealed);
  EXPECT_EQ(*processors::decrypt(*resealed), "secret");
  ::setenv("KIVUTIL_KEY", "short", 1);
  EXPECT_EQ(processors::encrypt("x").error().Text(), "KIVUTIL_KEY must hold exactly 32 characters");
  // A malformed key makes decrypt fail as well.
  EXPECT_FALSE(processors::decrypt(*resealed));
  ::unsetenv("KIVUTIL_KEY");
  // Back on the built-in key, the first sealed text decrypts again.
  EXPECT_EQ(*processors::decrypt(*sealed), "secret");
}

}  // namespace
