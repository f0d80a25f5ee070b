/*
 * Implements the Conn and Statement interfaces over MariaDB Connector/C. OpenMariaDb initialises
 * the client library once, then sets time-outs, TCP, utf8mb4 and optional TLS on a handle and
 * connects. The MariaConn it returns prepares server-side statements. Each statement's Run binds
 * its parameters, executes, and streams every column back as text. Each MariaStmt holds a pointer
 * to its connection's broken flag and sets it when an error leaves the session unusable, so the
 * pool can drop the session instead of reusing it; a statement must therefore be destroyed before
 * its connection.
 */
#include "clients/jex/kivutil/store/mariadb_conn.h"

#include <errmsg.h>
#include <mysql.h>

#include <cstring>
#include <mutex>

#include "base/gofmt.h"

namespace db::internal {
namespace {

// mysql_library_init must run before any handle is made, and only once even when several threads
// open sessions; call_once gives both.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Client-side failures (the session is gone or out of step); server errors leave it usable.
bool IsSessionError(unsigned code) { return code >= 2000 && code < 3000; }

class MariaConn;

// One prepared statement on one session. It closes the server-side statement when destroyed and
// writes failures that spoil the session into the connection's flag.
class MariaStmt final : public Statement {
 public:
  MariaStmt(MYSQL* mysql, MYSQL_STMT* stmt, bool* broken) : mysql_(mysql), stmt_(stmt), broken_(broken) {}
  ~MariaStmt() override { mysql_stmt_close(stmt_); }
  MariaStmt(const MariaStmt&) = delete;
  MariaStmt& operator=(const MariaStmt&) = delete;

  // Binds each parameter by pointer into `params`, so the span must stay alive for the call.
  // Strings go as MYSQL_TYPE_STRING with their length, integers as MYSQL_TYPE_LONGLONG. A
  // statement with no result columns returns its affected-row count; otherwise every row is passed
  // to on_row and 0 is returned.
  base::Result<std::uint64_t> Run(std::span<const Param> params, const RowFn& on_row) override {
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      if (const auto* s = std::get_if<std::string>(&params[i])) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = lengths[i] = s->size();
        b.length = &lengths[i];
      } else {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::int64_t*>(&std::get<std::int64_t>(params[i]));
      }
    }
    // With no parameters nothing is bound, so a parameterless statement runs as prepared.
    if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data())) return Fail();
    if (mysql_stmt_execute(stmt_)) return Fail();
    const unsigned columns = mysql_stmt_field_count(stmt_);
    // No result columns means an INSERT, UPDATE or DELETE, and the changed-row count is the
    // result; for example, 1 for an UPDATE that renamed one entry.
    if (columns == 0) return static_cast<std::uint64_t>(mysql_stmt_affected_rows(stmt_));

    // Every column is fetched as text into a buffer that grows for long values.
    std::vector<std::string> bufs(columns, std::string(256, '\0'));
    std::vector<unsigned long> lens(columns);
    std::vector<my_bool> nulls(columns), errors(columns);
    std::vector<MYSQL_BIND> out(columns);
    // Points each result column at its 256-byte buffer, its length, its NULL flag and its
    // truncation flag; the result must be bound before the first fetch.
    auto bind_out = [&] {
      for (unsigned c = 0; c < columns; ++c) {
        MYSQL_BIND& b = out[c];
        std::memset(&b, 0, sizeof b);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = bufs[c].data();
        b.buffer_length = bufs[c].size();
        b.length = &lens[c];
        b.is_null = &nulls[c];
        b.error = &errors[c];
      }
      return mysql_stmt_bind_result(stmt_, out.data()) == 0;
    };
    if (!bind_out()) return FailAndFree();
    Row row(columns);
    for (;;) {
      const int rc = mysql_stmt_fetch(stmt_);
      // The end of the result, and the loop's only normal exit.
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) {  // a result that fails part-way: the session is not used again
        *broken_ = true;
        return FailAndFree();
      }
      // A fetch that reports truncation is not taken as a failure; the per-column length check
      // below recovers the value.
      for (unsigned c = 0; c < columns; ++c) {
        if (nulls[c]) {
          row[c].reset();
          continue;
        }
        if (lens[c] > bufs[c].size()) {  // truncated: fetch the whole value
          // Example: a 300-byte name leaves lens[c] at 300, over the 256-byte buffer, so a
          // 300-byte string is fetched again from offset 0 with mysql_stmt_fetch_column.
          std::string whole(lens[c], '\0');
          MYSQL_BIND b;
          std::memset(&b, 0, sizeof b);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = whole.data();
          b.buffer_length = whole.size();
          unsigned long got = 0;
          b.length = &got;
          if (mysql_stmt_fetch_column(stmt_, &b, c, 0)) return FailAndFree();
          row[c] = std::move(whole);
        } else {
          // Only lens[c] bytes are taken, so leftover bytes from a longer earlier value in the
          // buffer are never copied.
          row[c] = std::string(bufs[c].data(), lens[c]);
        }
      }
      // An error from on_row ends the fetch early; the rest of the result is freed so the session
      // can run its next statement.
      if (base::Error err = on_row ? on_row(row) : base::Error(); err) {
        mysql_stmt_free_result(stmt_);
        return base::Fail(err);
      }
    }
    // Freeing the result leaves the statement ready to execute again with new parameters.
    mysql_stmt_free_result(stmt_);
    return 0;
  }

 private:
  // The statement's error, else the session's (a failed fetch may leave it there); with
  // neither, the session is in an unknown state and is not used again.
  std::unexpected<base::Error> Fail() {
    unsigned code = mysql_stmt_errno(stmt_);
    std::string text = mysql_stmt_error(stmt_);
    if (code == 0) {
      code = mysql_errno(mysql_);
      text = mysql_error(mysql_);
    }
    if (code == 0) {
      *broken_ = true;
      return base::Fail("Error 2013: Lost connection to server during query");
    }
    // Codes 2000 to 2999 are the client library's own errors; a server error such as a constraint
    // failure keeps the session in the pool.
    if (IsSessionError(code)) *broken_ = true;
    return base::Fail(base::Sprintf("Error %d: %s", code, text));
  }
  // Used once a result may be open, so the statement is left without pending rows whatever the
  // error.
  std::unexpected<base::Error> FailAndFree() {
    auto err = Fail();
    mysql_stmt_free_result(stmt_);
    return err;
  }

  MYSQL* mysql_;
  MYSQL_STMT* stmt_;
  bool* broken_;
};

// Owns one MYSQL handle and closes it when destroyed; broken_ is shared by address with every
// statement it prepares.
class MariaConn final : public Conn {
 public:
  explicit MariaConn(MYSQL* mysql) : mysql_(mysql) {}
  ~MariaConn() override { mysql_close(mysql_); }
  MariaConn(const MariaConn&) = delete;
  MariaConn& operator=(const MariaConn&) = delete;

  base::Result<std::unique_ptr<Statement>> Prepare(std::string_view sql) override {
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    if (stmt == nullptr) return base::Fail("mysql: out of memory");
    // A failed prepare frees the statement handle here. Only client-side codes mark the session
    // broken, so a syntax error reported by the server leaves it usable.
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size())) {
      const unsigned code = mysql_stmt_errno(stmt);
      if (IsSessionError(code)) broken_ = true;
      base::Error err = base::Error::New(base::Sprintf("Error %d: %s", code, mysql_stmt_error(stmt)));
      mysql_stmt_close(stmt);
      return base::Fail(err);
    }
    return std::make_unique<MariaStmt>(mysql_, stmt, &broken_);
  }
  bool Broken() const override { return broken_; }

 private:
  MYSQL* mysql_;
  bool broken_ = false;
};

}  // namespace

// Fails with the server's code and text when the connection is refused; no session is created
// then.
base::Result<std::unique_ptr<Conn>> OpenMariaDb(const MariaSettings& s) {
  LibraryInit();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return base::Fail("mysql: out of memory");
  // Closes the handle on every early return; it is released only when MariaConn takes ownership.
  std::unique_ptr<MYSQL, decltype(&mysql_close)> guard(mysql, mysql_close);
  // The connect limit bounds the handshake. The read and write limits each bound one network
  // operation, so a stalled server makes a query fail instead of hanging.
  mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &s.connect_timeout_s);
  mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &s.io_timeout_s);
  mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &s.io_timeout_s);
  // TCP is forced so that a host of localhost does not switch to a local socket.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  // utf8mb4 carries every Unicode character in names and parameters.
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const my_bool on = 1;
  // With secure set, the CA, client certificate and key are supplied and TLS is required. The
  // server certificate and host name are checked, and only TLS 1.2 or 1.3 is accepted.
  if (s.secure) {
    mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, s.ca_path.c_str());
    mysql_optionsv(mysql, MYSQL_OPT_SSL_CERT, s.cert_path.c_str());
    mysql_optionsv(mysql, MYSQL_OPT_SSL_KEY, s.key_path.c_str());
    mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    mysql_optionsv(mysql, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
  }
  if (mysql_real_connect(mysql, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(), s.port,
                         nullptr, 0) == nullptr) {
    return base::Fail(base::Sprintf("Error %d: %s", mysql_errno(mysql), mysql_error(mysql)));
  }
  guard.release();
  return std::unique_ptr<Conn>(std::make_unique<MariaConn>(mysql));
}

}  // namespace db::internal
