/*
 * Forwards each tier lookup to the current snapshot of the agent environment's mount table, so all
 * three read the same cached table.
 */
#include "clients/jex/agents/tier/mounts.h"

#include "clients/jex/agents/jobctl/agent_env.h"
#include "shared/vfs/mount_table.h"

namespace agents {

base::Result<std::string> MountPathOf(std::string_view volume) {
  return CurrentEnv().mount_tables.Current()->MountPathFromVolumeName(volume);
}

base::Result<std::string> PairedSecondaryOf(std::string_view volume, bool pxt) {
  return CurrentEnv().mount_tables.Current()->SecondaryName(volume, pxt);
}

base::Error MountedVolumes(std::map<std::string, std::string>& volumes) {
  return CurrentEnv().mount_tables.Current()->VolumeMap(volumes);
}

}  // namespace agents
