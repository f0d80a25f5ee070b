// The database accessor against real servers: the test bed's MariaDB over verified TLS (and
// the SQL Server stand-in through unixODBC and FreeTDS when it is built), one table of
// cases for every backend. Sessions go through a small TCP relay that can cut a connection
// in the middle of a result.
#include "clients/jex/kivutil/store/sqldb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/gofmt.h"
#include "clients/jex/kivutil/store/odbc_conn.h"
#include "testbed/mariadb/harness.h"
#include "testbed/tdssim/harness/harness.h"

namespace {

// Forwards 127.0.0.x:port to the server. When armed, it cuts the next connection that has
// sent `cut_after` bytes from the server to the client (both directions, at once), or stalls
// it there: nothing more reaches the client until the client gives up.
class Relay {
 public:
  // Listens on the given address and starts accepting at once; a failed bind or listen throws, and
  // SetUpTestSuite keeps that message as the bed error.
  Relay(const char* address, int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays zero, so bind lets the kernel pick a free port, which getsockname reads back
    // into port_ below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 64) != 0)
      throw std::runtime_error(std::string("relay: cannot listen on ") + address);
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The accept thread starts only after port_ is known and the socket listens, so a client given
    // Port() is always accepted.
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // stop_ is set before the shutdown, so the failing accept4 ends the loop instead of retrying.
  // accept_ is joined before pumps_ is walked, so no pump is added while the vector is iterated.
  // Each pump ends once either side of its connection closes.
  ~Relay() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_.join();
    ::close(listen_fd_);
    for (auto& t : pumps_) t.join();
  }
  int Port() const { return port_; }
  // stall_ is written before cut_after_ because a pump arms as soon as it sees cut_after_ non-zero
  // and then reads stall_. Zero means disarmed, and one arming cuts one connection.
  void ArmCut(std::size_t after_bytes, bool stall = false) {
    stall_ = stall;
    cut_after_ = after_bytes;
  }
  // Counts cuts on every connection since construction; tests compare it before and after a query
  // because the relays outlive each test.
  int Cuts() const { return cuts_; }

 private:
  void AcceptLoop() {
    for (;;) {
      // Any accept error other than the one caused by the destructor is retried.
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stop_) return;
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(target_port_));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A refused upstream closes both sockets, and the client sees its connection closed.
      if (::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      // One pump thread per connection; it stays in pumps_ until the relay is destroyed.
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  // Copies both ways until either side closes (or the cut).
  void Pump(int client, int server) {
    std::atomic<bool> done{false};
    // Copies client to server. On the client's end of stream it half-closes the server's write
    // side, so replies still flow back.
    std::thread up([&] {
      char buf[16384];
      ssize_t n;
      while ((n = ::recv(client, buf, sizeof buf, 0)) > 0)
        if (::send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      ::shutdown(server, SHUT_WR);
    });
    char buf[16384];
    // Arming is per connection: a connection that is already open arms on its first server read
    // after ArmCut. With full 16384-byte reads and a limit of 65536, four reads (65536 bytes) pass
    // untouched, and the fifth makes 81920 > 65536 and is cut.
    std::size_t since_armed = 0;
    bool armed = false;
    ssize_t n;
    while ((n = ::recv(server, buf, sizeof buf, 0)) > 0) {
      if (!armed && cut_after_ > 0) armed = true, since_armed = 0;
      if (armed) {
        since_armed += static_cast<std::size_t>(n);
        // The comparison is strict, so the read that crosses the limit is never forwarded whole.
        if (since_armed > cut_after_.load()) {
          // Disarms, so a connection that has not armed yet stays unarmed and cuts goes up by one.
          cut_after_ = 0;
          ++cuts_;
          // A stall stops reading from the server and waits for up, which ends when the client
          // closes its side, typically at its query time limit.
          if (stall_) {
            up.join();  // until the client closes
            break;
          }
          // Half of the crossing read goes out first, so the client holds a partial result when
          // the reset arrives.
          linger l{1, 0};  // reset, as a dropped link or a killed server looks
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::send(client, buf, static_cast<std::size_t>(n) / 2, MSG_NOSIGNAL);
          break;
        }
      }
      // A short send ends the pump like a closed socket.
      if (::send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    // The shutdowns above end up's recv, so this join returns; after a stall up is already joined
    // and is skipped.
    if (up.joinable()) up.join();
    ::close(client);
    ::close(server);
    done = true;
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  // These flags are atomic because the test thread writes them while pump threads read them.
  std::atomic<bool> stop_{false};
  std::atomic<bool> stall_{false};
  std::atomic<std::size_t> cut_after_{0};
  std::atomic<int> cuts_{0};
  std::thread accept_;
  std::vector<std::thread> pumps_;
};

// A password that would add keywords to a connection text if it were not quoted.
constexpr const char* kPassword = "pa;ss}w{ord=1;Database=x";

// Parent ids whose children the cases below expect. kBig lists 2,500 or 2,503 files, kDirs 2,500
// folders, kDocs the named entries for FindFileid, kBadMeta metadata that is not base64, and
// kEmpty nothing.
constexpr const char* kBig = "00000000-0000-0000-0000-00000000b001";
constexpr const char* kDirs = "00000000-0000-0000-0000-00000000b002";
constexpr const char* kDocs = "00000000-0000-0000-0000-00000000b003";
constexpr const char* kBadMeta = "00000000-0000-0000-0000-00000000b004";
constexpr const char* kEmpty = "00000000-0000-0000-0000-00000000b005";

enum class Backend { kMariaDb, kTdsSim };

// Both backends share one MariaDB server; tdssim answers from it. Each is reached through a
// relay on 127.0.0.1 (and one on 127.0.0.2, a name that their certificate does not carry).
class DatabaseAccess : public testing::TestWithParam<Backend> {
 protected:
  // A test bed that cannot start fails each test with its reason (a failure here would only
  // skip them).
  static void SetUpTestSuite() {
    try {
      StartBed();
    } catch (const std::exception& e) {
      bed_error_ = e.what();
    }
  }
  void SetUp() override {
    if (!bed_error_.empty()) GTEST_FAIL() << "test bed: " << bed_error_;
  }
  // The simulator starts from the running MariaDB, and the relays need both ports. If a later
  // start throws, the pointers already set stay for TearDownTestSuite.
  static void StartBed() {
    mariadbtest::Options o;
    o.password = kPassword;
    server_ = mariadbtest::Server::Start(o).release();
    sim_ = tdssimtest::Sim::Start(*server_).release();
    maria_relay_ = new Relay("127.0.0.1", server_->Port());
    maria_misnamed_ = new Relay("127.0.0.2", server_->Port());
    sim_relay_ = new Relay("127.0.0.1", sim_->Port());
    sim_misnamed_ = new Relay("127.0.0.2", sim_->Port());
  }
  static void TearDownTestSuite() {
    // Relays go first, while the servers they forward to are still up. A pointer left null by a
    // failed start deletes as a no-op.
    for (Relay* r : {maria_relay_, maria_misnamed_, sim_relay_, sim_misnamed_}) delete r;
    delete sim_;
    delete server_;
  }

  static bool Maria() { return GetParam() == Backend::kMariaDb; }
  static Relay* relay() { return Maria() ? maria_relay_ : sim_relay_; }
  static Relay* misnamed() { return Maria() ? maria_misnamed_ : sim_misnamed_; }

  static model::Config Config() {
    model::Config c;
    c.Database.Type = Maria() ? "mysql" : "mssql";
    c.Database.Host = "127.0.0.1:" + std::to_string(relay()->Port());
    c.Database.User = server_->User();
    c.Database.Password = kPassword;
    c.Database.Secure = "yes";
    c.Database.ClientCaPath = server_->CertsDir() + "/ca.pem";
    if (Maria()) {  // SQL Server logins carry no client certificate
      c.Database.ClientCertPath = server_->CertsDir() + "/client.pem";
      c.Database.ClientKeyPath = server_->CertsDir() + "/client.key";
    }
    // The first test expects exactly this 10 s back from QueryTimeout.
    c.Database.DBTimeout = 10;
    return c;
  }

  static inline std::string bed_error_;
  static mariadbtest::Server* server_;
  static tdssimtest::Sim* sim_;
  static Relay *maria_relay_, *maria_misnamed_, *sim_relay_, *sim_misnamed_;
};
mariadbtest::Server* DatabaseAccess::server_ = nullptr;
tdssimtest::Sim* DatabaseAccess::sim_ = nullptr;
Relay* DatabaseAccess::maria_relay_ = nullptr;
Relay* DatabaseAccess::maria_misnamed_ = nullptr;
Relay* DatabaseAccess::sim_relay_ = nullptr;
Relay* DatabaseAccess::sim_misnamed_ = nullptr;

TEST_P(DatabaseAccess, PagesLookupsAndTheRootNameFromOneTableOfCases) {
  db::sqlDb d;
  model::Config untimed = Config();
  untimed.Database.DBTimeout = 0;
  untimed.Database.Host = "127.0.0.1:1";  // refused at once; the limit is set before
  // A base::Error is true when set, so this expects Init to fail, yet the limit from DBTimeout 0
  // is already recorded.
  EXPECT_TRUE(d.Init(untimed));
  EXPECT_EQ(d.QueryTimeout(), std::chrono::seconds(1)) << "DBTimeout 0 means 1 s";
  // The same accessor is initialised again; Init starts over on success.
  ASSERT_FALSE(d.Init(Config()));
  EXPECT_EQ(d.QueryTimeout(), std::chrono::seconds(10));
  EXPECT_EQ(d.dbType(), Maria() ? db::MySQL : db::MSSQL);

  // Paging: 2,500 listed children give 1000, 1000, 500 and then no row. MySQL's listing
  // leaves out the three files listed in file_status_monitor; SQL Server's keeps them.
  const std::size_t big = Maria() ? 2500 : 2503;
  struct PageCase {
    const char* name;
    bool folders;
    const char* parent;
    std::int64_t offset;
    std::size_t rows;
    const char* first;
  } pages[] = {
      {"children page 1", false, kBig, 0, 1000, "10000000-0000-0000-0000-000000000001"},
      {"children page 2", false, kBig, 1000, 1000, nullptr},
      {"children page 3", false, kBig, 2000, big - 2000, nullptr},
      {"children past the end", false, kBig, 3000, 0, nullptr},
      {"folders page 1", true, kDirs, 0, 1000, "20000000-0000-0000-0000-000000000001"},
      {"folders page 3", true, kDirs, 2000, 500, nullptr},
      {"folders past the end", true, kDirs, 2500, 0, nullptr},
      {"empty folder", false, kEmpty, 0, 0, nullptr},
  };
  // Sums the files listed under kBig over all its pages: 1000 + 1000 + 500 = 2500, or 2503 on SQL
  // Server.
  std::size_t listed = 0;
  for (const PageCase& c : pages) {
    auto p = c.folders ? d.GetAllChildFoldersByParentId(c.parent, c.offset) : d.GetAllByParentId(c.parent, c.offset);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    // None of these folders hold NULL columns, so hasRows is true exactly when rows are listed.
    EXPECT_EQ(p->hasRows, c.rows > 0) << c.name;
    EXPECT_EQ(p->list.size(), c.rows) << c.name;
    // Only first pages name a first id; a nullptr skips the check.
    if (c.first && !p->list.empty()) {
      EXPECT_EQ(p->list[0].FileID, c.first) << c.name;
    }
    // Compares pointers, which works because the cases hold these same constants.
    if (!c.folders && c.parent == kBig) listed += p->list.size();
    // Every listed child is a file and every folder listing holds only folders.
    for (const auto& m : p->list) EXPECT_EQ(m.IsFile, c.folders ? 0 : 1) << c.name;
  }
  EXPECT_EQ(listed, big) << "the three files listed in file_status_monitor, by MySQL's listing only";
  // Page one is fetched again to check the decoded columns of its first row.
  auto first = d.GetAllByParentId(kBig, 0);
  ASSERT_TRUE(first && !first->list.empty());
  EXPECT_EQ(first->list[0].Name, "file0001.dat");
  EXPECT_EQ(first->list[0].Metadata.at(".cbvsig").size(), 132u);
  EXPECT_EQ(first->list[0].Metadata.at("velmark.metadata2"), "meta-1");

  // Lookups.
  struct Lookup {
    const char* name;
    // Each closure captures d by reference and runs against the initialised pool.
    std::function<base::Result<std::string>()> run;
    const char* want;  // nullptr: an error
  } lookups[] = {
      {"root of VOL1", [&] { return d.GetVolumeIdByName("VOL1"); }, "00000000-0000-0000-0000-00000000a001"},
      {"root with a NULL name", [&] { return d.GetVolumeIdByName("VOL2"); }, "00000000-0000-0000-0000-00000000a002"},
      {"two tiers with one volume name", [&] { return d.GetVolumeIdByName("SHARED"); }, nullptr},
      {"no such volume", [&] { return d.GetVolumeIdByName("NONE"); }, nullptr},
      {"agent by FDN", [&] { return d.GetAgentID("CN=fs2.OU=sys.O=org"); }, "agent-0002"},
      {"no such agent", [&] { return d.GetAgentID("CN=none"); }, ""},
      {"shared volume of agent 2", [&] { return d.GetVolumeIdByAgentID("agent-0002", "SHARED"); },
       "00000000-0000-0000-0000-00000000a004"},
      {"shared volume of agent 1", [&] { return d.GetVolumeIdByAgentID("agent-0001", "SHARED"); },
       "00000000-0000-0000-0000-00000000a003"},
      {"newest of two versions", [&] { return d.FindFileid(kDocs, 1, "report.txt"); }, "30000000-0000-0000-0000-000000000002"},
      {"folder named like a file", [&] { return d.FindFileid(kDocs, 0, "same"); }, "30000000-0000-0000-0000-000000000003"},
      {"file named like a folder", [&] { return d.FindFileid(kDocs, 1, "same"); }, "30000000-0000-0000-0000-000000000004"},
      {"quotes and a semicolon", [&] { return d.FindFileid(kDocs, 1, "naïve 'quoted'; name.txt"); },
       "30000000-0000-0000-0000-000000000005"},
      {"an injection is only a name", [&] { return d.FindFileid(kDocs, 1, "x' OR '1'='1"); }, ""},
  };
  // A nullptr want expects an error; an empty want expects success with an empty id, as GetAgentID
  // and FindFileid give when nothing matches.
  for (const Lookup& c : lookups) {
    auto got = c.run();
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.name << " gave " << (got ? *got : "");
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // A missing volume is an error carrying exactly this text, unlike a missing agent or file.
  EXPECT_EQ(d.GetVolumeIdByName("NONE").error().Text(), "sql: no rows in result set");

  // Metadata that is not base64 ends its page with an error.
  auto bad = d.GetAllByParentId(kBadMeta, 0);
  // Metadata that is not base64 fails the whole page instead of being counted in skipped.
  EXPECT_FALSE(bad);

  // The root with a NULL name gets its name; a second fix changes nothing and succeeds.
  ASSERT_FALSE(d.FixVolName("00000000-0000-0000-0000-00000000a002", "VOL2"));
  // The name is read straight from the server, not through the accessor.
  EXPECT_NE(server_->Sql("SELECT name FROM core_metadata_journal WHERE fileid='00000000-0000-0000-0000-00000000a002'")
                .find("VOL2"),
            std::string::npos);
  EXPECT_FALSE(d.FixVolName("00000000-0000-0000-0000-00000000a002", "VOL2"));
  // Both backends share one server, so the NULL name is restored for the next run of this test.
  server_->Sql("UPDATE core_metadata_journal SET name=NULL WHERE fileid='00000000-0000-0000-0000-00000000a002'");
  d.ShutDown();
}

// A row with a NULL column is left out of its page, which goes on; hasRows still counts it,
// so that paging goes on past a page that held only such rows.
TEST_P(DatabaseAccess, RowsWithANullColumnAreSkippedAndThePageGoesOn) {
  constexpr const char* kNulls = "00000000-0000-0000-0000-00000000b0f0";
  const std::string id = "40000000-0000-0000-0000-0000000000";
  // Five rows under one parent: 01 and 04 are complete files, 02 lacks metadata, 03 lacks a name,
  // and 05 is a folder without metadata.
  server_->Sql(base::Sprintf(
      "INSERT INTO core_metadata_journal (fileid, name, metadata, isfile, parentid, time, SOURCE) VALUES "
      "('%s01', 'one.dat', '{}', 1, '%s', 1, 1), ('%s02', 'no-metadata.dat', NULL, 1, '%s', 1, 1),"
      "('%s03', NULL, '{}', 1, '%s', 1, 1), ('%s04', 'four.dat', '{}', 1, '%s', 1, 1),"
      "('%s05', 'folder', NULL, 0, '%s', 1, 1);",
      id, kNulls, id, kNulls, id, kNulls, id, kNulls, id, kNulls));
  db::sqlDb d;
  ASSERT_FALSE(d.Init(Config()));
  struct Case {
    const char* name;
    bool folders;
    std::int64_t offset;
    bool hasRows;
    std::vector<std::string> listed;
    std::uint64_t skipped;
  } cases[] = {
      {"children", false, 0, true, {id + "01", id + "04"}, 3},
      {"children, a page of one skipped row", false, 4, true, {}, 1},
      {"children past the end", false, 5, false, {}, 0},
      {"folders", true, 0, true, {}, 1},
  };
  // The children listing from offset 0 sees all five rows and keeps 01 and 04 (3 skipped). Offset
  // 4 sees only 05 and skips it, yet hasRows stays true. Offset 5 sees none. The folder listing
  // sees only 05 and skips it.
  for (const Case& c : cases) {
    auto p = c.folders ? d.GetAllChildFoldersByParentId(kNulls, c.offset) : d.GetAllByParentId(kNulls, c.offset);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    EXPECT_EQ(p->hasRows, c.hasRows) << c.name;
    std::vector<std::string> listed;
    for (const auto& m : p->list) listed.push_back(m.FileID);
    EXPECT_EQ(listed, c.listed) << c.name;
    EXPECT_EQ(p->skipped, c.skipped) << c.name;
  }
  d.ShutDown();
  // Removed by parent, so the other backend's run can insert the same ids again.
  server_->Sql(base::Sprintf("DELETE FROM core_metadata_journal WHERE parentid = '%s';", kNulls));
}

TEST_P(DatabaseAccess, ADroppedConnectionMidPageIsAnErrorAndTheNextQueryRecovers) {
  db::sqlDb d;
  ASSERT_FALSE(d.Init(Config()));
  // The relay is shared across tests, so only the change in its count is checked.
  const int cuts = relay()->Cuts();
  relay()->ArmCut(64 * 1024);  // a page of 1000 files is about 300 KB
  auto p = d.GetAllByParentId(kBig, 0);
  // Exactly one connection was cut, during the first page.
  EXPECT_EQ(relay()->Cuts(), cuts + 1);
  EXPECT_FALSE(p) << "a cut page must not read as the end of the data";
  // This can succeed only on a working session, after the failure above.
  auto again = d.GetAllByParentId(kBig, 0);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->list.size(), 1000u) << "the broken session is not reused";
}

TEST_P(DatabaseAccess, AQueryTimeOutMidPageIsAnError) {
  model::Config config = Config();
  // One second, so the stalled read below ends quickly.
  config.Database.DBTimeout = 1;
  db::sqlDb d;
  ASSERT_FALSE(d.Init(config));
  // After 64 KiB the relay forwards nothing more and waits for the client to close.
  relay()->ArmCut(64 * 1024, /*stall=*/true);
  // Returns once the query time limit expires.
  auto p = d.GetAllByParentId(kBig, 0);
  EXPECT_FALSE(p) << "a stalled page must not read as the end of the data";
  // (Recovery after a broken session is tested above, with a time limit that a loaded
  // machine cannot miss.)
}

TEST_P(DatabaseAccess, SeveralThreadsShareThePool) {
  db::sqlDb d;
  ASSERT_FALSE(d.Init(Config()));
  std::atomic<int> pages{0}, failures{0};
  const bool maria = Maria();
  std::vector<std::thread> threads;
  // t % 3 sets the first offset: 0, 1000 or 2000 give 3, 2 or 1 pages. Four threads of each give 4
  // × (3 + 2 + 1) = 24 pages. Odd t list kBig's files, even t kDirs' folders.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (std::int64_t off = (t % 3) * 1000; off < 3000; off += 1000) {
        auto p = t % 2 ? d.GetAllByParentId(kBig, off) : d.GetAllChildFoldersByParentId(kDirs, off);
        // Only the file listing on SQL Server ends with 503 rows, since it keeps the three files
        // MySQL leaves out.
        const std::size_t last = t % 2 && !maria ? 503 : 500;
        // A failed query and a wrong page size both count as failures; the page counts either way.
        if (!p || p->list.size() != (off == 2000 ? last : 1000u)) ++failures;
        ++pages;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(pages, 24);
  d.ShutDown();
}

TEST_P(DatabaseAccess, InitRefusesWhatCannotBeTrusted) {
  struct Case {
    const char* name;
    std::function<void(model::Config&)> change;
    bool maria_only = false;
  } cases[] = {
      {"a CA that did not sign the server", [](model::Config& c) { c.Database.ClientCaPath = server_->CertsDir() + "/otherca.pem"; }},
      {"a name the certificate does not carry",
       [](model::Config& c) { c.Database.Host = "127.0.0.2:" + std::to_string(misnamed()->Port()); }},
      {"a CA file without a certificate", [](model::Config& c) { c.Database.ClientCaPath = server_->CertsDir() + "/client.key"; }},
      {"a missing CA file", [](model::Config& c) { c.Database.ClientCaPath = "/nonexistent/ca.pem"; }},
      {"a key that is not the certificate's", [](model::Config& c) { c.Database.ClientKeyPath = server_->CertsDir() + "/server.key"; },
       true},
      {"a wrong password", [](model::Config& c) { c.Database.Password = "pa;ss}w{ord=1"; }},
      {"a port that is not a number", [](model::Config& c) { c.Database.Host = "127.0.0.1:x"; }},
  };
  for (const Case& c : cases) {
    // The client key case runs only on MariaDB, since SQL Server logins carry no client
    // certificate.
    if (c.maria_only && !Maria()) continue;
    model::Config config = Config();
    c.change(config);
    db::sqlDb d;
    base::Error err = d.Init(config);
    // Each change alone must make Init fail.
    EXPECT_TRUE(err) << c.name;
    if (err) {
      // Whatever the failure, the error text must not carry the configured password.
      EXPECT_EQ(err.Text().find(kPassword), std::string::npos) << c.name << ": " << err.Text();
    }
  }
}

// The names given here appear in the test names, one set per backend.
INSTANTIATE_TEST_SUITE_P(Backends, DatabaseAccess, testing::Values(Backend::kMariaDb, Backend::kTdsSim),
                         [](const testing::TestParamInfo<Backend>& i) {
                           return std::string(i.param == Backend::kMariaDb ? "MariaDb" : "TdsSimOdbc");
                         });

// Builds the driver texts without any server.
TEST(SqlServerTexts, NeitherThePasswordNorLineBreaksReachTheDriverFiles) {
  db::internal::OdbcSettings s;
  s.host = "db1";
  s.port = 3306;
  s.user = "sa";
  s.password = "p;w}d{";
  s.database = "KIVCore";
  s.secure = true;
  s.ca_path = "/certs/ca.pem";
  // The data source section names only the driver, the server section and the database: no host,
  // user or password.
  EXPECT_EQ(*db::internal::OdbcDataSource(s), "[kivutil]\nDriver = FreeTDS\nServername = kivutil\nDatabase = KIVCore\n");
  auto conf = db::internal::FreeTdsSection(s);
  ASSERT_TRUE(conf);
  EXPECT_NE(conf->find("\thost = db1\n\tport = 3306\n"), std::string::npos);
  EXPECT_NE(conf->find("\tencryption = require\n\tca file = /certs/ca.pem\n\tcheck certificate hostname = yes\n"),
            std::string::npos);
  EXPECT_EQ(conf->find("p;w"), std::string::npos) << "the password is never written to a file";
  // A host with a line break and a tab would add its own setting to the section, so FreeTdsSection
  // refuses it.
  s.host = "db1\n\tencryption = off";
  EXPECT_FALSE(db::internal::FreeTdsSection(s));
  // The match is case-sensitive: only lower-case "mysql" selects MySQL, and any other spelling
  // selects SQL Server.
  EXPECT_EQ(db::DatastoreTypeOf("mysql"), db::MySQL);
  EXPECT_EQ(db::DatastoreTypeOf("MySQL"), db::MSSQL);
}

}  // namespace
