// agents/process/rpcclients.h: notices to the local scanner service of volume and pool state changes.
//
// The scanner serves Go's net/rpc over HTTP CONNECT on localhost:65000; each notice uses a
// connection of its own and waits for the scanner's answer (a boolean, not read).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/rpc/client.h"

namespace agents {

inline constexpr const char* kScannerAddress = "localhost:65000";

// Connects to the scanner at `address` (kScannerAddress in the agent). Logs a failure.
base::Result<std::unique_ptr<rpc::Client>> InitScannerRPCClient(const std::string& address);

// Errors: ErrContactingAgentFailed when the scanner at `scanner` cannot be reached,
// ErrNoRunningJobs when the call fails; the cause is kept as the underlying error.
base::Error NotifyScannerOnVolumeStateChange(const std::string& scanner, const std::string& volume, bool online);
base::Error NotifyScannerOnPoolStateChange(const std::string& scanner, const std::string& resource, bool online);

}  // namespace agents
