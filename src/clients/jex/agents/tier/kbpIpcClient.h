// agents/tier/kbpIpcClient.h: the two local sockets on which the agent tells the file-sharing
// server and the CIFS server about a tier pair being added or removed.
//
//   SendEventToKBP({}, 1, 1, EncodeAddTierEvent("VOL1", "VOL1SEC", "/media/wuq/VOL1SEC"));
//   auto err = ExchangeWithCIFS({}, EncodeCifsMessage(0, "VOL1", "VOL1SEC", mount));
//
// One request and one reply per connection, records packed and little-endian; text fields are
// cut at their size and zero-filled. Both servers must run as root: the peer's SO_PEERCRED uid
// is checked after connecting. The CIFS client binds the fixed path "/tmp/.kbp2cifscli" (under
// KIV_ROOT), so every CIFS exchange of the process runs under one mutex. An exchange (the wait
// for that mutex, connect, the writes and the read) ends at its deadline, 30 s after it began,
// or as soon as the agent's shutdown signal closes: either is a failure of the exchange, with
// the log line of the step it ended in. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agents {

inline constexpr const char* kKbpServerSocket = "@/tmp/.kbpserv";
inline constexpr const char* kCifsEventSocket = "@/tmp/.kbp2cifs";
inline constexpr const char* kCifsClientPath = "/tmp/.kbp2cifscli";

inline constexpr std::uint32_t kIpcSig = 0xFEDCBA98;
inline constexpr std::uint32_t kKbpReqid = 0xDACABACA;
inline constexpr std::uint32_t kCifsReqid = 0xFADEBAD1;
inline constexpr std::size_t kKbpHeaderSize = 24;
inline constexpr std::size_t kAddTierEventSize = 8320;
inline constexpr std::size_t kRemoveTierEventSize = 4232;
inline constexpr std::size_t kCifsMsgbufSize = 8336;
inline constexpr std::chrono::milliseconds kExchangeDeadline{30000};

// Where the two servers listen ("@" = abstract name), the CIFS client's bound path (a fixed
// system path, looked up under KIV_ROOT) and how long one exchange may take. The agent uses
// these defaults; tests point them at stand-ins.
struct TierSocketAddresses {
  std::string KbpServer = kKbpServerSocket;
  std::string CifsEvent = kCifsEventSocket;
  std::string CifsClient = kCifsClientPath;
  std::chrono::milliseconds Deadline = kExchangeDeadline;
};

// The 24-byte Agent2KbpMessageT header for a payload of `payload_len` bytes.
std::string EncodeKbpHeader(std::uint32_t verb, std::uint32_t version, std::size_t payload_len);
// AddTierEventT (8320 bytes): names and the secondary's mount path twice.
std::string EncodeAddTierEvent(std::string_view primary, std::string_view secondary, std::string_view mount);
// RemoveTierEventT (4232 bytes); shadowPathLen is the path's full length, also when cut.
std::string EncodeRemoveTierEvent(std::string_view primary, std::string_view secondary, std::string_view mount,
                                  bool force);
// The CIFS request: 12-byte header and the 8336-byte msgbuf (verb 16); cmd 0 adds, 1 removes.
std::string EncodeCifsMessage(std::uint32_t cmd, std::string_view primary, std::string_view secondary,
                              std::string_view mount);

// One exchange with the file-sharing server: header and payload in two writes, one read of at
// most 1024 bytes. Errors: connect/write/read failures, "Invalid reply length from KBP" (fewer
// than 12 bytes), "KBP request failed for msg" (Err not 0). Each failure is logged.
base::Error SendEventToKBP(const TierSocketAddresses& where, std::uint32_t verb, std::uint32_t version,
                          std::string_view payload);

// Verb 2 for the pair, with the secondary's mount path from the mount table.
base::Error RemovePairFromKBP(const TierSocketAddresses& where, std::string_view primary, std::string_view secondary,
                             bool force);

// One exchange with the CIFS server (request from EncodeCifsMessage). Errors are connect,
// write and read failures (logged). Otherwise the server's Err, or nullopt when it answered
// fewer than 12 bytes (logged).
base::Result<std::optional<std::int32_t>> ExchangeWithCIFS(const TierSocketAddresses& where, std::string_view request);

}  // namespace agents
