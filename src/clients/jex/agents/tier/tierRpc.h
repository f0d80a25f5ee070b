// agents/tier/tierRpc.h: the job-control methods of this room, "Handler.ListVolumeHandler" and
// "Handler.TierHandler", for the entry to put on the service (AddJobControlMethods of jobctl).
#pragma once

#include "base/error.h"
#include "base/rpc/server.h"

namespace agents {

base::Error RegisterTierMethods(rpc::Server& srv);

}  // namespace agents
