/*
 * Decides whether a peer may use the job-control service. ToAddr turns each socket address into a
 * 16-byte IPv6 form, with IPv4 stored as IPv4-mapped, and loopback is tested on that form. Other
 * peers are matched against the AllowedSet of the current agent context. That set is rebuilt from
 * the configured server hosts when they differ from the hosts it was resolved from, or, after a
 * failed lookup, once 10 s have passed. The fd variants read the peer with getpeername, and for a
 * loopback peer also require the socket's owner to be uid 0.
 */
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
#include "base/rpc/peer_uid.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

using Addr = AllowedSet::Addr;

// IPv4 is written as ::ffff:a.b.c.d (bytes 0-9 zero, 10-11 0xff, 12-15 the address), so one set
// and one comparison cover both families. A length shorter than the family's struct, or any other
// family, yields false and leaves out untouched.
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
  // The colon count tells the forms apart: one colon means host:port ("name:8443" gives "name"),
  // while none or several means a bare name or a bare IPv6 address, kept whole. A '[' with no ']'
  // returns the input unchanged.
  if (address.starts_with('[')) {
    const auto end = address.find(']');
    return end == std::string::npos ? address : address.substr(1, end - 1);
  }
  if (std::count(address.begin(), address.end(), ':') == 1) return address.substr(0, address.find(':'));
  return address;
}

// Empty entries are skipped, and the std::set removes duplicates and sorts the hosts, so the list
// compared with names_ changes only when the set of hosts changes, not their order.
std::vector<std::string> ConfiguredHosts() {
  const httpclient::ServerAddresses s = httpclient::Servers();
  std::set<std::string> hosts;
  for (const std::string* a : {&s.AuthServer, &s.PolicyServer, &s.MetadataServer, &s.DataServerList[0],
                               &s.DataServerList[1], &s.DataServer}) {
    if (!a->empty()) hosts.insert(HostOf(*a));
  }
  return {hosts.begin(), hosts.end()};
}

}  // namespace

// Runs with mu_ held by IsConfiguredServer. The set is rebuilt from scratch. A name that fails to
// resolve is logged, marks the set incomplete and is skipped, while the other names still add
// every address getaddrinfo returns for either family. names_ is stored even after a failure, so
// only the 10 s timer retries it.
void AllowedSet::Resolve(std::vector<std::string> names) {
  addrs_.clear();
  incomplete_ = false;
  for (const std::string& name : names) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) {
      qlog::Errorf("Cannot resolve the configured server %s for the job-control service", name);
      incomplete_ = true;
      continue;
    }
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      Addr a;
      if (ToAddr(ai->ai_addr, ai->ai_addrlen, a)) addrs_.insert(a);
    }
    ::freeaddrinfo(res);
  }
  names_ = std::move(names);
  resolved_at_ = base::Clock::Real().Now();
}

// The configured hosts are read before taking mu_, but the lookup itself runs under mu_, so
// concurrent checks wait for it. Example: after a lookup fails at t=0, a check at t=4 s reuses the
// partial set and a check at t=12 s resolves again.
bool AllowedSet::IsConfiguredServer(const Addr& peer) {
  std::vector<std::string> names = ConfiguredHosts();
  std::lock_guard lock(mu_);
  const bool stale = names != names_ ||
                     (incomplete_ && base::Clock::Real().Now() - resolved_at_ >= std::chrono::seconds(10));
  if (stale) Resolve(std::move(names));
  return addrs_.contains(peer);
}

// A mapped address prints in dotted IPv4 form and any other in IPv6 form; an address ToAddr cannot
// read prints as "unknown address".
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
  // Loopback passes here with no owner check. An address ToAddr cannot read, such as another
  // family, is refused and logged.
  if (ToAddr(addr, len, a) && (IsLoopback(a) || CurrentEnv().peers.IsConfiguredServer(a))) return true;
  qlog::Errorf("Refused a job-control connection from %s: not a configured server", PeerText(addr, len));
  return false;
}

bool IsAllowedRpcPeerFd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failed getpeername refuses the connection without a log line.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  const auto* addr = reinterpret_cast<const sockaddr*>(&ss);
  // A non-loopback peer goes through the address check, which logs its own refusal.
  if (!IsLoopbackPeer(addr, len)) return IsAllowedRpcPeer(addr, len);
  // Any local user can connect from a loopback address: only root's sockets are served.
  auto uid = rpc::LoopbackPeerUid(fd);
  if (uid && *uid == 0) return true;
  if (uid) {
    qlog::Errorf("Refused a job-control connection from %s: the local peer runs as uid %d, not root", PeerText(addr, len), *uid);
  } else {
    qlog::Errorf("Refused a job-control connection from %s: its owner is unknown: %v", PeerText(addr, len), uid.error());
  }
  return false;
}

// Unlike IsAllowedRpcPeerFd, loopback gets no exception here: only an address of a configured
// server passes. A failed getpeername or an unreadable address is refused without a log line.
bool IsConfiguredServerFd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  Addr a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      !ToAddr(reinterpret_cast<const sockaddr*>(&ss), len, a)) {
    return false;
  }
  if (CurrentEnv().peers.IsConfiguredServer(a)) return true;
  qlog::Errorf("Refused a configuration update from %s: not a configured server",
               PeerText(reinterpret_cast<const sockaddr*>(&ss), len));
  return false;
}

}  // namespace agents
