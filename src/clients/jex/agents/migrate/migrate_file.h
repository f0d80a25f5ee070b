// agents/migrate/migrate_file.h: the migration of one file from its checks to its stub
// (ProcessUploadWorkRequest, declared in road.h) and the pre-migration checks.
//
// A file is claimed in FilesInUse first, then its share-mode entry is taken; both are held
// for the whole migration and given back whatever the outcome (a refused claim gives back
// nothing). The file must not change between its data step and its stub: a file whose
// size, modification time or change time moved is not stubbed and keeps its primary.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/migrate/chunkinfo.h"

namespace agents {

struct CheckResult {
  std::string stub_path;
  base::Error err;
  bool settled = true;  // false only when the secondary lacks space
};

// The checks before a file migrates: a regular, non-empty file with one link, nothing at its
// stub path, more than 16384 bytes free on the secondary (else the run, when given, is marked
// failed "insufficient memory in secondary volume"). Refusals are not logged here.
CheckResult CheckFileRequest(const std::string& path, const std::string& primary_root, const std::string& secondary_root,
                             const struct stat& st, StatusData* status);

}  // namespace agents
