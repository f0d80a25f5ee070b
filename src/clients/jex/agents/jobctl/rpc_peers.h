// agents/jobctl/rpc_peers.h: who may talk to the job-control service.
//
// Only the lmq server drives the agent, so a connection to the service (port 65300, or the
// RPC paths of the debug listener) is accepted from loopback addresses and from the addresses
// that the configured gateway and data servers resolve to. The names are resolved again
// whenever the applied configuration names other servers (and, after a failed resolution, at
// most every 10 s). Anything else is refused before the service reads from it.
#pragma once

#include <sys/socket.h>

#include <string>

namespace agents {

// Whether the peer at `addr` may use the job-control service. Logs a refusal.
bool IsAllowedRpcPeer(const sockaddr* addr, socklen_t len);
// The same for a connected socket.
bool IsAllowedRpcPeerFd(int fd);
// Whether `addr` is a loopback address (127.0.0.0/8, ::1, or IPv4-mapped loopback).
bool IsLoopbackPeer(const sockaddr* addr, socklen_t len);
// The address as text ("10.0.0.1", "::1"), for log lines.
std::string PeerText(const sockaddr* addr, socklen_t len);

}  // namespace agents
