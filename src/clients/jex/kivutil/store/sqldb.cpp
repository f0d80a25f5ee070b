/*
 * Runs the journal queries on MySQL or SQL Server through a pool of sessions. Init picks the
 * dialect and builds a connect function; for SQL Server it also writes the driver's configuration
 * to a private folder. It then opens one session to prove the settings and caches the three paging
 * statements on it. Every query goes through Run: Acquire reuses a young idle session or Open
 * makes one while fewer than 150 are open, the session prepares each statement text once and keeps
 * it, and Release returns the session to the idle list or closes it. The public readers turn rows
 * into journal entries, root ids and agent ids.
 */
#include "clients/jex/kivutil/store/sqldb.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/gofmt.h"
#include "clients/jex/kivutil/config/base64.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/kivutil/store/mariadb_conn.h"
#include "clients/jex/kivutil/store/odbc_conn.h"
#include "shared/httpclient/tls_objects.h"

namespace db {
namespace {

// At most 150 sessions exist at once, counted in open_ whether idle or in use; Open blocks beyond
// that.
constexpr int kMaxOpen = 150;
// Sessions kept idle for reuse; a session released when ten are already idle is closed.
constexpr std::size_t kMaxIdle = 10;
// A session older than five minutes is closed instead of reused.
constexpr std::chrono::seconds kLifetime{300};
constexpr unsigned kConnectTimeoutS = 30;

// Fields in the order childFiles, childFolders, children, volumeIdByName, volumeIdByAgentId,
// agentId, findFileid, fixVolName. Pages hold 1000 rows ordered by fileid, so offsets 0, 1000,
// 2000 read an unchanged folder without gaps or repeats.
const Statements kMySql = {
    "SELECT fileid, name, metadata FROM core_metadata_journal WHERE isfile = 1 AND parentid = ? AND fileid NOT IN "
    "(select fileid from file_status_monitor) ORDER by fileid ASC LIMIT 1000 OFFSET ?",
    "SELECT fileid, name, metadata FROM core_metadata_journal WHERE isfile = 0 AND parentid = ? ORDER by fileid ASC "
    "LIMIT 1000 OFFSET ?",
    "SELECT fileid, name, metadata,isfile FROM core_metadata_journal WHERE parentid = ? AND fileid NOT IN (select "
    "fileid from file_status_monitor) ORDER by fileid ASC LIMIT 1000 OFFSET ?",
    "SELECT fileid FROM core_metadata_journal WHERE isfile = 0 AND parentid = 'root' AND SOURCE = (SELECT id FROM "
    "policy_tiers WHERE primaryvolume=?)",
    "SELECT fileid FROM core_metadata_journal WHERE isfile = 0 AND parentid = 'root' AND SOURCE = (SELECT id FROM "
    "policy_tiers WHERE agentid=? and primaryvolume=?)",
    "SELECT id from policy_agents where fdn=?",
    "SELECT fileid from core_metadata_journal where parentid= ? and isfile=? and name=? ORDER BY time DESC LIMIT 1",
    // A root entry whose name is NULL is named too (NULL != ? is never true).
    "UPDATE core_metadata_journal set name=? where fileid =? and (name IS NULL OR name != ?)",
};

// kMySql must stay defined above this, since four statements are shared from it; only the paging
// syntax, the file_status_monitor filter of the full listing and the TOP 1 lookup differ.
const Statements kMsSql = {
    "SELECT fileid, name, metadata FROM core_metadata_journal WHERE isfile = 1 AND parentid = ? AND fileid NOT IN "
    "(select fileid from file_status_monitor) ORDER by fileid ASC OFFSET ? ROWS FETCH NEXT 1000 ROWS ONLY",
    "SELECT fileid, name, metadata FROM core_metadata_journal WHERE isfile = 0 AND parentid = ? ORDER by fileid ASC "
    "OFFSET ? ROWS FETCH NEXT 1000 ROWS ONLY",
    // Unlike MySQL's, this listing keeps the entries listed in file_status_monitor.
    "SELECT fileid, name, metadata,isfile FROM core_metadata_journal WHERE parentid = ? ORDER by fileid ASC OFFSET ? "
    "ROWS FETCH NEXT 1000 ROWS ONLY",
    kMySql.volumeIdByName,
    kMySql.volumeIdByAgentId,
    kMySql.agentId,
    "SELECT TOP 1 fileid from core_metadata_journal where parentid= ? and isfile=? and name=? ORDER BY time DESC",
    kMySql.fixVolName,
};

// Returns the whole file, or an empty string with err set from the failed open.
std::string ReadFile(const std::string& path, base::Error& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = base::Error::FromErrno(errno, "open", path);
    return {};
  }
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What Init checks before a secure MySQL session: a CA file with at least one certificate
// and a client certificate that matches its key.
base::Error CheckTlsFiles(const model::DatabaseSettings& d) {
  base::Error err;
  const std::string ca = ReadFile(d.ClientCaPath, err);
  if (err) return err;
  // A CA file that reads but holds no certificate is refused here rather than at connect time.
  if (httpclient::internal::CertificatesIn(ca).empty())
    return base::Error::New(base::Sprintf("no certificate found in %s", d.ClientCaPath));
  const std::string cert = ReadFile(d.ClientCertPath, err);
  if (err) return err;
  const std::string key = ReadFile(d.ClientKeyPath, err);
  if (err) return err;
  // Fails when the certificate and key do not make a pair, and that error is returned as it is.
  if (auto pair = httpclient::internal::LoadKeyPair(cert, key); !pair) return pair.error();
  return {};
}

// "host:port" split at the first colon; the port is the product's default when absent.
base::Error SplitHost(const std::string& host, unsigned default_port, std::string& name, unsigned& port) {
  // Examples: "db1" gives db1 and the default port, and "db1:3307" gives port 3307; "db1:",
  // "db1:0", "db1:70000" and "db1:33x" are refused.
  const auto colon = host.find(':');
  name = host.substr(0, colon);
  port = default_port;
  if (colon == std::string::npos) return {};
  const std::string p = host.substr(colon + 1);
  char* end = nullptr;
  const unsigned long v = std::strtoul(p.c_str(), &end, 10);
  if (p.empty() || *end != '\0' || v == 0 || v > 65535) return base::Error::New(base::Sprintf("invalid port in database host %q", host));
  port = static_cast<unsigned>(v);
  return {};
}

// A NULL column is an error naming the column; a present value, even an empty one, is copied.
base::Error ScanText(const std::optional<std::string>& v, std::string_view column, std::string& out) {
  if (!v) return base::Error::New(base::Sprintf("sql: Scan error on column %q: converting NULL to string is unsupported", column));
  out = *v;
  return {};
}

// The metadata column: a JSON object of attribute names to standard base64.
base::Error DecodeMetadata(const std::string& text, std::map<std::string, std::string>& out) {
  // Parsing without exceptions, so malformed text comes back discarded and is reported as invalid.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Error::New("invalid metadata JSON");
  // The text null means no attributes, and out is left untouched.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return base::Error::New("metadata is not a JSON object");
  for (const auto& [name, value] : doc.items()) {
    // A null attribute becomes an empty value rather than an error.
    if (value.is_null()) {
      out[name].clear();
      continue;
    }
    if (!value.is_string()) return base::Error::New(base::Sprintf("metadata %q is not a base64 text", name));
    // Each value is decoded with the standard alphabet; one bad value fails the whole row.
    auto bytes = util::Base64Decode(value.get<std::string>(), util::Base64Alphabet::kStd);
    if (!bytes) return bytes.error();
    out[name] = std::move(*bytes);
  }
  return {};
}

}  // namespace

// Any type other than "mysql", an empty one included, selects SQL Server.
DatastoreType DatastoreTypeOf(const std::string& type) { return type == "mysql" ? MySQL : MSSQL; }

const Statements& StatementsFor(DatastoreType type) { return type == MySQL ? kMySql : kMsSql; }

// Closes the idle sessions and removes the configuration folder; sessions still checked out are
// not waited for.
sqlDb::~sqlDb() { ShutDown(); }

base::Error sqlDb::Init(const model::Config& config) {
  // A second Init first drops the previous idle sessions and configuration folder.
  ShutDown();
  const model::DatabaseSettings& d = config.Database;
  dbType_ = DatastoreTypeOf(d.Type);
  const bool secure = d.Secure == "yes";
  // A time-out of zero or less becomes one second. MySQL applies it to each read and write, SQL
  // Server to each query.
  queryTimeout_ = std::chrono::seconds(d.DBTimeout > 0 ? d.DBTimeout : 1);
  const unsigned timeout_s = static_cast<unsigned>(queryTimeout_.count());

  if (dbType_ == MySQL) {
    internal::MariaSettings s;
    if (base::Error err = SplitHost(d.Host, 3306, s.host, s.port)) return err;
    s.user = d.User;
    s.password = d.Password;
    // The database name is fixed, whatever the configuration holds.
    s.database = "KIVCore";
    s.secure = secure;
    s.ca_path = d.ClientCaPath;
    s.cert_path = d.ClientCertPath;
    s.key_path = d.ClientKeyPath;
    s.connect_timeout_s = kConnectTimeoutS;
    s.io_timeout_s = timeout_s;
    // The TLS files are checked before any connect, so a missing or mismatched file gives a file
    // error instead of a handshake error.
    if (secure)
      if (base::Error err = CheckTlsFiles(d)) return err;
    // The settings are copied into the function, so each later Open connects with the same values.
    connect_ = [s] { return internal::OpenMariaDb(s); };
  } else {
    internal::OdbcSettings s;
    if (base::Error err = SplitHost(d.Host, 1433, s.host, s.port)) return err;
    s.user = d.User;
    s.password = d.Password;
    s.database = "KIVCore";
    s.secure = secure;
    s.ca_path = d.ClientCaPath;
    s.connect_timeout_s = kConnectTimeoutS;
    s.query_timeout_s = timeout_s;
    auto section = internal::FreeTdsSection(s);
    if (!section) return section.error();
    auto source = internal::OdbcDataSource(s);
    if (!source) return source.error();
    // The driver's configuration lives in a private folder for the life of the pool.
    std::string dir = (std::filesystem::temp_directory_path() / "kivutil-tds-XXXXXX").string();
    // mkdtemp replaces the X's with a unique name and creates the folder accessible only by its
    // owner.
    if (::mkdtemp(dir.data()) == nullptr) return base::Error::FromErrno(errno, "mkdtemp", dir);
    // Recorded at once, so ShutDown removes the folder even when writing a file below it fails.
    confDir_ = dir;
    for (const auto& [name, text] : {std::pair{"/freetds.conf", *section}, std::pair{"/odbc.ini", *source}}) {
      const std::string path = dir + name;
      // O_EXCL refuses an existing file, and mode 0600 keeps the written files private to the
      // owner.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return base::Error::FromErrno(errno, "open", path);
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      if (!ok) return base::Error::New("write " + path + ": short write");
    }
    connect_ = [s, dir] { return internal::OpenOdbc(s, dir); };
  }
  util::Logf("Setting the db timeout to %v", queryTimeout_);

  // One session is opened now, so a bad address or password fails Init rather than the first
  // query.
  auto session = Open();
  if (!session) return session.error();
  const Statements& st = StatementsFor(dbType_);
  // The three paging statements are prepared up front; the session then goes to the idle list with
  // them cached.
  for (const char* sql : {st.childFiles, st.childFolders, st.children}) {
    auto stmt = (*session)->conn->Prepare(sql);
    if (!stmt) {
      std::lock_guard lock(mu_);
      // The failed session leaves the count here; it is closed when `session` goes out of scope.
      --open_;
      return stmt.error();
    }
    (*session)->statements.emplace(sql, std::move(*stmt));
  }
  Release(std::move(*session));
  return {};
}

void sqlDb::ShutDown() {
  std::vector<std::unique_ptr<Session>> idle;
  {
    // Idle sessions are moved out and uncounted under the lock, then closed after it; sessions in
    // use keep their slots.
    std::unique_lock lock(mu_);
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  idle.clear();
  // Errors from remove_all are ignored, and the folder name is cleared either way.
  if (!confDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(confDir_, ec);
    confDir_.clear();
  }
}

base::Result<std::unique_ptr<sqlDb::Session>> sqlDb::Open() {
  {
    std::unique_lock lock(mu_);
    // The slot is reserved before connecting, so parallel Opens cannot push the count past 150.
    freed_.wait(lock, [&] { return open_ < kMaxOpen; });
    ++open_;
  }
  // Before Init has set a connect function, the failure is immediate.
  auto conn = connect_ ? connect_() : base::Result<std::unique_ptr<internal::Conn>>(base::Fail("sql: database is closed"));
  if (!conn) {
    std::lock_guard lock(mu_);
    // A failed connect gives its slot back and wakes one waiting Open.
    --open_;
    freed_.notify_one();
    return base::Fail(conn.error());
  }
  auto session = std::make_unique<Session>();
  session->conn = std::move(*conn);
  session->opened = std::chrono::steady_clock::now();
  return session;
}

base::Result<std::unique_ptr<sqlDb::Session>> sqlDb::Acquire() {
  std::vector<std::unique_ptr<Session>> expired;
  std::unique_ptr<Session> reused;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Idle sessions are taken from the back, newest first. Expired ones met on the way are set
    // aside for closing, and the search stops at the first young one.
    while (!idle_.empty()) {
      std::unique_ptr<Session> s = std::move(idle_.back());
      idle_.pop_back();
      if (now - s->opened < kLifetime) reused = std::move(s);
      else expired.push_back(std::move(s));
      if (reused) break;
    }
    open_ -= static_cast<int>(expired.size());
    // Several slots may have been freed at once, so every waiter is woken.
    if (!expired.empty()) freed_.notify_all();
  }
  expired.clear();  // closed outside the lock
  if (reused) return reused;
  // With no reusable session a new one is opened, which may wait for a slot.
  return Open();
}

void sqlDb::Release(std::unique_ptr<Session> session) {
  std::unique_lock lock(mu_);
  // A session is kept only if it is unbroken, fewer than ten are idle and it is under five minutes
  // old; otherwise it is closed and its slot freed.
  const bool keep = !session->conn->Broken() && idle_.size() < kMaxIdle &&
                    std::chrono::steady_clock::now() - session->opened < kLifetime;
  if (keep) {
    idle_.push_back(std::move(session));
  } else {
    --open_;
    lock.unlock();
    session.reset();  // closed outside the lock
  }
  // Wakes one Open waiting for a slot; a kept session frees none, so that waiter rechecks the
  // count and may wait again.
  freed_.notify_one();
}

// Statements are cached per session by their text, so each session prepares a given statement at
// most once. A failed prepare or run still returns the session, and Release drops it if it became
// broken. params stay alive for the call, as statements bind them by address.
base::Result<std::uint64_t> sqlDb::Run(const char* sql, std::vector<internal::Param> params,
                                      const internal::RowFn& on_row) {
  auto session = Acquire();
  if (!session) return base::Fail(session.error());
  Session& s = **session;
  auto it = s.statements.find(std::string_view(sql));
  if (it == s.statements.end()) {
    auto stmt = s.conn->Prepare(sql);
    if (!stmt) {
      Release(std::move(*session));
      return base::Fail(stmt.error());
    }
    it = s.statements.emplace(sql, std::move(*stmt)).first;
  }
  auto result = it->second->Run(params, on_row);
  Release(std::move(*session));
  return result;
}

// rows counts every row, skipped ones too, so hasRows tells the caller whether this offset still
// had entries. Example: 1000 rows, three with a NULL name, give 997 entries, skipped 3 and hasRows
// true; a later empty page gives hasRows false.
base::Result<Page> sqlDb::ReadPage(const char* sql, const std::string& parentId, std::int64_t offset, bool withIsFile) {
  Page page;
  std::uint64_t rows = 0;
  auto result = Run(sql, {parentId, offset}, [&](const internal::Row& row) -> base::Error {
    ++rows;
    model::MetadataInfo info;
    std::string metadata;
    // A row with a NULL column cannot be compared with anything: it is left out, and the
    // rest of the folder is still read.
    base::Error null = ScanText(row.at(0), "fileid", info.FileID);
    if (!null) null = ScanText(row.at(1), "name", info.Name);
    if (!null) null = ScanText(row.at(2), "metadata", metadata);
    if (null) {
      util::Logf("Skipped journal entry %q (%s) of folder %s: %v", info.Name, info.FileID, parentId, null);
      ++page.skipped;
      return {};
    }
    // A NULL isfile or undecodable metadata, unlike a NULL key column, fails the whole page.
    if (withIsFile) {
      std::string isfile;
      if (base::Error err = ScanText(row.at(3), "isfile", isfile)) return err;
      // Only the text "1" counts as a file; any other value counts as a folder.
      info.IsFile = isfile == "1" ? 1 : 0;
    }
    if (base::Error err = DecodeMetadata(metadata, info.Metadata)) return err;
    page.list.push_back(std::move(info));
    return {};
  });
  if (!result) return base::Fail(result.error());
  page.hasRows = rows > 0;
  return page;
}

base::Result<Page> sqlDb::GetAllByParentId(const std::string& parentId, std::int64_t offset) {
  return ReadPage(StatementsFor(dbType_).children, parentId, offset, true);
}

base::Result<Page> sqlDb::GetAllChildFoldersByParentId(const std::string& parentId, std::int64_t offset) {
  return ReadPage(StatementsFor(dbType_).childFolders, parentId, offset, false);
}

// Only the first row counts. No row at all, or a NULL id in that row, each gives its own error.
base::Result<std::string> sqlDb::RootId(const char* sql, std::vector<internal::Param> params) {
  std::optional<std::string> id;
  bool first = true;
  auto result = Run(sql, std::move(params), [&](const internal::Row& row) -> base::Error {
    if (first) id = row.at(0);
    first = false;
    return {};
  });
  if (!result) return base::Fail(result.error());
  if (first) return base::Fail("sql: no rows in result set");
  if (!id) return base::Fail("sql: Scan error on column \"fileid\": converting NULL to string is unsupported");
  return *id;
}

base::Result<std::string> sqlDb::GetVolumeIdByName(const std::string& volumeName) {
  return RootId(StatementsFor(dbType_).volumeIdByName, {volumeName});
}

base::Result<std::string> sqlDb::GetVolumeIdByAgentID(const std::string& agentId, const std::string& volumeName) {
  return RootId(StatementsFor(dbType_).volumeIdByAgentId, {agentId, volumeName});
}

base::Result<std::string> sqlDb::GetAgentID(const std::string& fdn) {
  // With no row, or only NULL ids, the result is an empty string and no error.
  std::string id;
  auto result = Run(StatementsFor(dbType_).agentId, {fdn}, [&](const internal::Row& row) -> base::Error {
    if (row.at(0)) id = *row.at(0);  // the last row's id
    return {};
  });
  if (!result) return base::Fail(result.error());
  return id;
}

// The statement returns only the newest matching row by time, so there is at most one id, and none
// found gives an empty string; isFile travels as a 64-bit integer.
base::Result<std::string> sqlDb::FindFileid(const std::string& parentId, int isFile, const std::string& name) {
  std::string id;
  auto result = Run(StatementsFor(dbType_).findFileid, {parentId, std::int64_t{isFile}, name},
                    [&](const internal::Row& row) -> base::Error {
                      if (row.at(0)) id = *row.at(0);  // a row that cannot be scanned is skipped
                      return {};
                    });
  if (!result) return base::Fail(result.error());
  return id;
}

base::Error sqlDb::FixVolName(const std::string& fileId, const std::string& name) {
  // The name is bound twice, as the new value and in the comparison, so a root already holding
  // that name is not written; changing no row is not an error.
  auto result = Run(StatementsFor(dbType_).fixVolName, {name, fileId, name}, nullptr);
  if (!result) {
    util::Logln("Error while fixing volume name in db", result.error());
    return result.error();
  }
  return {};
}

}  // namespace db
