// util/db/file_db.h: the verify report store.
//
// The process-wide map from folder id to directory path that a verify run fills and that
// --recover-files reads back, and its file form, the MetadataLogFile: the gob stream of
// one map[string]string, readable by Go programs and written as Go writes it.
//
//   db::FileDB().Add(folder_id, path);
//   if (db::FileDB().HasValues()) err = db::FileDB().Save(report_path);
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/error.h"

namespace db {

class FileDb {
 public:
  // Records path for folderId unless the id is present (the first path stays).
  void Add(const std::string& folderId, const std::string& path);
  bool Contains(const std::string& folderId) const;
  bool HasValues() const;
  // Empties the store.
  void Reset();
  // Writes the store to path as a MetadataLogFile (mode 0644 less the umask), replacing a
  // file of that name whole: the old file stays until the new one is complete. Call only
  // while no other thread changes the store.
  base::Error Save(const std::string& path) const;
  // Adds the entries of the MetadataLogFile at path (an entry of the file replaces one with
  // the same id). On a decoding error the entries decoded before it stay. Call only while
  // no other thread uses the store.
  base::Error Load(const std::string& path);

  // A copy of the entries.
  std::map<std::string, std::string> Entries() const;

 private:
  mutable std::mutex mux;
  std::map<std::string, std::string> directoryMap;
};

// The process-wide store, created on first use.
FileDb& FileDB();

}  // namespace db
