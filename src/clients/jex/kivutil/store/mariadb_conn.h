// store/mariadb_conn.h: MariaDB Connector/C sessions with server-side prepared statements
// (internal).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "clients/jex/kivutil/store/conn.h"

namespace db::internal {

struct MariaSettings {
  std::string host;  // host name or address
  unsigned port = 3306;
  std::string user, password, database;
  bool secure = false;  // TLS 1.2 or 1.3, server certificate and host name verified
  std::string ca_path, cert_path, key_path;
  unsigned connect_timeout_s = 30;
  unsigned io_timeout_s = 1;  // each read and write on the session
};

base::Result<std::unique_ptr<Conn>> OpenMariaDb(const MariaSettings& settings);

}  // namespace db::internal
