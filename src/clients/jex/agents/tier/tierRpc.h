// agents/tier/tierRpc.h: the job-control methods of this room, "Handler.ListVolumeHandler" and
// "Handler.TierHandler", for the entry to put on the service (AddJobControlMethods of jobctl).
#pragma once

#include "base/error.h"
#include "base/rpc/server.h"
#include "clients/jex/agents/tier/tierHandler.h"

namespace agents {

// The tier method serves `room`, which must outlive the service.
base::Error RegisterTierMethods(rpc::Server& srv, TierRoom& room);

}  // namespace agents
