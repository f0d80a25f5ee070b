/*
 * Builds the start-up discovery record. DiscoveryMyKIV has the lookup load the server context
 * first, because the name getters depend on it. It then takes the LDAP form of the server name,
 * either the caller's one configuration server or the directory entry's list, and the certificate
 * common name. GoFormat prints the record for %v, naming each field when plus is set.
 */
#include "clients/discovery/discovery.h"

#include "clients/discovery/tls_files.h"

namespace discovery {

void GoFormat(std::string& out, const KivInfo& info, bool plus) {
  if (plus) {
    base::AppendSprintf(out, "{ConfigServers:%v ServerName:%s Fdn:%s}", info.ConfigServers, info.ServerName, info.Fdn);
  } else {
    base::AppendSprintf(out, "{%v %s %s}", info.ConfigServers, info.ServerName, info.Fdn);
  }
}

base::Result<KivInfo> DiscoveryMyKIV(std::string_view config_server, ServerInfo& lookup) {
  if (base::Error err = lookup.GetServerCxt()) return base::Fail(err);
  auto fdn = lookup.GetFdnLdapFormat();
  if (!fdn) return base::Fail(fdn.error());

  KivInfo info;
  if (config_server.empty()) {
    auto found = lookup.GetKIVinfo();
    if (!found) return base::Fail(found.error());
    if (found->configServers.empty()) return base::Fail("kivinfo lists no configuration server");
    info.ConfigServers = std::move(found->configServers);
  } else {
    info.ConfigServers.emplace_back(config_server);
  }
  info.Fdn = *std::move(fdn);
  info.ServerName = GetServerName();
  return info;
}

}  // namespace discovery
