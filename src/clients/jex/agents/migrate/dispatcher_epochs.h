// agents/migrate/dispatcher_epochs.h: the file-event epochs of shadow-volume (pxt) migration runs and
// the tier status notice.
//
// A shadow-volume migration run that opens an epoch
// keeps it alive with ManageEpoch on a thread of its own: it lists the volume's epochs and
// pings its own at half the file system's inactivity interval, so the epoch cannot lapse
// between two pings, and ends once the epoch is no longer active (or `stop` closes); it waits
// on the clock it is handed.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/stop_signal.h"
#include "clients/jex/agents/jobctl/work_items.h"

namespace agents {

base::Result<std::string> StartEpoch(const std::string& shadow_volume);
void ManageEpoch(const std::string& shadow_volume, const std::string& epoch, const base::StopSignal& stop,
                 base::Clock& clock);
base::Error UpdatePXTData(const std::string& tier_id, const AdditionalInfo& extras);
base::Error RemoveEpoch(const std::string& shadow_mount, const std::string& epoch);
// The inactivity interval in seconds; 1209600 when it cannot be asked.
std::int64_t GetInactiveEpochInterval(const std::string& shadow_mount);

}  // namespace agents
