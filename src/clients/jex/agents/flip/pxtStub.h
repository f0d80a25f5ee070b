// agents/flip/pxtStub.h: the stub removal of a flip (the pxt-file workers' item), and the chunk
// list of a migrated file that it needs.
//
// A stub on the secondary whose shadow file is gone is removed together with what the server
// holds of it: its metadata entry and its chunks. The file id comes from the first 16 bytes
// of the stub's ".cbvsig"; a stub without a readable id is kept (the server's data would be
// left unknown otherwise). Any thread; no shared state beyond the process-wide REST values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/wait_group.h"
#include "clients/jex/agents/migrate/chunkinfo.h"

namespace agents {

// Reads the stub's file id, fetches its chunk list, asks the server to delete the file's
// metadata and then its chunks, and removes the stub. `wg` is lowered by one on every return.
// Errors before the deletes leave the stub and the server's data untouched. A stub that is no
// longer the file whose signature was read (replaced, written, its attributes rewritten) is
// kept, and so are the server's data when the change came before the deletes. The calls'
// pauses wait on `clock`.
base::Error RemovePXTStubAndRelatedData(base::Clock& clock, const std::string& file, std::uint64_t run_id,
                                        std::shared_ptr<base::WaitGroup> wg);

// The chunk ids that the metadata service lists for `file_id` ("objects/get_chunkinfo"), in
// reply order, only ChunkNo filled. Resends after a transport failure (at most 4 times at
// once) and after 503/504 (1 s apart on `clock`, while the attempt counter is at most 10); any
// other status from 300 up is the error "Unable to contact meta data service ".
base::Result<ChunkArray> GetChunkInfo(base::Clock& clock, const std::string& file_id);

}  // namespace agents
