// agents/migrate/upload.h: the upload of one chunk of a migrating file to the object service.
//
// UploadChunk(env, ChunkRequest&) runs on a chunk worker (or, for a file's lone chunk, on the
// file's own worker): it POSTs the first
// Chunksize bytes of the request's pooled buffer to "objects/upload_chunk" with the MD5 of
// those bytes in the "LMQ-Arg" header, retries transport failures (1 s apart) and 503/504
// replies (2 s apart, on the clock of `env`) on one counter (at most 12 sends; from the sixth on to the second data
// server when one is configured), and puts exactly one ChunkInfo on the request's result
// queue. Then, in this order, it gives the buffer back to the chunk buffers of `env` and lowers the
// request's wait counter. The body and the checksum come from the pooled buffer itself.
#pragma once

#include <span>
#include <string>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "shared/md5/md5.h"

namespace agents {

// ChunkHash: the standard padded base64 of the MD5 digest of `data` (24 characters). The
// digest comes from the process's chunk hasher (md5::Chunks()), where the chunks that
// uploads in flight hash at the same time share the processor's SIMD lanes; `fill` says
// whether this chunk may wait a little for others (a caller hashing a file's chunks one
// after another passes md5::Fill::kNow).
// Runs one chunk request for the agent of `env`.
void UploadChunk(AgentEnv& env, ChunkRequest& item);

std::string ChunkHash(std::span<const char> data, md5::Fill fill = md5::Fill::kMayWait);

}  // namespace agents
