/*
 * Finds the uid owning the other end of a TCP connection on this machine by asking the kernel's
 * socket diagnostics over netlink. LoopbackPeerUid reads both addresses of fd and converts them
 * with ToEndpoint into the layout the diagnostics expect. It sends one SOCK_DIAG_BY_FAMILY request
 * naming the peer's socket, then reads replies until a TCP record with matching ports yields
 * idiag_uid. Fd closes the netlink socket on each return path.
 */
#include "base/rpc/peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rpc {
namespace {

// An address as the diagnostics want it: family, 16 bytes of address (IPv4 in the first
// four), port in network order. IPv4-mapped IPv6 addresses are the IPv4 socket's.
struct Endpoint {
  int family = 0;
  std::uint32_t addr[4] = {};
  std::uint16_t port = 0;
};

bool ToEndpoint(const sockaddr_storage& ss, Endpoint& e) {
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    e.family = AF_INET;
    // The address stays in network order as the request wants it, and the other three words stay
    // zero.
    e.addr[0] = v4->sin_addr.s_addr;
    e.port = v4->sin_port;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.port = v6->sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      e.family = AF_INET;
      // Bytes 12 to 15 of ::ffff:a.b.c.d hold the IPv4 address.
      std::memcpy(&e.addr[0], &v6->sin6_addr.s6_addr[12], 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.addr, &v6->sin6_addr, 16);
    }
    return true;
  }
  // Families other than IPv4 and IPv6, such as Unix sockets, are refused.
  return false;
}

// Closes the descriptor when it leaves scope, including on early returns.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<uid_t> LoopbackPeerUid(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t llen = sizeof local, plen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "getpeername"));
  }
  Endpoint me, them;
  // One request carries one family, so both ends must agree after mapped addresses are reduced to
  // IPv4.
  if (!ToEndpoint(local, me) || !ToEndpoint(peer, them) || me.family != them.family) {
    return base::Fail("peer uid: not a TCP connection over IP");
  }

  // The peer's socket: its source is the peer's address, its destination ours.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag, this asks for one exact socket.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(them.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Sockets in every TCP state qualify.
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = them.port;
  msg.req.id.idiag_dport = me.port;
  std::memcpy(msg.req.id.idiag_src, them.addr, sizeof them.addr);
  std::memcpy(msg.req.id.idiag_dst, me.addr, sizeof me.addr);
  // With no cookie, the socket is found by addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket netlink"));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(base::Error::FromErrno(errno, "sock_diag send"));
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "sock_diag recv"));
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // An error of 0 is an acknowledgement and is skipped.
        if (e->error == 0) continue;
        // The kernel reports errno negated, so negating it again gives the error code.
        return base::Fail(base::Error::FromErrno(-e->error, "peer uid: sock_diag"));
      }
      if (h->nlmsg_type == NLMSG_DONE) return base::Fail("peer uid: the peer's socket was not found");
      // Other message types, and records too short for inet_diag_msg, are skipped.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The ports are checked again before the uid is trusted as the peer's.
      if (d->id.idiag_sport != them.port || d->id.idiag_dport != me.port) continue;
      return static_cast<uid_t>(d->idiag_uid);
    }
    // If no whole message was parsed, len is unchanged and the datagram counts as no answer;
    // otherwise another datagram is read.
    if (len == static_cast<int>(n)) return base::Fail("peer uid: no answer from sock_diag");
  }
}

}  // namespace rpc
