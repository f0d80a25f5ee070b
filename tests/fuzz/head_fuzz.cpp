// Fuzz target of the request head shared by the RPC port and the debug listener: arbitrary
// bytes arrive on a socket, in two pieces, and are read as a request head.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/rpc/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)rpc::ParseRequestHead(in);
  int sv[2];
  if (size > 16 << 10 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const std::size_t half = size / 2;  // the head may end across two reads
  (void)::send(sv[0], data, half, MSG_NOSIGNAL);
  (void)::send(sv[0], data + half, size - half, MSG_NOSIGNAL);
  ::shutdown(sv[0], SHUT_WR);
  std::string rest;
  auto req = rpc::ReadRequestHead(sv[1], rest, std::chrono::milliseconds(50));
  if (req && rest.size() > size) __builtin_trap();  // never more than was sent
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
