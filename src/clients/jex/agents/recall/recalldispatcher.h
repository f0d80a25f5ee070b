// agents/recall/recalldispatcher.h: the three process-wide worker pools of the recall and its chunk
// buffers.
//
//   RecallGetChunkListPool  "RecallGetChunkList"   ENV_CHUNKLIST_ROUTINES (10)        chunk lists, deletes
//   RecallChunkDownloadPool "RecallChunkDownload"  ENV_RECALL_DL_CHUNK_ROUTINES (20)  downloads
//   RecallChunkWritePool    "RecallChunkWrite"     ENV_RECALL_WRITE_ROUTINES (20)     chunk writes
//
// InitRecallDispatcher runs once at start-up, before the dispatchers start;
// StopRecallDispatcher once at shutdown, after the dispatcher queues are closed. The pool
// accessors are valid between the two (a test may run the pair again).
#pragma once

#include "clients/jex/shared/chunk_buffer_pool.h"
#include "shared/pool/pool.h"

namespace agents {

// Worker counts in force (defaults until InitRecallDispatcher reads the environment).
extern int RecallChunkListRoutines;
extern int RecallDownloadRoutines;
extern int RecallWriteRoutines;

// Reads the three variables: a set, non-empty value that parses as a positive decimal
// integer is the count; an unparsable one logs "Failed to read number of routines
// information from input" at debug level; unparsable and non-positive values keep the
// default. Creates and starts the pools in the order of the table.
void InitRecallDispatcher();
// Stops the three pools in the same order (pending tasks are dropped).
void StopRecallDispatcher();

pool::WorkerPool& RecallGetChunkListPool();
pool::WorkerPool& RecallChunkDownloadPool();
pool::WorkerPool& RecallChunkWritePool();


// The worker count that the value of one variable gives (nullptr: unset), with `fallback`
// kept for unset, empty, unparsable and non-positive values.
int RoutinesFromEnv(const char* value, int fallback);

}  // namespace agents
