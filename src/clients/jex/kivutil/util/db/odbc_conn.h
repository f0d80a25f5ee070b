// util/db/odbc_conn.h: Microsoft SQL Server sessions through unixODBC and FreeTDS's driver,
// with prepared statements and bound parameters (internal).
//
// The server's address and the TLS settings reach the driver through a private
// freetds.conf section (the driver takes no CA file in a connection string); the user and the
// password go in the connection string, brace-quoted, so that no character in them can add a
// keyword. The password is never written to a file.
#pragma once

#include <memory>
#include <string>

#include "clients/jex/kivutil/util/db/conn.h"

namespace db::internal {

struct OdbcSettings {
  std::string host;
  unsigned port = 1433;
  std::string user, password, database;
  bool secure = false;  // encryption required, server certificate and host name verified
  std::string ca_path;
  unsigned connect_timeout_s = 30;
  unsigned query_timeout_s = 0;  // 0: none
};

// The driver's configuration for `settings`: one freetds.conf section named "kivutil".
// Fails on values that a configuration line cannot carry.
base::Result<std::string> FreeTdsSection(const OdbcSettings& settings);

// "Servername=kivutil;UID={...};PWD={...};Database={...}" with "}" doubled inside braces.
std::string OdbcConnectionString(const OdbcSettings& settings);

// Opens a session; `conf_path` is the freetds.conf that holds FreeTdsSection(settings).
base::Result<std::unique_ptr<Conn>> OpenOdbc(const OdbcSettings& settings, const std::string& conf_path);

}  // namespace db::internal
