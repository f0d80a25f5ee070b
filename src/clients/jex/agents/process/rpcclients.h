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

// Connects to the scanner. Logs a failure.
base::Result<std::unique_ptr<rpc::Client>> InitScannerRPCClient();

// Errors: ErrContactingAgentFailed when the scanner cannot be reached, ErrNoRunningJobs when
// the call fails; the cause is kept as the underlying error.
base::Error NotifyScannerOnVolumeStateChange(const std::string& volume, bool online);
base::Error NotifyScannerOnPoolStateChange(const std::string& resource, bool online);

// Points the notices at another address (tests).
void SetScannerAddressForTesting(std::string address);

}  // namespace agents
