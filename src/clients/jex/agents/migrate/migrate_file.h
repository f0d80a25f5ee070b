// agents/migrate/migrate_file.h: the migration of one file from its checks to its stub
// (ProcessUploadWorkRequest) and the pre-migration checks.
//
// A file is claimed in FilesInUse first, then its share-mode entry is taken; both are held
// for the whole migration and given back whatever the outcome (a refused claim gives back
// nothing). The file must not change between its data step and its stub: a file whose
// size, modification time or change time moved is not stubbed and keeps its primary. A
// primary that stays after its data step gets back the read-only bits that writing its
// signature cleared.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "clients/jex/agents/migrate/chunkinfo.h"

namespace agents {

// Why CheckFileRequest refused a file.
enum class CheckRefusal {
  kNotEligible,  // not a regular, non-empty, singly linked file of the volume
  kStubExists,   // something stands at its stub path
  kNoSpace,      // the secondary lacks space (the only refusal that leaves the run unsettled)
};

// The error payload of a refusal; `stub_path` is known for kStubExists and kNoSpace.
struct CheckRefused final : base::ErrorPayload {
  CheckRefusal refusal;
  std::string stub_path;
  std::string text;
  CheckRefused(CheckRefusal r, std::string stub, std::string t)
      : refusal(r), stub_path(std::move(stub)), text(std::move(t)) {}
  std::string Text() const override { return text; }
};

// What a file worker does with one file of a migration run of the agent `env`; true when its
// data left the primary.
bool ProcessUploadWorkRequest(AgentEnv& env, int worker_id, FileRequest& item);

// The checks before a file migrates: a regular, non-empty file with one link, nothing at its
// stub path, more than 16384 bytes free on the secondary (else the run, when given, is marked
// failed "insufficient memory in secondary volume"). The stub path, or an error with a
// CheckRefused payload. Refusals are not logged here.

// With `run` and the `clock` of its agent, a run's files share a reading of the secondary's free
// space while it shows ample space (at most a second old, charged a stub's allowance per file);
// else each file asks.
base::Result<std::string> CheckFileRequest(const std::string& path, const std::string& primary_root, const std::string& secondary_root,
                             const struct stat& st, StatusData* status, const RunKey* run = nullptr,
                             base::Clock* clock = nullptr);

}  // namespace agents
