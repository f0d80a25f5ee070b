// agents/jobctl/rpc_peers.h: who may talk to the job-control service.
//
// Only the lmq server drives the agent, so a connection to the service (port 65300, or the
// RPC paths of the debug listener) is accepted from the addresses that the configured
// gateway and data servers resolve to, and from loopback addresses when the peer's socket
// belongs to root (any local user could connect from loopback). The names are resolved again
// whenever the applied configuration names other servers (and, after a failed resolution, at
// most every 10 s). Anything else is refused before the service reads from it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"

namespace agents {

// The addresses the configured servers resolve to, of one running agent (its context holds
// one, agent_env.h). The functions below read the installed context's.
class AllowedSet {
 public:
  using Addr = std::array<std::uint8_t, 16>;  // IPv6, IPv4 as IPv4-mapped

  // Whether `peer` is an address of a configured server, resolving the names again when the
  // configuration names other servers or a resolution failed 10 s or more ago.
  bool IsConfiguredServer(const Addr& peer);

 private:
  void Resolve(std::vector<std::string> names);

  std::mutex mu_;
  std::vector<std::string> names_;  // the hosts the set was resolved from
  std::set<Addr> addrs_;
  bool incomplete_ = false;         // some name did not resolve
  base::Clock::TimePoint resolved_at_{};
};

// Whether the peer at `addr` may use the job-control service. Logs a refusal.
bool IsAllowedRpcPeer(const sockaddr* addr, socklen_t len);
// The same for a connected socket; a loopback peer must also be root's socket.
bool IsAllowedRpcPeerFd(int fd);
// Whether the peer of the connected socket is a configured server. Logs a refusal.
bool IsConfiguredServerFd(int fd);
// Whether `addr` is a loopback address (127.0.0.0/8, ::1, or IPv4-mapped loopback).
bool IsLoopbackPeer(const sockaddr* addr, socklen_t len);
// The address as text ("10.0.0.1", "::1"), for log lines.
std::string PeerText(const sockaddr* addr, socklen_t len);

}  // namespace agents
