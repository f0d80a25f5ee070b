// agents/recall/recalldispatcher.h: the three worker pools of the recall, held in the agent's
// context (AgentEnv::recall_pools).
//
//   chunk_list "RecallGetChunkList"   ENV_CHUNKLIST_ROUTINES (10)        chunk lists, deletes
//   download   "RecallChunkDownload"  ENV_RECALL_DL_CHUNK_ROUTINES (20)  downloads
//   write      "RecallChunkWrite"     ENV_RECALL_WRITE_ROUTINES (20)     chunk writes
//
// InitRecallDispatcher runs once at start-up, before the dispatchers start;
// StopRecallDispatcher once at shutdown, after the dispatcher queues are closed. The pools
// are there between the two (a test may run the pair again).
#pragma once

#include "clients/jex/agents/jobctl/agent_env.h"

namespace agents {

// Reads the three variables into the worker counts: a set, non-empty value that parses as a
// positive decimal integer is the count; an unparsable one logs "Failed to read number of
// routines information from input" at debug level; unparsable and non-positive values keep
// the default.
void ReadRecallPoolSizes(RecallPools& pools);
// Reads the worker counts (ReadRecallPoolSizes), then creates and starts the pools in the
// order of the table, replacing (stopping) pools started before.
void InitRecallDispatcher(RecallPools& pools);
// Stops the three pools in the same order (pending tasks are dropped).
void StopRecallDispatcher(RecallPools& pools);

// The worker count that the value of one variable gives (nullptr: unset), with `fallback`
// kept for unset, empty, unparsable and non-positive values.
int RoutinesFromEnv(const char* value, int fallback);

}  // namespace agents
