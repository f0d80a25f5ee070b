// store/file_db.h: the verify report of the running action (volfmt/report.h).
//
//   db::FileDB().Add(folder_id, path);
#pragma once

#include "clients/jex/volfmt/report.h"

namespace db {

using FileDb = volfmt::ReportStore;

// The process-wide report of the running action, created on first use.
FileDb& FileDB();

}  // namespace db
