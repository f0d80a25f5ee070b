// tests/wuqfs/mount_env.h: helpers of the platform tests on a wuqfs mount.
#pragma once

#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "wuqfs_mount.h"

namespace platform_test {

// Reads 8 bytes little-endian from off: bytes 01 02 00 00 00 00 00 00 give 0x0201. The caller must
// supply at least off + 8 bytes.
inline std::uint64_t Le64(const std::string& s, std::size_t off) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + i]);
  return v;
}

// Writes v low byte first into bytes that must already exist in s.
inline void PutLe64(std::string& s, std::size_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}

// Two lower-case hex digits per byte, as the mount's control commands expect.
inline std::string Hex(const std::string& s) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// Decodes digit pairs; a trailing odd digit is ignored and a non-hex pair makes stoi throw.
inline std::string Unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Asks for the size, then reads. A missing attribute or any failure gives an empty string, the
// same as an empty value. A value that shrank between the calls is cut to the length returned.
inline std::string Get(const std::string& path, const char* name) {
  ssize_t n = getxattr(path.c_str(), name, nullptr, 0);
  if (n < 0) return {};
  std::string v(static_cast<std::size_t>(n), '\0');
  n = getxattr(path.c_str(), name, v.data(), v.size());
  v.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return v;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A mount with volume VOL1 for each test.
class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts a fresh mount with one volume, VOL1, for every test; a failed start stops the test in
    // SetUp.
    auto m = wuqfs::testing::WuqfsMount::Start({.volumes = {"VOL1"}});
    ASSERT_TRUE(m) << m.error().Text();
    mount_ = std::move(*m);
    vol_ = mount_->VolumePath("VOL1");
  }

  // The bytes last written to `name` of /VOL1/<rel> since Record(rel, name).
  void Record(const std::string& rel, const std::string& name) {
    ASSERT_FALSE(mount_->Control("record /VOL1/" + rel + " " + name));
  }
  std::string Written(const std::string& rel, const std::string& name) {
    auto state = mount_->ControlState();
    if (!state) return "<no state>";
    std::string key = "written /VOL1/" + rel + " " + name + " ";
    std::size_t at = state->find(key);
    if (at == std::string::npos) return "<none>";
    std::size_t end = state->find('\n', at);
    return Unhex(state->substr(at + key.size(), end - at - key.size()));
  }

  std::unique_ptr<wuqfs::testing::WuqfsMount> mount_;
  std::string vol_;
};

}  // namespace platform_test
