// agents/modify/ttl_running.h: the key by which the move-on-modify requests that are queued or
// running are known (TTLRunningSet, held with the request queue in the agent's context,
// jobctl/queues.h).
//
// A request counts as running while its file id, or its file (the volume and the path from
// the volume root), is in the set. Two files of the same name in different folders are
// different files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/work_items.h"

namespace agents {

// The file's key: the volume name as the mount table matches it (surrounding blanks and
// trailing "/" removed, last element, letter case folded), ":", then the non-empty path
// components and the name joined by "/".
std::string TTLRunningKey(std::string_view volume, const std::vector<std::string>& file_path, std::string_view name);

// The worker loop's form: removes the entries of a finished item from the set of `env`.
void RemoveTTLRunningForThisFile(AgentEnv& env, const TTLRequest& item);

}  // namespace agents
