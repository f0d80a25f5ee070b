// agents/process/ipcserv_kbp.h: the event socket through which the file-sharing server reports
// volumes and cluster resources coming online or going offline.
//
// Abstract unix stream socket "@/tmp/.kbp2agent"; root peers only; one connection at a time,
// one event per connection:
//   request (little-endian): u32 EvMagic 0xFEDCBA98, u32 EvType, u32 EvDataLen (<= 256), name
//   reply: u32 0xFEDCBA98, u32 0, after the event has been handled
// EvType 1 resource online (scanner notice, registration with the lmq server), 2 resource
// offline (nothing), 3 volume online and 4 volume offline (VolEventCacheMap, scanner notice).
// The header and name are read whole; a connection that ends early is dropped without a reply.
#pragma once

#include <cstdint>
#include <string>

namespace agents {

inline constexpr const char* kKbpEventSocket = "@/tmp/.kbp2agent";
inline constexpr std::uint32_t KBP_2_AGENT_MAGIC = 0xFEDCBA98;
inline constexpr std::uint32_t kMaxEvDataLen = 256;

// The event header (inputHdr).
struct inputHdr {
  std::uint32_t EvMagic = 0;
  std::uint32_t EvType = 0;
  std::uint32_t EvDataLen = 0;
};

// The server loop on the event socket; does not return while the socket can be served. Run
// it on a thread of its own.
void ipcserv_kbp();
// The same on another abstract name ("@..."), for tests.
void ServeKbpEvents(const std::string& socket_name);

// Reads, checks and handles one event on `fd` and writes the reply.
void ReadAndProcessEvent(int fd);

}  // namespace agents
