/*
 * Puts two methods on the RPC server, stopping at the first registration that fails; the tier
 * method's lambda captures `room` by reference, so every tier request reaches TierHandler with the
 * same sockets, locks and clock.
 */
#include "clients/jex/agents/tier/tierRpc.h"

#include "base/rpc/records.h"
#include "clients/jex/agents/tier/listVolumeHandler.h"
#include "clients/jex/agents/tier/tierHandler.h"

namespace agents {

base::Error RegisterTierMethods(rpc::Server& srv, TierRoom& room) {
  using rpc::Kiv2AgentListVolumeRequestT, rpc::Kiv2AgentTierOperationReqT, rpc::RPCResp;
  if (base::Error err =
          srv.Register<Kiv2AgentListVolumeRequestT, RPCResp>("Handler.ListVolumeHandler", &ListVolumeHandler)) {
    return err;
  }
  return srv.Register<Kiv2AgentTierOperationReqT, RPCResp>(
      "Handler.TierHandler",
      [&room](const Kiv2AgentTierOperationReqT& req, RPCResp& reply) { return TierHandler(room, req, reply); });
}

}  // namespace agents
