/*
 * Implements the Conn and Statement interfaces over unixODBC with the FreeTDS driver.
 * FreeTdsSection and OdbcDataSource build the two configuration texts the caller writes into a
 * folder. OpenOdbc points the driver manager at that folder through environment variables and
 * connects, passing the user and password apart from them. OdbcConn prepares statements with an
 * optional query time-out. Each OdbcStmt's Run binds parameters, executes, reads every column as
 * text in pieces and drains any trailing results. Errors become joined diagnostic text, and
 * SQLSTATEs that mean the session is lost set the connection's shared broken flag.
 */
#include "clients/jex/kivutil/store/odbc_conn.h"

#include <sql.h>
#include <sqlext.h>
#include <stdlib.h>

#include <mutex>

#include "base/gofmt.h"

namespace db::internal {
namespace {

// The diagnostic records of a handle, joined: "[08001] ... ; [HYT00] ...".
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string* first_state = nullptr) {
  std::string out;
  SQLCHAR state[6], text[1024];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  // Records are numbered from 1 and read until SQLGetDiagRec fails. Each gives a five-character
  // SQLSTATE, and only the first record's state is passed back for IsSessionState.
  for (SQLSMALLINT i = 1; SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len)); ++i) {
    if (!out.empty()) out += "; ";
    out += base::Sprintf("[%s] %s", reinterpret_cast<char*>(state), reinterpret_cast<char*>(text));
    if (first_state && first_state->empty()) *first_state = reinterpret_cast<char*>(state);
  }
  // A handle with no records still yields a message, so the returned error text is never empty.
  return out.empty() ? std::string("odbc: unknown error") : out;
}

// States after which the session cannot be trusted: communication and connection failures,
// time-outs (the driver may have abandoned a half-read result).
bool IsSessionState(const std::string& state) {
  // Class 08 covers connection failures, HYT00 and HYT01 the query and connection time-outs, and
  // HY000 the driver's general errors; only the first record's state is tested.
  return state.starts_with("08") || state == "HYT00" || state == "HYT01" || state == "HY000";
}

// Allocates the ODBC environment and declares ODBC 3 behaviour, which must be set before any
// connection handle is made from it; env stays SQL_NULL_HENV when allocation fails.
struct EnvHandle {
  SQLHENV env = SQL_NULL_HENV;
  EnvHandle() {
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
      SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
};

// Created on first use and never freed, so connections opened from any thread share one
// environment.
SQLHENV Env() {
  static EnvHandle* env = new EnvHandle;  // for the life of the process
  return env->env;
}

// One prepared statement handle, freed when destroyed, which writes session-ending failures into
// its connection's flag.
class OdbcStmt final : public Statement {
 public:
  OdbcStmt(SQLHSTMT stmt, bool* broken) : stmt_(stmt), broken_(broken) {}
  ~OdbcStmt() override { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }
  OdbcStmt(const OdbcStmt&) = delete;
  OdbcStmt& operator=(const OdbcStmt&) = delete;

  base::Result<std::uint64_t> Run(std::span<const Param> params, const RowFn& on_row) override {
    // Unbinds the previous run's parameters, so a run with fewer parameters leaves none behind.
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    // The length indicators are bound by address and must live until SQLExecute, so they sit in a
    // vector sized once and never grown.
    std::vector<SQLLEN> inds(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc;
      if (const auto* s = std::get_if<std::string>(&params[i])) {
        // The indicator carries the string's byte length. An empty string is declared with a
        // column size of 1, because zero is not a valid size, while its length stays 0.
        inds[i] = static_cast<SQLLEN>(s->size());
        // Text goes as Unicode, converted by the driver from the client charset (UTF-8).
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, s->empty() ? 1 : s->size(), 0,
                              const_cast<char*>(s->data()), static_cast<SQLLEN>(s->size()), &inds[i]);
      } else {
        // Integers bind as 64-bit signed values; the indicator is 0 because the length of a
        // fixed-size type is ignored.
        inds[i] = 0;
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                              const_cast<std::int64_t*>(&std::get<std::int64_t>(params[i])), 0, &inds[i]);
      }
      if (!SQL_SUCCEEDED(rc)) return Fail();
    }
    SQLRETURN rc = SQLExecute(stmt_);
    // SQL_NO_DATA is accepted because a searched UPDATE or DELETE that changes no row returns it.
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA) return FailAndClose();
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt_, &columns);
    // With no result columns the changed-row count is returned; a count the driver cannot give
    // (-1) is reported as 0.
    if (columns == 0) {
      SQLLEN changed = 0;
      SQLRowCount(stmt_, &changed);
      SQLCloseCursor(stmt_);
      return static_cast<std::uint64_t>(changed < 0 ? 0 : changed);
    }
    Row row(static_cast<std::size_t>(columns));
    for (;;) {
      rc = SQLFetch(stmt_);
      if (rc == SQL_NO_DATA) break;
      // A failing fetch mid-result goes through FailMidResult, which marks the session broken.
      if (!SQL_SUCCEEDED(rc)) return FailMidResult();
      for (SQLSMALLINT c = 1; c <= columns; ++c) {
        std::string value;
        char buf[4096];
        SQLLEN ind = 0;
        bool null = false;
        for (;;) {  // long values arrive in pieces
          rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buf, sizeof buf, &ind);
          // SQL_NO_DATA means the column has already been read in full.
          if (rc == SQL_NO_DATA) break;
          if (!SQL_SUCCEEDED(rc)) return FailMidResult();
          if (ind == SQL_NULL_DATA) {
            null = true;
            break;
          }
          // While more data remains, the buffer holds 4095 bytes plus a terminating NUL; on the
          // last piece, ind is the remaining length. Example: a 10000-byte value arrives as 4095,
          // 4095 and then 1810 bytes, the last with SQL_SUCCESS.
          const std::size_t avail = ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf)
                                        ? sizeof buf - 1
                                        : static_cast<std::size_t>(ind);
          value.append(buf, avail);
          // SQL_SUCCESS_WITH_INFO means the piece was truncated, so the loop asks for the next
          // one.
          if (rc == SQL_SUCCESS) break;
        }
        if (null) row[static_cast<std::size_t>(c - 1)].reset();
        else row[static_cast<std::size_t>(c - 1)] = std::move(value);
      }
      // An error from on_row stops the fetch and closes the cursor so the statement can run again.
      if (base::Error err = on_row ? on_row(row) : base::Error(); err) {
        SQLCloseCursor(stmt_);
        return base::Fail(err);
      }
    }
    // The status after the last row of the result, and of any result that follows it.
    while ((rc = SQLMoreResults(stmt_)) != SQL_NO_DATA) {
      // An error reported after the last row, such as a time-out, fails the whole run instead of
      // looking like an early end.
      if (!SQL_SUCCEEDED(rc)) return FailMidResult();
    }
    // Closes the cursor but keeps the prepared plan for the next Run.
    SQLFreeStmt(stmt_, SQL_CLOSE);
    return 0;
  }

 private:
  // Reads the statement's diagnostics; only a session-level SQLSTATE marks the connection broken.
  std::unexpected<base::Error> Fail() {
    std::string state;
    std::string text = Diagnostics(SQL_HANDLE_STMT, stmt_, &state);
    if (IsSessionState(state)) *broken_ = true;
    return base::Fail(text);
  }
  std::unexpected<base::Error> FailAndClose() {
    auto err = Fail();
    SQLFreeStmt(stmt_, SQL_CLOSE);
    return err;
  }
  // A result that fails part-way leaves the session out of step with the server, whatever
  // the state says: it is not used again.
  std::unexpected<base::Error> FailMidResult() {
    *broken_ = true;
    return FailAndClose();
  }

  SQLHSTMT stmt_;
  bool* broken_;
};

// Owns one connection handle and disconnects and frees it when destroyed. Statements it prepares
// hold the address of broken_, so they must not outlive it.
class OdbcConn final : public Conn {
 public:
  OdbcConn(SQLHDBC dbc, unsigned query_timeout_s) : dbc_(dbc), query_timeout_s_(query_timeout_s) {}
  ~OdbcConn() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }
  OdbcConn(const OdbcConn&) = delete;
  OdbcConn& operator=(const OdbcConn&) = delete;

  base::Result<std::unique_ptr<Statement>> Prepare(std::string_view sql) override {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    // A statement handle that cannot even be allocated means the connection itself has failed, so
    // it is marked broken.
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) {
      broken_ = true;
      return base::Fail(Diagnostics(SQL_HANDLE_DBC, dbc_));
    }
    // The time-out is in seconds and applies to each execution of this statement; 0 leaves it
    // unset.
    if (query_timeout_s_ > 0)
      SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(query_timeout_s_)), 0);
    if (!SQL_SUCCEEDED(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                                  static_cast<SQLINTEGER>(sql.size())))) {
      std::string state;
      base::Error err = base::Error::New(Diagnostics(SQL_HANDLE_STMT, stmt, &state));
      // A prepare error leaves the session usable unless its SQLSTATE says otherwise; the handle
      // is freed either way.
      if (IsSessionState(state)) broken_ = true;
      SQLFreeHandle(SQL_HANDLE_STMT, stmt);
      return base::Fail(err);
    }
    return std::make_unique<OdbcStmt>(stmt, &broken_);
  }
  bool Broken() const override { return broken_; }

 private:
  SQLHDBC dbc_;
  unsigned query_timeout_s_;
  bool broken_ = false;
};

// A configuration line ends at a line break, so a value holding CR or LF could add lines of its
// own.
bool CarriesInConf(const std::string& v) { return v.find_first_of("\r\n") == std::string::npos; }

}  // namespace

// Host and CA path are checked for line breaks. The host must also be non-empty and free of
// blanks, ';' and brackets, which would end the value or start another section. Example: host db1
// and port 1433, without secure, give lines for host, port 1433, TDS 7.4, UTF-8, the connect
// time-out and encryption off.
base::Result<std::string> FreeTdsSection(const OdbcSettings& s) {
  for (const std::string* v : {&s.host, &s.ca_path})
    if (!CarriesInConf(*v)) return base::Fail("database settings may not hold line breaks");
  if (s.host.empty() || s.host.find_first_of(" \t;[]") != std::string::npos)
    return base::Fail(base::Sprintf("invalid database host %q", s.host));
  std::string conf = "[kivutil]\n";
  conf += "\thost = " + s.host + "\n";
  conf += base::Sprintf("\tport = %d\n", s.port);
  conf += "\ttds version = 7.4\n";
  conf += "\tclient charset = UTF-8\n";
  conf += base::Sprintf("\tconnect timeout = %d\n", s.connect_timeout_s);
  if (s.secure) {
    conf += "\tencryption = require\n";
    conf += "\tca file = " + s.ca_path + "\n";
    conf += "\tcheck certificate hostname = yes\n";
  } else {
    conf += "\tencryption = off\n";
  }
  return conf;
}

// The database name may hold no line break or bracket; Servername names the freetds.conf section
// that FreeTdsSection writes.
base::Result<std::string> OdbcDataSource(const OdbcSettings& s) {
  if (!CarriesInConf(s.database) || s.database.find_first_of("[]") != std::string::npos)
    return base::Fail(base::Sprintf("invalid database name %q", s.database));
  return "[kivutil]\nDriver = FreeTDS\nServername = kivutil\nDatabase = " + s.database + "\n";
}

base::Result<std::unique_ptr<Conn>> OpenOdbc(const OdbcSettings& s, const std::string& dir) {
  static std::mutex env_mu;  // ODBCINI and FREETDSCONF are read while a session connects
  const SQLHENV env = Env();
  if (env == SQL_NULL_HENV) return base::Fail("odbc: cannot allocate an environment");
  SQLHDBC dbc = SQL_NULL_HDBC;
  // Without a connection handle, the environment's diagnostics explain the failure.
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return base::Fail(Diagnostics(SQL_HANDLE_ENV, env));
  // The login time-out bounds the connect, in seconds.
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(s.connect_timeout_s)), 0);
  auto text = [](const std::string& v) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(v.data())); };
  SQLRETURN rc;
  {
    // setenv changes process-wide variables, so the lock keeps another thread from repointing them
    // between the setenv calls and the end of SQLConnect.
    std::lock_guard lock(env_mu);
    ::setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
    ::setenv("FREETDSCONF", (dir + "/freetds.conf").c_str(), 1);
    // The data source name matches the section written by OdbcDataSource.
    const std::string dsn = "kivutil";
    rc = SQLConnect(dbc, text(dsn), static_cast<SQLSMALLINT>(dsn.size()), text(s.user),
                    static_cast<SQLSMALLINT>(s.user.size()), text(s.password), static_cast<SQLSMALLINT>(s.password.size()));
  }
  // The diagnostics are read before the handle is freed, because freeing the handle discards them.
  if (!SQL_SUCCEEDED(rc)) {
    base::Error err = base::Error::New(Diagnostics(SQL_HANDLE_DBC, dbc));
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return base::Fail(err);
  }
  return std::unique_ptr<Conn>(std::make_unique<OdbcConn>(dbc, s.query_timeout_s));
}

}  // namespace db::internal
