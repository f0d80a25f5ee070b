// agents/modify/ttl_running.h: the move-on-modify requests that are queued or running
// (TTLRunningSet).
//
// A request counts as running while its file id, or its file (the volume and the path from
// the volume root), is in the set. Two files of the same name in different folders are
// different files. Entries are added by the queued request method and removed by the
// move-on-modify worker loop once the worker has finished the item. Any thread; both maps
// change together under one mutex.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clients/jex/agents/jobctl/work_items.h"

namespace agents {

// The file's key: the volume name as the mount table matches it (surrounding blanks and
// trailing "/" removed, last element, letter case folded), ":", then the non-empty path
// components and the name joined by "/".
std::string TTLRunningKey(std::string_view volume, const std::vector<std::string>& file_path, std::string_view name);

// True when file_id or key is in the set.
bool IsTTLRunningForThisFile(const std::string& file_id, const std::string& key);
// False (nothing changes) when either is present; otherwise adds both and returns true.
bool AddTTLRunningForThisFile(const std::string& file_id, const std::string& key);
// Deletes both (absent entries are ignored).
void RemoveTTLRunningForThisFile(const std::string& file_id, const std::string& key);
// The worker loop's form: removes the entries of a finished item.
void RemoveTTLRunningForThisFile(const TTLRequest& item);

}  // namespace agents
