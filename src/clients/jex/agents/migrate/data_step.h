// agents/migrate/data_step.h: the data step of a migrating file (SendFileData): its chunks uploaded
// in parallel by the chunk workers, then its commit, its .cbvsig signature and its metadata
// entry; on any failure what the server already holds for the file is removed again.
//
// The file is opened once and its attributes are read once, on the descriptor; its data is
// read with positioned reads into pooled buffers that are then hashed and sent as they are.
// The file must not change from its examination on: a file that came up short is not
// committed, and once its commit is made, right before its signature is written, its
// identity, size, modification time and change time are compared with the examined status;
// a file that changed is not signed, and its chunks and its committed file are deleted on the
// server again. The access and modification times are put back on every return after the
// file was opened; on success that happens before the signature is written, and the identity
// taken then (`after`) is what the file must still show when its primary is deleted. Runs on
// the file worker of the file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_identity.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "clients/jex/agents/jobctl/worker.h"
#include "clients/jex/agents/migrate/chunkinfo.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/shared/timestamps.h"

namespace agents {

using base::FileIdentity;
using base::IdentityOf;

// The error of a step that left a file alone because it was no longer the file examined.
struct FileChanged final : base::ErrorPayload {
  std::string text;
  explicit FileChanged(std::string t) : text(std::move(t)) {}
  std::string Text() const override { return text; }
};

// What the data step of a migrated file leaves.
struct MigratedData {
  std::string file_id;                     // the server's id
  std::uint32_t attribute_word = 0xFFFFFFFF;
  ChunkArray chunks;                       // every chunk in offset order
  FileIdentity after;                      // the file once committed, before its signature, with its
                                           // times put back
  std::uint64_t created = 0;               // the creation time of its velmark.kbpstat record, 0 unknown
  std::vector<XattrEntry> xattrs;          // its extended attributes as sent with its metadata, .cbvsig
                                           // among them (success only)
  std::optional<shared::TimeStampPair> times;  // its access and modification times once signed
};

// `env`: the agent whose chunk workers, chunk buffers, upload slots, shutdown signal and clock
// the step uses. `st` is the file's status as it was examined: the file must still show it
// (device, inode, size, modification and change time) once its data has been read and
// committed, before its signature is written. With `earlier_id`, the file id of the signature
// the file carried before ("" none) is given there as soon as its attributes were read, also
// when the step fails later.
base::Result<MigratedData> SendFileData(AgentEnv& env, const std::string& volume, const std::string& path, const struct stat& st,
                                        int worker_id, const RunKey& run,
                                        const std::shared_ptr<StatusData>& status, const AdditionalInfo& extras,
                                        std::string* earlier_id = nullptr);

}  // namespace agents
