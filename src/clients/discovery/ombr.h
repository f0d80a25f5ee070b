// discovery/ombr.h: the directory lookup of the file server's configuration servers.
//
// The lookup reads the directory client's configuration for the server's dotted name, binds
// to the directory with the local proxy credentials and walks from the server object up
// through its containers until one carries "kivhost-info".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace discovery {

// The value of "kivhost-info": {"configServers": [...]}.
struct OmbrCxtKivInfo {
  std::vector<std::string> configServers;
};

// A source of the server's directory context and configuration servers.
class ServerInfo {
 public:
  virtual ~ServerInfo() = default;
  // The decoded "kivhost-info" that serves this server.
  virtual base::Result<OmbrCxtKivInfo> GetKIVinfo() = 0;
  // The server's name in LDAP form ("CN=srv1,OU=sys,O=org").
  virtual base::Result<std::string> GetFdnLdapFormat() = 0;
  virtual base::Result<std::string> GetHostName() = 0;
  // Reads the server's context; called before the others.
  virtual base::Error GetServerCxt() = 0;
};

inline constexpr const char* kProxyCredTool = "/opt/tolvar/proxymgmt/bin/cp_retrieve_proxy_cred";

class Ombr final : public ServerInfo {
 public:
  base::Result<OmbrCxtKivInfo> GetKIVinfo() override;
  base::Result<std::string> GetFdnLdapFormat() override;
  base::Result<std::string> GetHostName() override;
  base::Error GetServerCxt() override;

  std::string ServerFDN;       // ".CN=<server>.<context>.T=<tree>."
  std::string ServerHostName;  // the server name, also the directory's host
  OmbrCxtKivInfo KivInfo;      // set by GetKIVinfo
};

// Decodes the "kivhost-info" JSON value.
base::Result<OmbrCxtKivInfo> DecodeKivHostInfo(const std::string& json);

}  // namespace discovery
