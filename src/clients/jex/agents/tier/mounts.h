// agents/tier/mounts.h: the tier methods' lookups in the mount table.
//
// Every lookup reads the agent's one cached snapshot (AgentEnv::mount_tables), which is read
// again only when the table changed: a request reads the table once, and a volume that one of
// its steps made or removed is seen by its next lookup.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agents {

// The mount path of the volume named `volume` (vfs::MountTable::MountPathFromVolumeName).
base::Result<std::string> MountPathOf(std::string_view volume);

// The secondary named by the tier marker (with `pxt`, the shadow marker) of the primary
// `volume` (vfs::MountTable::SecondaryName).
base::Result<std::string> PairedSecondaryOf(std::string_view volume, bool pxt);

// Adds every mounted wuq volume to `volumes`, name to mount path (vfs::MountTable::VolumeMap).
base::Error MountedVolumes(std::map<std::string, std::string>& volumes);

}  // namespace agents
