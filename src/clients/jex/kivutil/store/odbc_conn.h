// store/odbc_conn.h: Microsoft SQL Server sessions through unixODBC and FreeTDS's driver,
// with prepared statements and bound parameters (internal).
//
// The server's address and the TLS settings reach the driver through a private
// freetds.conf section (the driver takes no CA file in a connection string) named by a
// private data source; the user and the password are passed to SQLConnect apart from any
// connection text, so that no character in them can add a keyword (the driver does not undo
// a doubled "}" inside braces). The password is never written to a file.
#pragma once

#include <memory>
#include <string>

#include "clients/jex/kivutil/store/conn.h"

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

// The data source "kivutil" of an odbc.ini: the driver, the freetds.conf section, the database.
base::Result<std::string> OdbcDataSource(const OdbcSettings& settings);

// Opens a session; `dir` holds freetds.conf (FreeTdsSection) and odbc.ini (OdbcDataSource).
base::Result<std::unique_ptr<Conn>> OpenOdbc(const OdbcSettings& settings, const std::string& dir);

}  // namespace db::internal
