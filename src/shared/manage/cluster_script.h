// manage/cluster_script.h: the load, unload and monitor scripts of a cluster resource, and
// the edits that keep a tier's secondary volume out of the resource's hands.
//
// When a tier is created on a shared pool, the secondary's mount line in the load script
// becomes "#<line> # KIV Paired shadow" and its check line in the monitor script "#<line>";
// removing the tier restores both. Scripts travel as raw XML, byte for byte; an edited script
// is its lines each ended by one line feed (carriage returns before line feeds are dropped).
//
// Edits of one resource's scripts (read, edit, store) are serialised per resource name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace manage {

// The largest script the cluster services take, in bytes.
inline constexpr std::size_t kMaxResourceScriptSize = 3200;

struct ResourceScripts {
  std::string Load;
  std::string Unload;
  std::string Monitor;
};

// The three scripts of `resource`; a script the reply does not hold is empty.
base::Result<ResourceScripts> GetResourceScript(std::string_view resource);

// Stores the load and monitor scripts of `resource` (the unload script is only size-checked).
// A script over kMaxResourceScriptSize fails with "Error updating cluster script", a refusal
// by the cluster services with "Error updating cluster resource script".
base::Error SetResourceScript(std::string_view resource, std::string_view load, std::string_view unload,
                              std::string_view monitor);

// Comments out the secondary's mount line; the primary's mount line must be present.
base::Result<std::string> ModifyLoadScriptForCreateTier(std::string_view load, std::string_view primary,
                                                        std::string_view secondary);
// Comments out the secondary's check line, which must be present.
base::Result<std::string> ModifyMonitorScriptForCreateTier(std::string_view monitor, std::string_view secondary);
// Restores the secondary's mount line that the create edit commented out; the primary's mount
// line must be present. Other lines, also lines commented out by someone else, stay as they are.
base::Result<std::string> ModifyLoadScriptForRemoveTier(std::string_view load, std::string_view primary,
                                                        std::string_view secondary);
// Restores the secondary's check line that the create edit commented out; never fails.
std::string ModifyMonitorScriptForRemoveTier(std::string_view monitor, std::string_view secondary);

// Read, edit and store the scripts of `resource` for a tier primary/secondary being created or
// removed. The first failing step ends the operation; nothing is stored then.
base::Error UpdateClusterScriptForCreateTier(std::string_view resource, std::string_view primary,
                                             std::string_view secondary);
base::Error UpdateClusterScriptForRemoveTier(std::string_view resource, std::string_view primary,
                                             std::string_view secondary);

// The request texts, sent as they stand to ClusterConfig.cmd.
std::string GetResourceInfoRequest(std::string_view resource);
std::string SetResourceInfoRequest(std::string_view resource, std::string_view load, std::string_view monitor);

// The readings of the raw replies to those requests, with their log lines.
base::Result<ResourceScripts> ReadResourceScripts(std::string_view reply);
base::Error ReadSetResourceInfo(std::string_view resource, std::string_view reply);

}  // namespace manage
