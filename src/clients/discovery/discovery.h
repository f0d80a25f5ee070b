// discovery/discovery.h: finding the lmq configuration servers that serve this file server.
//
//   discovery::Ombr lookup;
//   auto info = discovery::DiscoveryMyKIV("", lookup);
//   if (info) ...info->ConfigServers, info->ServerName, info->Fdn...
//
// Discovery runs once at start-up; the record it returns is a plain value that the agent
// publishes before any other thread starts. Nothing is logged here: the caller logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "clients/discovery/ombr.h"

namespace discovery {

struct KivInfo {
  std::vector<std::string> ConfigServers;  // configuration-server addresses, host or host:port
  std::string ServerName;                  // common name of the machine's server certificate
  std::string Fdn;                         // the server's name in LDAP form
};

// {[a b] name CN=...}
void GoFormat(std::string& out, const KivInfo& info, bool plus);

// The configuration servers, the certificate name and the LDAP name of this server. When
// `config_server` is not empty it is the one server and the directory is not searched. The
// lookup's errors are returned as they are; a directory entry that lists no configuration
// server is an error too.
base::Result<KivInfo> DiscoveryMyKIV(std::string_view config_server, ServerInfo& lookup);

}  // namespace discovery
