// agents/tier/listVolumeHandler.h: the job-control method "Handler.ListVolumeHandler": which
// volumes of this server, or of a cluster pool resource, can take part in tiering.
//
// Two views: volumes without a pxt shadow (candidates for a new tier pair) and, with PXTPair,
// volumes with one (candidates for a flip). The reply's JSON is {"volumes":[{"volname",
// "tierExists","shadowvolume"}...]} or {"volumes":null}. A candidate that the mount table does
// not know is left out. Each call is independent; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rpc/records.h"

namespace agents {

base::Error ListVolumeHandler(const rpc::Kiv2AgentListVolumeRequestT& req, rpc::RPCResp& reply);

// Whether the volume mounted at `mount` is part of a tier pair (or, with `pxt`, a shadow
// pair): a marker exists, or the secondary marker cannot be examined.
bool IsVolumeTiered(const std::string& mount, bool pxt);

}  // namespace agents
