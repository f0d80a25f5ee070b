// discovery/ldap_conn.h: a verified TLS connection to the directory service and the two
// operations the discovery needs on it (simple bind, base-object search).
//
// Both ways in verify the directory's certificate the same way before anything is sent:
// TLS 1.2 to 1.3, a chain to one of the machine's trusted roots, and a certificate name
// (subject alternative name) equal to the common name of the machine's own server
// certificate.
//   auto conn = discovery::GetSecureLdapConnection(host);          // LDAPS, port 636
//   if (!conn) conn = discovery::GetStartTlsLdapConnection(host);   // LDAP + StartTLS, 389
//   (*conn)->Bind(user, password); discovery::Search(**conn, "OU=sys,O=org");
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace discovery {

inline constexpr int kLdapsPort = 636;
inline constexpr int kLdapPort = 389;
inline constexpr const char* kKivInfoAttribute = "kivhost-info";

class LdapConn {
 public:
  struct Impl;
  explicit LdapConn(std::unique_ptr<Impl> impl);
  ~LdapConn();  // unbinds and closes
  LdapConn(const LdapConn&) = delete;
  LdapConn& operator=(const LdapConn&) = delete;

  // Simple bind. An empty password is refused here: the directory would take it as an
  // unauthenticated (anonymous) bind and report success.
  base::Error Bind(const std::string& user, const std::string& password);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// LDAP over TLS to host:636.
base::Result<std::unique_ptr<LdapConn>> GetSecureLdapConnection(const std::string& host);

// Plain LDAP to host:389 upgraded with StartTLS, verified as above.
base::Result<std::unique_ptr<LdapConn>> GetStartTlsLdapConnection(const std::string& host);

// The first value of "kivhost-info" at the object `dn` (base-object search, no alias
// dereferencing, no limits, object classes Organization, OrganizationalUnit, KBPServer).
// No entry or no value: "Updated entry kivhost-info not found\n".
base::Result<std::string> Search(LdapConn& conn, const std::string& dn);

}  // namespace discovery
