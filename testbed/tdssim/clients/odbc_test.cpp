// tdssim against FreeTDS's ODBC driver (through unixODBC): logins over verified TLS, the
// journal's statements with bound parameters (prepared, and executed directly), NULLs,
// errors, and a connection cut in the middle of a page.
#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testbed/mariadb/harness.h"
#include "testbed/tdssim/harness/harness.h"

namespace {

using Row = std::vector<std::optional<std::string>>;

std::string Diag(SQLSMALLINT type, SQLHANDLE h) {
  std::string all;
  SQLCHAR state[6], text[1024];
  SQLINTEGER native;
  SQLSMALLINT len;
  for (SQLSMALLINT i = 1; SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &len) == SQL_SUCCESS; ++i) {
    all += std::string("[") + reinterpret_cast<char*>(state) + "] " + reinterpret_cast<char*>(text) + "\n";
  }
  return all;
}

// Braces quote a value in a connection text; a closing brace inside is doubled.
std::string Braced(const std::string& v) {
  std::string out = "{";
  for (char c : v) out += c == '}' ? std::string("}}") : std::string(1, c);
  return out + "}";
}

class Connection {
 public:
  Connection() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  }
  ~Connection() {
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects through a data source of the ODBCINI file, the user and password passed apart
  // from it.
  bool Connect(const std::string& dsn, const std::string& user, const std::string& password) {
    return Done(SQLConnect(dbc_, Text(dsn), SQL_NTS, Text(user), SQL_NTS, Text(password), SQL_NTS));
  }
  // Connects with a connection text naming a server section of the FREETDSCONF file, the
  // password brace-quoted.
  bool ConnectText(const std::string& section, const std::string& user, const std::string& password) {
    const std::string text = std::string("DRIVER={") + TDSODBC_DRIVER + "};Servername=" + section +
                             ";DATABASE=KIVCore;ClientCharset=UTF-8;UID=" + user + ";PWD=" + Braced(password) + ";";
    return Done(SQLDriverConnect(dbc_, nullptr, Text(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
  }
  SQLHDBC Handle() const { return dbc_; }
  const std::string& Error() const { return error_; }

 private:
  static SQLCHAR* Text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }
  bool Done(SQLRETURN rc) {
    connected_ = SQL_SUCCEEDED(rc);
    if (!connected_) error_ = Diag(SQL_HANDLE_DBC, dbc_);
    return connected_;
  }

  SQLHENV env_ = SQL_NULL_HANDLE;
  SQLHDBC dbc_ = SQL_NULL_HANDLE;
  bool connected_ = false;
  std::string error_;
};

// A statement with parameters bound by position: text as SQL_VARCHAR, integers as SQL_INTEGER.
class Statement {
 public:
  struct Param {
    std::string text;
    SQLINTEGER number = 0;
    bool is_number = false;
  };
  static Param Text(std::string s) { return {std::move(s), 0, false}; }
  static Param Int(SQLINTEGER n) { return {"", n, true}; }

  explicit Statement(const Connection& c) { SQLAllocHandle(SQL_HANDLE_STMT, c.Handle(), &st_); }
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Prepare(const std::string& sql) {
    return Check(SQLPrepare(st_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS));
  }
  // Binds and executes the prepared statement (prepared is false: executes sql directly).
  bool Execute(std::vector<Param> params, const std::string& direct_sql = "") {
    params_ = std::move(params);
    SQLFreeStmt(st_, SQL_CLOSE);
    SQLFreeStmt(st_, SQL_RESET_PARAMS);
    lens_.assign(params_.size(), 0);
    for (std::size_t i = 0; i < params_.size(); ++i) {
      auto& p = params_[i];
      const auto n = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc;
      if (p.is_number) {
        rc = SQLBindParameter(st_, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &p.number, 0, nullptr);
      } else {
        lens_[i] = static_cast<SQLLEN>(p.text.size());
        rc = SQLBindParameter(st_, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 4000, 0, p.text.data(),
                              static_cast<SQLLEN>(p.text.size()), &lens_[i]);
      }
      if (!Check(rc)) return false;
    }
    // A change of no row is SQL_NO_DATA, not a failure.
    const SQLRETURN rc = direct_sql.empty()
                             ? SQLExecute(st_)
                             : SQLExecDirect(st_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(direct_sql.c_str())), SQL_NTS);
    return rc == SQL_NO_DATA || Check(rc);
  }
  // Fetches every row; false when a fetch fails (the rows read so far stay in rows).
  bool FetchAll(std::vector<Row>& rows) {
    SQLSMALLINT ncols = 0;
    if (!Check(SQLNumResultCols(st_, &ncols))) return false;
    while (true) {
      const SQLRETURN rc = SQLFetch(st_);
      if (rc == SQL_NO_DATA) return true;
      if (!Check(rc)) return false;
      Row& row = rows.emplace_back();
      for (SQLUSMALLINT c = 1; c <= ncols; ++c) {
        std::string value;
        bool null = false;
        char chunk[1024];
        while (true) {
          SQLLEN ind = 0;
          const SQLRETURN g = SQLGetData(st_, c, SQL_C_CHAR, chunk, sizeof chunk, &ind);
          if (g == SQL_NO_DATA) break;
          if (!Check(g)) return false;
          if (ind == SQL_NULL_DATA) {
            null = true;
            break;
          }
          const std::size_t got = ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof chunk)
                                      ? sizeof chunk - 1
                                      : static_cast<std::size_t>(ind);
          value.append(chunk, got);
          if (g == SQL_SUCCESS) break;
        }
        row.push_back(null ? std::nullopt : std::optional<std::string>(value));
      }
    }
  }
  // The number of result columns (before an execute: as the driver learns it from the server).
  SQLSMALLINT Columns() {
    SQLSMALLINT n = -1;
    Check(SQLNumResultCols(st_, &n));
    return n;
  }
  SQLLEN RowCount() {
    SQLLEN n = -1;
    SQLRowCount(st_, &n);
    return n;
  }
  const std::string& Error() const { return error_; }

 private:
  bool Check(SQLRETURN rc) {
    if (SQL_SUCCEEDED(rc)) return true;
    error_ = "status " + std::to_string(rc) + ": " + Diag(SQL_HANDLE_STMT, st_);
    return false;
  }

  SQLHSTMT st_ = SQL_NULL_HANDLE;
  std::vector<Param> params_;
  std::vector<SQLLEN> lens_;
  std::string error_;
};

// The journal's statements in the SQL Server dialect.
constexpr const char* kChildren =
    "SELECT fileid, name, metadata,isfile FROM core_metadata_journal WHERE parentid = ? AND fileid NOT IN "
    "(select fileid from file_status_monitor) ORDER by fileid ASC OFFSET ? ROWS FETCH NEXT 1000 ROWS ONLY";
constexpr const char* kChildFolders =
    "SELECT fileid, name, metadata FROM core_metadata_journal WHERE isfile = 0 AND parentid = ? ORDER by fileid "
    "ASC OFFSET ? ROWS FETCH NEXT 1000 ROWS ONLY";
constexpr const char* kRootByVolume =
    "SELECT fileid FROM core_metadata_journal WHERE isfile = 0 AND parentid = 'root' AND SOURCE = "
    "(SELECT id FROM policy_tiers WHERE primaryvolume=?)";
constexpr const char* kRootByAgent =
    "SELECT fileid FROM core_metadata_journal WHERE isfile = 0 AND parentid = 'root' AND SOURCE = "
    "(SELECT id FROM policy_tiers WHERE agentid=? and primaryvolume=?)";
constexpr const char* kFind =
    "SELECT TOP 1 fileid from core_metadata_journal where parentid= ? and isfile=? and name=? ORDER BY time DESC";
constexpr const char* kFixName = "UPDATE core_metadata_journal set name=? where fileid =? and name != ?";

std::string Id(const std::string& tail) { return "00000000-0000-0000-0000-00000000" + tail; }

class TdssimOdbc : public ::testing::Test {
 protected:
  // A password that would add connection keywords if it were not quoted.
  static void SetUpTestSuite() {
    try {
      db_ = mariadbtest::Server::Start({"pa;ss}w{o=rd"}).release();
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  // A database that did not start fails each test (it would otherwise count as skipped).
  void SetUp() override { ASSERT_NE(db_, nullptr) << start_error_; }

  // The driver takes the CA file from its configuration file only: WriteConf writes the server
  // sections "good" (the test CA), "otherca" (a CA that signed nothing here) and "plain" (no
  // encryption) for a tdssim port, and the data sources of the same names that use them.
  void WriteConf(int port) {
    const std::string conf = db_->Dir() + "/freetds.conf", ini = db_->Dir() + "/odbc.ini";
    std::ofstream out(conf), dsn(ini);
    const struct {
      const char* name;
      std::string encryption;
    } sections[] = {{"good", "require\n\tca file = " + db_->CertsDir() + "/ca.pem"},
                    {"otherca", "require\n\tca file = " + db_->CertsDir() + "/otherca.pem"},
                    {"plain", "off"}};
    for (const auto& s : sections) {
      out << "[" << s.name << "]\n\thost = 127.0.0.1\n\tport = " << port << "\n\ttds version = 7.4\n"
          << "\tcheck certificate hostname = yes\n\tencryption = " << s.encryption << "\n";
      dsn << "[" << s.name << "]\nDriver = " << TDSODBC_DRIVER << "\nServername = " << s.name
          << "\nDatabase = KIVCore\nClientCharset = UTF-8\n";
    }
    out.close();
    dsn.close();
    ASSERT_TRUE(out && dsn);
    setenv("FREETDSCONF", conf.c_str(), 1);
    setenv("ODBCINI", ini.c_str(), 1);
  }

  static mariadbtest::Server* db_;
  static std::string start_error_;
};
mariadbtest::Server* TdssimOdbc::db_ = nullptr;
std::string TdssimOdbc::start_error_;

TEST_F(TdssimOdbc, AnswersTheJournalStatementsWithBoundParameters) {
  auto sim = tdssimtest::Sim::Start(*db_);
  WriteConf(sim->Port());
  Connection c;
  ASSERT_TRUE(c.Connect("good", db_->User(), db_->Password())) << c.Error();

  // Prepared once, run page after page: three pages of 1000, 1000 and 500, then none.
  const struct {
    const char* sql;
    std::string parent;
    std::string first, last;
  } pagings[] = {
      {kChildren, Id("b001"), "10000000-0000-0000-0000-000000000001", "10000000-0000-0000-0000-000000002503"},
      {kChildFolders, Id("b002"), "20000000-0000-0000-0000-000000000001", "20000000-0000-0000-0000-000000002500"},
  };
  for (const auto& p : pagings) {
    Statement st(c);
    ASSERT_TRUE(st.Prepare(p.sql)) << st.Error();
    EXPECT_EQ(st.Columns(), p.sql == kChildren ? 4 : 3) << st.Error();
    std::vector<std::size_t> sizes;
    std::vector<Row> all;
    for (int offset = 0; offset <= 3000; offset += 1000) {
      ASSERT_TRUE(st.Execute({Statement::Text(p.parent), Statement::Int(offset)})) << st.Error();
      std::vector<Row> page;
      ASSERT_TRUE(st.FetchAll(page)) << st.Error();
      sizes.push_back(page.size());
      all.insert(all.end(), page.begin(), page.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500, 0})) << p.parent;
    ASSERT_EQ(all.size(), 2500u);
    EXPECT_EQ(all.front()[0], p.first);
    EXPECT_EQ(all.back()[0], p.last);
    for (const auto& row : all) ASSERT_NE(row[0], "10000000-0000-0000-0000-000000000500") << "monitored entry listed";
  }
  {
    Statement st(c);
    ASSERT_TRUE(st.Prepare(kChildren));
    ASSERT_TRUE(st.Execute({Statement::Text(Id("b001")), Statement::Int(0)})) << st.Error();
    std::vector<Row> page;
    ASSERT_TRUE(st.FetchAll(page)) << st.Error();
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page[0][1], "file0001.dat");
    EXPECT_EQ(page[0][3], "1");
    ASSERT_TRUE(page[0][2].has_value());
    EXPECT_EQ(page[0][2]->size(), 221u);  // the whole metadata text, read in pieces
    EXPECT_NE(page[0][2]->find(R"("velmark.metadata2":"bWV0YS0x")"), std::string::npos);
  }

  // Lookups executed directly with parameters.
  const struct {
    const char* sql;
    std::vector<Statement::Param> params;
    std::vector<Row> want;
  } lookups[] = {
      {kRootByVolume, {Statement::Text("VOL1")}, {{Id("a001")}}},
      {kRootByAgent, {Statement::Text("agent-0002"), Statement::Text("SHARED")}, {{Id("a004")}}},
      {kRootByAgent, {Statement::Text("agent-0002"), Statement::Text("VOL1")}, {}},
      {"SELECT id from policy_agents where fdn=?", {Statement::Text("CN=fs1.OU=sys.O=org")}, {{"agent-0001"}}},
      {"SELECT id from policy_agents where fdn=? -- ends in a comment", {Statement::Text("CN=none")}, {}},
      {kFind, {Statement::Text(Id("b003")), Statement::Int(1), Statement::Text("report.txt")},
       {{"30000000-0000-0000-0000-000000000002"}}},
      {kFind, {Statement::Text(Id("b003")), Statement::Int(0), Statement::Text("same")},
       {{"30000000-0000-0000-0000-000000000003"}}},
      {kFind, {Statement::Text(Id("b003")), Statement::Int(1), Statement::Text("naïve 'quoted'; name.txt")},
       {{"30000000-0000-0000-0000-000000000005"}}},
      {kFind, {Statement::Text(Id("b003")), Statement::Int(1), Statement::Text("' OR '1'='1")}, {}},
      {"SELECT fileid, name FROM core_metadata_journal WHERE parentid = 'root' AND SOURCE = ?",
       {Statement::Int(2)}, {{Id("a002"), std::nullopt}}},
  };
  for (const auto& l : lookups) {
    Statement st(c);
    ASSERT_TRUE(st.Execute(l.params, l.sql)) << l.sql << "\n" << st.Error();
    std::vector<Row> rows;
    ASSERT_TRUE(st.FetchAll(rows)) << st.Error();
    EXPECT_EQ(rows, l.want) << l.sql;
  }

  // One volume name on two tiers: the by-name lookup is the server's error, not a row.
  {
    Statement st(c);
    std::vector<Row> rows;
    const bool ok = st.Execute({Statement::Text("SHARED")}, kRootByVolume) && st.FetchAll(rows);
    EXPECT_FALSE(ok);
    EXPECT_NE(st.Error().find("Subquery returns more than 1 row"), std::string::npos) << st.Error();
  }

  // The root name update: one row changed, then none; a NULL name is not matched by "!=".
  const struct {
    std::string name, id;
    SQLLEN changed;
  } fixes[] = {{"VOLUME1", Id("a001"), 1}, {"VOLUME1", Id("a001"), 0}, {"VOL2", Id("a002"), 0}};
  for (const auto& f : fixes) {
    Statement st(c);
    ASSERT_TRUE(st.Prepare(kFixName));
    ASSERT_TRUE(st.Execute({Statement::Text(f.name), Statement::Text(f.id), Statement::Text(f.name)}))
        << st.Error();
    EXPECT_EQ(st.RowCount(), f.changed) << f.id;
  }
}

TEST_F(TdssimOdbc, FailuresReachTheClientAsErrors) {
  auto sim = tdssimtest::Sim::Start(*db_);
  WriteConf(sim->Port());
  {
    Connection c;
    EXPECT_FALSE(c.Connect("otherca", db_->User(), db_->Password()));
    EXPECT_EQ(c.Error().find("Login failed"), std::string::npos) << "refused before the login: " << c.Error();
  }
  {
    Connection c;
    EXPECT_FALSE(c.Connect("good", db_->User(), db_->Password() + "x"));
    EXPECT_NE(c.Error().find("Login failed for user 'kivutil'"), std::string::npos) << c.Error();
  }
  // Without encryption the login works too.
  {
    Connection c;
    EXPECT_TRUE(c.Connect("plain", db_->User(), db_->Password())) << c.Error();
  }
  // A server that offers no encryption: a client that requires it does not log in.
  {
    tdssimtest::Options options;
    options.tls = false;
    auto plain = tdssimtest::Sim::Start(*db_, options);
    WriteConf(plain->Port());
    Connection required, none;
    EXPECT_FALSE(required.Connect("good", db_->User(), db_->Password()));
    EXPECT_TRUE(none.Connect("plain", db_->User(), db_->Password())) << none.Error();
    WriteConf(sim->Port());
  }

  Connection c;
  ASSERT_TRUE(c.Connect("good", db_->User(), db_->Password())) << c.Error();
  const struct {
    std::string sql;
    std::string message;
  } errors[] = {
      {"DELETE FROM core_metadata_journal", "is not supported"},
      {"SELECT fileid FROM no_such_table", "doesn't exist"},
      {"SELECT fileid FROM core_metadata_journal WHERE parentid = @nope", "Must declare the scalar variable"},
  };
  for (const auto& e : errors) {
    Statement st(c);
    std::vector<Row> rows;
    EXPECT_FALSE(st.Execute({}, e.sql) && st.FetchAll(rows)) << e.sql;
    EXPECT_NE(st.Error().find(e.message), std::string::npos) << st.Error();
  }

  // A page cut after 500 rows: the fetch fails; the rows never end as if complete.
  sim->DropAfterRows(500);
  Statement st(c);
  ASSERT_TRUE(st.Prepare(kChildren));
  std::vector<Row> page;
  const bool ok = st.Execute({Statement::Text(Id("b001")), Statement::Int(0)}) && st.FetchAll(page);
  EXPECT_FALSE(ok);
  EXPECT_LE(page.size(), 500u);
  EXPECT_FALSE(st.Error().empty());
}

// A password quoted in braces inside the connection text: ";" and "{" stay inside it. (This
// driver keeps a doubled "}" doubled, so a password holding "}" goes apart from the text,
// as the tests above pass it.)
TEST_F(TdssimOdbc, TakesABraceQuotedPasswordInTheConnectionText) {
  const std::string password = "a;PWD=b{c=d;UID=sa";
  tdssimtest::Options options;
  options.password = password;
  auto sim = tdssimtest::Sim::Start(*db_, options);
  WriteConf(sim->Port());
  Connection c;
  ASSERT_TRUE(c.ConnectText("good", db_->User(), password)) << c.Error();
  Statement st(c);
  ASSERT_TRUE(st.Execute({Statement::Text("CN=fs2.OU=sys.O=org")}, "SELECT id from policy_agents where fdn=?"));
  std::vector<Row> rows;
  ASSERT_TRUE(st.FetchAll(rows)) << st.Error();
  EXPECT_EQ(rows, (std::vector<Row>{{"agent-0002"}}));
}

}  // namespace
