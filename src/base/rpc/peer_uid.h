// base/rpc/peer_uid.h: who owns the other end of a loopback TCP connection.
//
// Both ends of a loopback connection are sockets of this machine's kernel; its socket
// diagnostics (NETLINK_SOCK_DIAG) name the user that created the peer's socket. Another
// network namespace's sockets are not visible.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace rpc {

// The uid owning the socket at the other end of the connected TCP socket `fd`, when that
// socket is on this machine (in this network namespace). Fails when it cannot be found.
base::Result<uid_t> LoopbackPeerUid(int fd);

}  // namespace rpc
