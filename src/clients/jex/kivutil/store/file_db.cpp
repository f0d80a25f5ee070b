/*
 * Holds the process-wide report store, allocated once and never destroyed.
 */
#include "clients/jex/kivutil/store/file_db.h"

namespace db {

FileDb& FileDB() {
  static FileDb* store = new FileDb;
  return *store;
}

}  // namespace db
