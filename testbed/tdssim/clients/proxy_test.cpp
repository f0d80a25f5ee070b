// "tdssim proxy" in front of the test MariaDB: a page read over TLS with libmariadb is cut
// midway, and the client sees the loss as an error, not as the end of the rows.
#include <mysql.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "testbed/mariadb/harness.h"
#include "testbed/tdssim/harness/harness.h"

namespace {

constexpr const char* kChildren =
    "SELECT fileid, name, metadata,isfile FROM core_metadata_journal WHERE parentid = ? AND fileid NOT IN "
    "(select fileid from file_status_monitor) ORDER by fileid ASC LIMIT 1000 OFFSET ?";

// Runs the page query for folder b001 at offset 0; returns the rows fetched and the status
// that ended the fetching (MYSQL_NO_DATA when the page was read whole).
std::pair<int, int> ReadPage(MYSQL_STMT* st) {
  std::string parent = "00000000-0000-0000-0000-00000000b001";
  long long offset = 0;
  MYSQL_BIND in[2]{};
  in[0].buffer_type = MYSQL_TYPE_STRING;
  in[0].buffer = parent.data();
  in[0].buffer_length = parent.size();
  in[1].buffer_type = MYSQL_TYPE_LONGLONG;
  in[1].buffer = &offset;
  mysql_stmt_bind_param(st, in);
  if (mysql_stmt_execute(st) != 0) return {0, 1};
  char text[4][1024];
  unsigned long len[4] = {};
  MYSQL_BIND out[4]{};
  for (int i = 0; i < 4; ++i) {
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = text[i];
    out[i].buffer_length = sizeof text[i];
    out[i].length = &len[i];
  }
  mysql_stmt_bind_result(st, out);
  int rows = 0, rc;
  while ((rc = mysql_stmt_fetch(st)) == 0) ++rows;
  return {rows, rc};
}

TEST(CutProxy, CutsAMariadbPageMidwayAndTheClientSeesAnError) {
  auto db = mariadbtest::Server::Start();
  auto proxy = tdssimtest::CutProxy::Start(db->Port());
  MYSQL* m = mysql_init(nullptr);
  const my_bool verify = 1;
  const std::string ca = db->CertsDir() + "/ca.pem";
  mysql_optionsv(m, MYSQL_OPT_SSL_CA, ca.c_str());
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  ASSERT_NE(mysql_real_connect(m, "127.0.0.1", db->User().c_str(), db->Password().c_str(), "KIVCore",
                               static_cast<unsigned>(proxy->Port()), nullptr, 0),
            nullptr)
      << mysql_error(m);
  MYSQL_STMT* st = mysql_stmt_init(m);
  ASSERT_EQ(mysql_stmt_prepare(st, kChildren, std::strlen(kChildren)), 0) << mysql_stmt_error(st);

  // Through the proxy untouched, the page is whole.
  const auto whole = ReadPage(st);
  EXPECT_EQ(whole, std::make_pair(1000, MYSQL_NO_DATA));

  // A page is some 240 KB; cut after 20 KB it ends in an error after some rows.
  proxy->CutAfterBytes(20000);
  const auto [rows, rc] = ReadPage(st);
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 1000);
  EXPECT_EQ(rc, 1) << "the fetch did not fail";
  // The statement's error is left empty here; the connection holds it.
  EXPECT_NE(mysql_errno(m), 0u) << mysql_error(m);
  std::printf("cut after %d rows: statement error %u, connection error %u (%s)\n", rows, mysql_stmt_errno(st),
              mysql_errno(m), mysql_error(m));
  mysql_stmt_close(st);
  mysql_close(m);
}

}  // namespace
