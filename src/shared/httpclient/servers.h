// shared/httpclient/servers.h: the lmq server addresses that the REST calls use.
//
// The addresses come from the applied agent configuration and are replaced as one set:
// a reader always gets a copy that one configuration produced, never a mix of two.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/error.h"

namespace httpclient {

// Texts of the form host or host:port, without scheme; empty until a configuration applies.
struct ServerAddresses {
  std::string AuthServer;                    // token requests
  std::string PolicyServer;                  // registration, run, flip, tier and TTL reports
  std::string MetadataServer;                // metadata, commits, file deletes, chunk lists
  std::array<std::string, 2> DataServerList; // chunk upload, download and deletion, in order
  std::string DataServer;                    // the first entry of DataServerList
};

// A copy of the current set.
ServerAddresses Servers();

// Sets the addresses from a configuration's "gatewayservers" and "dataservers": the first
// gateway serves auth, policy and metadata; DataServerList is (first data server, first
// gateway) when data servers are given, else (first gateway, the second entry as it was).
// A configuration without gateways leaves every address as it was and is an error.
base::Error SetServers(const std::vector<std::string>& gateways, const std::vector<std::string>& dataservers);

}  // namespace httpclient
