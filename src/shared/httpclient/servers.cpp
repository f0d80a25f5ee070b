#include "shared/httpclient/servers.h"

#include <mutex>

namespace httpclient {
namespace {

// Process-wide: the lmq server addresses that discovery last gave, read at each send.
std::mutex mu;
ServerAddresses current;  // guarded by mu

}  // namespace

ServerAddresses Servers() {
  std::lock_guard lock(mu);
  return current;
}

base::Error SetServers(const std::vector<std::string>& gateways, const std::vector<std::string>& dataservers) {
  if (gateways.empty()) {
    return base::Error::New("configuration has no gateway servers; server addresses left unchanged");
  }
  const std::string& gateway = gateways.front();
  std::lock_guard lock(mu);
  ServerAddresses next = current;
  next.AuthServer = next.PolicyServer = next.MetadataServer = gateway;
  if (!dataservers.empty()) {
    next.DataServerList = {dataservers.front(), gateway};
  } else {
    next.DataServerList[0] = gateway;  // the second entry keeps what it held
  }
  next.DataServer = next.DataServerList[0];
  current = std::move(next);
  return {};
}

}  // namespace httpclient
