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
#include <functional>
#include <string>
#include <thread>

#include "base/error.h"
#include "clients/jex/agents/platform/volevent.h"
#include "clients/jex/agents/process/rpcclients.h"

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

// Where the events go: the volume states, the scanner's notices and the registration of a
// cluster resource that came online.
struct KbpEventSink {
  VolEventCache* volumes = nullptr;
  std::string scanner = kScannerAddress;
  std::function<base::Error(const std::string&)> register_resource;
};

// Reads, checks and handles one event on `fd` and writes the reply.
void ReadAndProcessEvent(int fd, const KbpEventSink& sink);

// The server on the event socket: one connection at a time, on a thread of its own, until
// Stop (or destruction), which ends and joins it.
class KbpEventServer {
 public:
  explicit KbpEventServer(KbpEventSink sink) : sink_(std::move(sink)) {}
  ~KbpEventServer() { Stop(); }
  KbpEventServer(const KbpEventServer&) = delete;
  KbpEventServer& operator=(const KbpEventServer&) = delete;

  // Binds the abstract name ("@...", by default the file-sharing server's) and starts serving.
  // A socket file of that name in the working directory, a leftover, is removed first; a file,
  // folder or link of that name is left as it is (logged). A failure is logged and returned;
  // nothing is served then.
  base::Error Start(const std::string& socket_name = kKbpEventSocket);
  void Stop();

 private:
  void Serve();

  KbpEventSink sink_;
  std::string name_;
  int listen_fd_ = -1;
  std::thread thread_;
};

}  // namespace agents
