// Fuzz target of the file-sharing server's event socket: one message read from a socket and
// handled as the server loop does. Run without a network, so that the notifications it
// makes fail at once.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "clients/jex/agents/process/ipcserv_kbp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int sv[2];
  if (size > 4096 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // Online events of a cluster resource reach the cluster and the scanner; volume events and
  // everything the reader checks are fuzzed.
  if (size >= 8 && data[4] == 1 && data[5] == 0 && data[6] == 0 && data[7] == 0) return ::close(sv[0]), ::close(sv[1]), 0;
  (void)::send(sv[0], data, size, MSG_NOSIGNAL);
  ::shutdown(sv[0], SHUT_WR);
  static agents::VolEventCache volumes;
  agents::ReadAndProcessEvent(sv[1], agents::KbpEventSink{&volumes, agents::kScannerAddress, {}});
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
