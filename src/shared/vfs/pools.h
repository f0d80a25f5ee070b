// vfs/pools.h: pools of the volume file system and their volumes, through its management file.
//
//   auto pools = vfs::GetPoolList();          // [{POOL1 false} {CLUSTER_POOL true}]
//   auto volumes = vfs::GetVolumeList("POOL1");
//
// A shared pool is one that the cluster services serve; its volumes are not local to this node.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vfs {

struct PoolEntry {
  std::string Name;
  bool Shared = false;
};
void GoFormat(std::string& out, const PoolEntry& p, bool plus);

// Every pool, in the file system's order. Errors: "Failed to get pool list, err: <error>" and
// "Error while decoding response for get pool list, err: <error>, len: <n>, data: <reply>".
base::Result<std::vector<PoolEntry>> GetPoolList();

// The volumes of `pool`, in the file system's order; empty names are left out (and logged).
// Errors: "Failed to get volume list, error = <error>", "Failed to get volume list, decoding
// error: <error>".
base::Result<std::vector<std::string>> GetVolumeList(std::string_view pool);

// Appends the volumes of every pool that is not shared; pools that fail add nothing.
void GetAllVolumesForLocalPools(std::vector<std::string>& volumes);

// The pool that holds `volume` (exact name) and whether it is shared. Error "Invalid volume
// name" when no pool holds it.
base::Result<PoolEntry> GetPoolDetailsForVolume(std::string_view volume);

// The requests and the readings of their replies (the inner XML of <wuqReply>).
std::string PoolListRequest();
std::string VolumeListRequest(std::string_view pool);
base::Result<std::vector<PoolEntry>> ReadPoolList(std::string_view inner);
base::Result<std::vector<std::string>> ReadVolumeList(std::string_view inner);

}  // namespace vfs
