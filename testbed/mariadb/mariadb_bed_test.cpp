// The private MariaDB server of the test bed: started, reached over verified TLS with
// libmariadb, and holding the fixture that the database tests rely on.
#include <mysql.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testbed/mariadb/harness.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

struct Conn {
  MYSQL* m = mysql_init(nullptr);
  ~Conn() { mysql_close(m); }
};

// Connects as the fixture's user with the server certificate verified against ca_file.
bool Connect(Conn& c, const mariadbtest::Server& db, const std::string& ca_file, const std::string& password) {
  const my_bool verify = 1;
  mysql_optionsv(c.m, MYSQL_OPT_SSL_CA, ca_file.c_str());
  mysql_optionsv(c.m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  const unsigned timeout = 10;
  mysql_optionsv(c.m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  return mysql_real_connect(c.m, "127.0.0.1", db.User().c_str(), password.c_str(), "KIVCore",
                            static_cast<unsigned>(db.Port()), nullptr, 0) != nullptr;
}

// Runs a server-side prepared statement with text parameters; NULL comes back as "<NULL>".
Rows Query(MYSQL* m, const std::string& sql, std::vector<std::string> params) {
  MYSQL_STMT* st = mysql_stmt_init(m);
  EXPECT_EQ(mysql_stmt_prepare(st, sql.c_str(), sql.size()), 0) << mysql_stmt_error(st);
  std::vector<MYSQL_BIND> in(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    in[i] = {};
    in[i].buffer_type = MYSQL_TYPE_STRING;
    in[i].buffer = params[i].data();
    in[i].buffer_length = params[i].size();
  }
  if (!in.empty()) {
    EXPECT_EQ(mysql_stmt_bind_param(st, in.data()), 0);
  }
  EXPECT_EQ(mysql_stmt_execute(st), 0) << mysql_stmt_error(st);
  const unsigned ncols = mysql_stmt_field_count(st);
  std::vector<MYSQL_BIND> out(ncols);
  std::vector<std::string> bufs(ncols, std::string(4096, '\0'));
  std::vector<unsigned long> lens(ncols);
  std::vector<my_bool> nulls(ncols);
  for (unsigned i = 0; i < ncols; ++i) {
    out[i] = {};
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = bufs[i].data();
    out[i].buffer_length = bufs[i].size();
    out[i].length = &lens[i];
    out[i].is_null = &nulls[i];
  }
  EXPECT_EQ(mysql_stmt_bind_result(st, out.data()), 0);
  Rows rows;
  int rc;
  while ((rc = mysql_stmt_fetch(st)) == 0) {
    auto& row = rows.emplace_back();
    for (unsigned i = 0; i < ncols; ++i) row.push_back(nulls[i] ? "<NULL>" : bufs[i].substr(0, lens[i]));
  }
  EXPECT_EQ(rc, MYSQL_NO_DATA) << mysql_stmt_error(st);
  mysql_stmt_close(st);
  return rows;
}

constexpr const char* kChildren =
    "SELECT fileid, name, metadata,isfile FROM core_metadata_journal WHERE parentid = ? AND fileid NOT IN "
    "(select fileid from file_status_monitor) ORDER by fileid ASC LIMIT 1000 OFFSET ?";
constexpr const char* kChildFolders =
    "SELECT fileid, name, metadata FROM core_metadata_journal WHERE isfile = 0 AND parentid = ? "
    "ORDER by fileid ASC LIMIT 1000 OFFSET ?";
constexpr const char* kRootByVolume =
    "SELECT fileid FROM core_metadata_journal WHERE isfile = 0 AND parentid = 'root' AND SOURCE = "
    "(SELECT id FROM policy_tiers WHERE primaryvolume=?)";
constexpr const char* kRootByAgent =
    "SELECT fileid FROM core_metadata_journal WHERE isfile = 0 AND parentid = 'root' AND SOURCE = "
    "(SELECT id FROM policy_tiers WHERE agentid=? and primaryvolume=?)";
constexpr const char* kFind =
    "SELECT fileid from core_metadata_journal where parentid= ? and isfile=? and name=? ORDER BY time DESC LIMIT 1";

std::string Id(const std::string& tail) { return "00000000-0000-0000-0000-00000000" + tail; }

TEST(MariadbBed, ServesTheFixtureOverVerifiedTls) {
  // A password that would break a connection text or a quoted SQL literal.
  const std::string password = "pa;ss}w'o\"rd\\";
  auto db = mariadbtest::Server::Start({password});
  EXPECT_EQ(db->Password(), password);

  Conn c;
  ASSERT_TRUE(Connect(c, *db, db->CertsDir() + "/ca.pem", password)) << mysql_error(c.m);
  ASSERT_NE(mysql_get_ssl_cipher(c.m), nullptr);

  // Three pages of all children (the monitored entries left out), folders alike.
  const struct {
    const char* sql;
    std::string parent;
    std::vector<std::size_t> pages;
    std::string first, last;
  } pagings[] = {
      {kChildren, Id("b001"), {1000, 1000, 500, 0}, "10000000-0000-0000-0000-000000000001",
       "10000000-0000-0000-0000-000000002503"},
      {kChildFolders, Id("b002"), {1000, 1000, 500, 0}, "20000000-0000-0000-0000-000000000001",
       "20000000-0000-0000-0000-000000002500"},
      {kChildren, Id("b005"), {0}, "", ""},
  };
  for (const auto& p : pagings) {
    Rows all;
    for (std::size_t i = 0; i < p.pages.size(); ++i) {
      const Rows page = Query(c.m, p.sql, {p.parent, std::to_string(i * 1000)});
      EXPECT_EQ(page.size(), p.pages[i]) << p.parent << " page " << i;
      all.insert(all.end(), page.begin(), page.end());
    }
    if (all.empty()) continue;
    EXPECT_EQ(all.front()[0], p.first);
    EXPECT_EQ(all.back()[0], p.last);
    for (const auto& row : all) {
      ASSERT_NE(row[0], "10000000-0000-0000-0000-000000001500") << "a monitored entry was listed";
    }
  }
  const Rows first = Query(c.m, kChildren, {Id("b001"), "0"});
  EXPECT_EQ(first[0][1], "file0001.dat");
  EXPECT_EQ(first[0][3], "1");
  EXPECT_NE(first[0][2].find("\"velmark.metadata2\":\"bWV0YS0x\""), std::string::npos) << first[0][2];

  // One root per tier; a NULL root name; one volume name on two tiers of two agents.
  const Rows roots = Query(c.m, "SELECT SOURCE, fileid, name FROM core_metadata_journal WHERE parentid = 'root' ORDER BY SOURCE", {});
  EXPECT_EQ(roots, (Rows{{"1", Id("a001"), "VOL1"}, {"2", Id("a002"), "<NULL>"},
                         {"3", Id("a003"), "SHARED"}, {"4", Id("a004"), "SHARED"}}));
  EXPECT_EQ(Query(c.m, kRootByVolume, {"VOL2"}), (Rows{{Id("a002")}}));
  EXPECT_EQ(Query(c.m, kRootByAgent, {"agent-0002", "SHARED"}), (Rows{{Id("a004")}}));
  EXPECT_EQ(Query(c.m, "SELECT id from policy_agents where fdn=?", {"CN=fs2.OU=sys.O=org"}), (Rows{{"agent-0002"}}));
  // The by-name lookup of a volume on two tiers is an error of the server's own.
  MYSQL_STMT* st = mysql_stmt_init(c.m);
  ASSERT_EQ(mysql_stmt_prepare(st, kRootByVolume, strlen(kRootByVolume)), 0);
  MYSQL_BIND b{};
  std::string shared = "SHARED";
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = shared.data();
  b.buffer_length = shared.size();
  mysql_stmt_bind_param(st, &b);
  // The error comes with the rows: after the last row sent, not at the execute.
  const bool failed = mysql_stmt_execute(st) != 0 || mysql_stmt_store_result(st) != 0;
  EXPECT_TRUE(failed);
  EXPECT_EQ(mysql_stmt_errno(st), 1242u) << mysql_stmt_error(st);  // subquery returns more than 1 row
  mysql_stmt_close(st);

  // The newest of two versions; kind tells a folder from a file of one name; odd names.
  const struct {
    std::string kind, name;
    Rows want;
  } finds[] = {
      {"1", "report.txt", {{"30000000-0000-0000-0000-000000000002"}}},
      {"0", "same", {{"30000000-0000-0000-0000-000000000003"}}},
      {"1", "same", {{"30000000-0000-0000-0000-000000000004"}}},
      {"1", "naïve 'quoted'; name.txt", {{"30000000-0000-0000-0000-000000000005"}}},
      {"0", "report.txt", {}},
  };
  for (const auto& f : finds) EXPECT_EQ(Query(c.m, kFind, {Id("b003"), f.kind, f.name}), f.want) << f.name;
  EXPECT_EQ(Query(c.m, "SELECT metadata FROM core_metadata_journal WHERE parentid = ?", {Id("b004")}),
            (Rows{{R"({".cbvsig":"not*base64"})"}}));

  // The root user's socket changes the fixture for a test.
  db->Sql("UPDATE core_metadata_journal SET name = 'renamed' WHERE fileid = '" + Id("a001") + "'");
  EXPECT_EQ(Query(c.m, "SELECT name FROM core_metadata_journal WHERE fileid = ?", {Id("a001")}), (Rows{{"renamed"}}));
}

TEST(MariadbBed, RefusesWhatTlsOrTheLoginDoesNotAllow) {
  auto db = mariadbtest::Server::Start();
  {
    Conn c;
    EXPECT_FALSE(Connect(c, *db, db->CertsDir() + "/otherca.pem", db->Password()));
    EXPECT_EQ(mysql_errno(c.m), 2026u) << mysql_error(c.m);  // TLS connection error
  }
  {
    Conn c;
    EXPECT_FALSE(Connect(c, *db, db->CertsDir() + "/ca.pem", db->Password() + "x"));
    EXPECT_EQ(mysql_errno(c.m), 1045u) << mysql_error(c.m);  // access denied
  }
  Conn c;
  EXPECT_TRUE(Connect(c, *db, db->CertsDir() + "/ca.pem", db->Password())) << mysql_error(c.m);
  // Reading and the one update kivutil makes are granted; nothing else is.
  EXPECT_NE(mysql_query(c.m, "DELETE FROM core_metadata_journal"), 0);
}

}  // namespace
