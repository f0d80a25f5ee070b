// store/sqldb.h: the utility's access to the server's metadata database (KIVCore).
//
// One accessor per action's run (walk/run.h). Init opens a small pool of sessions to MySQL /
// MariaDB (Database.Type "mysql") or Microsoft SQL Server (any other type) and prepares the
// three paging statements; every query binds its arguments as parameters of a server-side
// prepared statement. Timed queries are limited to QueryTimeout (DBTimeout seconds, or 1 s).
// Safe to use from several threads.
//
//   db::sqlDb d;
//   if (base::Error err = d.Init(config)) ...;       // password already decrypted
//   for (std::int64_t off = 0;; off += 1000) {
//     base::Result<db::Page> page = d.GetAllByParentId(folder, off);
//     if (!page) ...; if (!page->hasRows) break;
//   }
//   d.ShutDown();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "clients/jex/kivutil/config/config.h"
#include "clients/jex/kivutil/store/conn.h"

namespace db {

enum DatastoreType { MySQL = 0, MSSQL = 1 };

// "mysql" exactly is MySQL; anything else is Microsoft SQL Server.
DatastoreType DatastoreTypeOf(const std::string& type);

// One page of a child listing: at most 1000 rows in fileid order. A row with a NULL column
// (fileid, name or metadata) is logged and left out of `list`; the page goes on, and
// `skipped` counts it. hasRows says whether the server sent any row, skipped ones included,
// so that paging by offset goes on past a page of skipped rows.
struct Page {
  bool hasRows = false;
  std::vector<model::MetadataInfo> list;
  std::uint64_t skipped = 0;
};

// The statement texts of each product.
struct Statements {
  const char* childFiles;
  const char* childFolders;
  const char* children;
  const char* volumeIdByName;
  const char* volumeIdByAgentId;
  const char* agentId;
  const char* findFileid;
  const char* fixVolName;
};
const Statements& StatementsFor(DatastoreType type);

class sqlDb {
 public:
  sqlDb() = default;
  ~sqlDb();
  sqlDb(const sqlDb&) = delete;
  sqlDb& operator=(const sqlDb&) = delete;

  // Opens the pool from config.Database and prepares the paging statements (which needs a
  // working session: an unreachable server, a refused certificate or login fails here).
  // Logs "Setting the db timeout to <d>". Calling it again starts over.
  base::Error Init(const model::Config& config);
  // Closes every session.
  void ShutDown();

  DatastoreType dbType() const { return dbType_; }
  std::chrono::seconds QueryTimeout() const { return queryTimeout_; }

  base::Result<std::string> GetVolumeIdByName(const std::string& volumeName);
  // The agent's id; empty (and no error) when no agent has that FDN.
  base::Result<std::string> GetAgentID(const std::string& fdn);
  base::Result<std::string> GetVolumeIdByAgentID(const std::string& agentId, const std::string& volumeName);
  base::Result<Page> GetAllByParentId(const std::string& parentId, std::int64_t offset);
  base::Result<Page> GetAllChildFoldersByParentId(const std::string& parentId, std::int64_t offset);
  // The newest entry's id; empty (and no error) when there is none.
  base::Result<std::string> FindFileid(const std::string& parentId, int isFile, const std::string& name);
  // Names the volume's root entry `name` unless it already has that name.
  base::Error FixVolName(const std::string& fileId, const std::string& name);

 private:
  struct Session {
    std::unique_ptr<internal::Conn> conn;
    std::chrono::steady_clock::time_point opened;
    std::map<std::string, std::unique_ptr<internal::Statement>, std::less<>> statements;
  };

  base::Result<std::unique_ptr<Session>> Open();
  base::Result<std::unique_ptr<Session>> Acquire();
  void Release(std::unique_ptr<Session> session);
  // Runs `sql` (prepared once per session) with `params`; rows go to on_row.
  base::Result<std::uint64_t> Run(const char* sql, std::vector<internal::Param> params, const internal::RowFn& on_row);
  base::Result<Page> ReadPage(const char* sql, const std::string& parentId, std::int64_t offset, bool withIsFile);
  base::Result<std::string> RootId(const char* sql, std::vector<internal::Param> params);

  DatastoreType dbType_ = MySQL;
  std::chrono::seconds queryTimeout_{1};
  std::function<base::Result<std::unique_ptr<internal::Conn>>()> connect_;
  std::string confDir_;  // the driver configuration of a SQL Server pool

  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Session>> idle_;
  int open_ = 0;
};

}  // namespace db
