// hrlsdk: the cluster SDK library "libhrlsdk.so" of the test bed.
//
//   int HRL_NumPools(void* handle, int32_t* count);
//   int HRL_WherePools(void* handle, int32_t* count, void* pools);   // count records of 1832 bytes
//   int HRL_WhatVolumes(void* handle, void* pool);   // fills the pool's volume array (644-byte records)
//
// Pool record: name at 1676 (NUL-terminated, before 1804), volume count (u32) at 1804, address of
// the caller's volume array at 1824. Volume record: name at 516 (NUL-terminated).
//
// The cluster pools are the shared pools of the volume file system stand-in, asked through its
// management file $KIV_ROOT/_admin/Manage_WUQ/manage.cmd. Tests can instead give them in
// HRLSDK_POOLS ("POOL1=a,b;POOL2=c"; empty: no pools), and make a function fail with
// HRLSDK_FAIL ("HRL_NumPools=0x1f"). Built once more without HRL_WhatVolumes
// (HRLSDK_WITHOUT_WHATVOLUMES) for the missing-symbol case.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kPoolSize = 1832, kPoolName = 1676, kPoolNameEnd = 1804, kPoolCount = 1804, kPoolVolumes = 1824;
constexpr std::size_t kVolumeSize = 644, kVolumeName = 516;

using Pools = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i).starts_with("&amp;")) out += '&', i += 4;
    else if (s.substr(i).starts_with("&lt;")) out += '<', i += 3;
    else if (s.substr(i).starts_with("&gt;")) out += '>', i += 3;
    else out += s[i];
  }
  return out;
}

// Every text between <tag> and </tag> in `xml`, in order.
std::vector<std::string_view> Between(std::string_view xml, std::string_view open, std::string_view close) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    auto b = xml.find(open, at);
    if (b == std::string_view::npos) return out;
    b += open.size();
    auto e = xml.find(close, b);
    if (e == std::string_view::npos) return out;
    out.push_back(xml.substr(b, e - b));
    at = e + close.size();
  }
}

bool Ask(const std::string& request, std::string& reply) {
  const char* root = std::getenv("KIV_ROOT");
  std::string path = std::string(root ? root : "") + "/_admin/Manage_WUQ/manage.cmd";
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data = "<virtualIO><datastream name=\"command\"/></virtualIO><wuqRequest>" + request + "</wuqRequest>";
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && lseek(fd, 0, SEEK_SET) == 0;
  char buf[4096];
  for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) ok = false;
    else reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return ok;
}

bool LoadPools(Pools& pools) {
  if (const char* given = std::getenv("HRLSDK_POOLS")) {
    std::string_view spec = given;
    while (!spec.empty()) {
      auto semi = spec.find(';');
      std::string_view one = spec.substr(0, semi);
      auto eq = one.find('=');
      pools.emplace_back(std::string(one.substr(0, eq)), std::vector<std::string>{});
      for (std::string_view vols = eq == std::string_view::npos ? "" : one.substr(eq + 1); !vols.empty();) {
        auto comma = vols.find(',');
        pools.back().second.emplace_back(vols.substr(0, comma));
        vols = comma == std::string_view::npos ? "" : vols.substr(comma + 1);
      }
      spec = semi == std::string_view::npos ? "" : spec.substr(semi + 1);
    }
    return true;
  }
  std::string reply;
  if (!Ask("<server><listPools/><noSnapshot/></server>", reply)) return false;
  for (auto info : Between(reply, "<poolSimpleInfo>", "</poolSimpleInfo>")) {
    if (info.find("<shared/>") == std::string_view::npos) continue;
    auto names = Between(info, "<poolName>", "</poolName>");
    if (names.empty()) continue;
    std::string name(names[0]);
    std::string volumes;
    if (!Ask("<pool><getPoolInfo><poolName>" + name + "</poolName><volumes/></getPoolInfo></pool>", volumes)) return false;
    pools.emplace_back(Unescape(name), std::vector<std::string>{});
    for (auto v : Between(volumes, "<volumeName>", "</volumeName>")) pools.back().second.push_back(Unescape(v));
  }
  return true;
}

// The failure code HRLSDK_FAIL gives `function`, or 0.
int InjectedFailure(std::string_view function) {
  const char* spec = std::getenv("HRLSDK_FAIL");
  if (spec == nullptr) return 0;
  std::string_view s = spec;
  std::string key = std::string(function) + "=";
  auto at = s.find(key);
  if (at == std::string_view::npos) return 0;
  return static_cast<int>(std::strtoul(std::string(s.substr(at + key.size())).c_str(), nullptr, 0));
}

void PutText(unsigned char* at, std::size_t room, const std::string& text) {
  std::size_t n = std::min(text.size(), room - 1);
  std::memcpy(at, text.data(), n);
  at[n] = '\0';
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int HRL_NumPools(void* handle, std::int32_t* count) {
  if (handle == nullptr || count == nullptr) return 0x16;
  if (int rc = InjectedFailure("HRL_NumPools")) return rc;
  Pools pools;
  if (!LoadPools(pools)) return 0x5;
  *count = static_cast<std::int32_t>(pools.size());
  return 0;
}

__attribute__((visibility("default"))) int HRL_WherePools(void* handle, std::int32_t* count, void* records) {
  if (handle == nullptr || count == nullptr || records == nullptr) return 0x16;
  if (int rc = InjectedFailure("HRL_WherePools")) return rc;
  Pools pools;
  if (!LoadPools(pools)) return 0x5;
  std::size_t n = std::min<std::size_t>(pools.size(), *count < 0 ? 0 : static_cast<std::size_t>(*count));
  auto* base = static_cast<unsigned char*>(records);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char* rec = base + i * kPoolSize;
    PutText(rec + kPoolName, kPoolNameEnd - kPoolName, pools[i].first);
    std::uint32_t volumes = static_cast<std::uint32_t>(pools[i].second.size());
    std::memcpy(rec + kPoolCount, &volumes, sizeof volumes);
  }
  *count = static_cast<std::int32_t>(n);
  return 0;
}

#ifndef HRLSDK_WITHOUT_WHATVOLUMES
__attribute__((visibility("default"))) int HRL_WhatVolumes(void* handle, void* record) {
  if (handle == nullptr || record == nullptr) return 0x16;
  if (int rc = InjectedFailure("HRL_WhatVolumes")) return rc;
  auto* rec = static_cast<unsigned char*>(record);
  std::string name(reinterpret_cast<char*>(rec + kPoolName), strnlen(reinterpret_cast<char*>(rec + kPoolName), kPoolNameEnd - kPoolName));
  std::uint32_t room;
  std::memcpy(&room, rec + kPoolCount, sizeof room);
  unsigned char* array;
  std::memcpy(&array, rec + kPoolVolumes, sizeof array);
  if (array == nullptr) return 0x16;
  Pools pools;
  if (!LoadPools(pools)) return 0x5;
  for (const auto& [pool, volumes] : pools) {
    if (pool != name) continue;
    for (std::size_t i = 0; i < volumes.size() && i < room; ++i) {
      PutText(array + i * kVolumeSize + kVolumeName, kVolumeSize - kVolumeName, volumes[i]);
    }
    return 0;
  }
  return 0x2;
}
#endif

}  // extern "C"
