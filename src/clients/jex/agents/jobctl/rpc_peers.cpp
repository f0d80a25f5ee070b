#include "clients/jex/agents/jobctl/rpc_peers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "base/clock.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

using Addr = std::array<std::uint8_t, 16>;  // IPv6, IPv4 as IPv4-mapped

bool ToAddr(const sockaddr* sa, socklen_t len, Addr& out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(&out[12], &v4->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(out.data(), &v6->sin6_addr, 16);
    return true;
  }
  return false;
}

bool IsLoopback(const Addr& a) {
  static constexpr Addr kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      a[10] == 0xff && a[11] == 0xff;
  return a == kV6Loopback || (mapped && a[12] == 127);
}

// The host part of "host", "host:port", "[v6]:port" or a bare IPv6 address.
std::string HostOf(const std::string& address) {
  if (address.starts_with('[')) {
    const auto end = address.find(']');
    return end == std::string::npos ? address : address.substr(1, end - 1);
  }
  if (std::count(address.begin(), address.end(), ':') == 1) return address.substr(0, address.find(':'));
  return address;
}

struct AllowedSet {
  std::mutex mu;
  std::vector<std::string> names;  // the hosts the set was resolved from
  std::set<Addr> addrs;
  bool incomplete = false;         // some name did not resolve
  base::Clock::TimePoint resolved_at{};
};

AllowedSet& Allowed() {
  static auto* s = new AllowedSet;
  return *s;
}

std::vector<std::string> ConfiguredHosts() {
  const httpclient::ServerAddresses s = httpclient::Servers();
  std::set<std::string> hosts;
  for (const std::string* a : {&s.AuthServer, &s.PolicyServer, &s.MetadataServer, &s.DataServerList[0],
                               &s.DataServerList[1], &s.DataServer}) {
    if (!a->empty()) hosts.insert(HostOf(*a));
  }
  return {hosts.begin(), hosts.end()};
}

void Resolve(AllowedSet& s, std::vector<std::string> names) {
  s.addrs.clear();
  s.incomplete = false;
  for (const std::string& name : names) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) {
      qlog::Errorf("Cannot resolve the configured server %s for the job-control service", name);
      s.incomplete = true;
      continue;
    }
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      Addr a;
      if (ToAddr(ai->ai_addr, ai->ai_addrlen, a)) s.addrs.insert(a);
    }
    ::freeaddrinfo(res);
  }
  s.names = std::move(names);
  s.resolved_at = base::Clock::Real().Now();
}

bool IsConfiguredServer(const Addr& peer) {
  auto& s = Allowed();
  std::vector<std::string> names = ConfiguredHosts();
  std::lock_guard lock(s.mu);
  const bool stale = names != s.names ||
                     (s.incomplete && base::Clock::Real().Now() - s.resolved_at >= std::chrono::seconds(10));
  if (stale) Resolve(s, std::move(names));
  return s.addrs.contains(peer);
}

}  // namespace

std::string PeerText(const sockaddr* addr, socklen_t len) {
  Addr a;
  if (!ToAddr(addr, len, a)) return "unknown address";
  char buf[INET6_ADDRSTRLEN] = {};
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      a[10] == 0xff && a[11] == 0xff;
  if (mapped) {
    ::inet_ntop(AF_INET, &a[12], buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  }
  return buf;
}

bool IsLoopbackPeer(const sockaddr* addr, socklen_t len) {
  Addr a;
  return ToAddr(addr, len, a) && IsLoopback(a);
}

bool IsAllowedRpcPeer(const sockaddr* addr, socklen_t len) {
  Addr a;
  if (ToAddr(addr, len, a) && (IsLoopback(a) || IsConfiguredServer(a))) return true;
  qlog::Errorf("Refused a job-control connection from %s: not a configured server", PeerText(addr, len));
  return false;
}

bool IsAllowedRpcPeerFd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return IsAllowedRpcPeer(reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace agents
