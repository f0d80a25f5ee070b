// agents/tier/tierHandler.h: creation and deletion of tier pairs, the job-control method
// "Handler.TierHandler".
//
// Names from the caller are checked before anything is touched (CheckVolumeName). One tier
// request per primary volume runs at a time; a second one for the same primary waits. A
// successful create records primary -> secondary in VolumeSecondaryNameCache; a successful
// delete erases the entry. A create that fails after making the secondary volume itself undoes
// what it did, the volume included. A delete tries every step its state calls for; when one
// fails it replies failure and leaves a state file from which a retry finishes the rest.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rpc/records.h"
#include "clients/jex/agents/tier/tierState.h"
#include "clients/jex/agents/jobctl/work_items.h"

namespace agents {

// The rule that `name` breaks as a volume name of a tier request ("" when none): non-empty, at
// most 15 characters, none of < > & " ' / or white space. `what` names the field in the text.
std::string CheckVolumeName(std::string_view what, std::string_view name);

base::Error TierHandler(const rpc::Kiv2AgentTierOperationReqT& req, rpc::RPCResp& reply);

struct CreateTierResult {
  rpc::RPCResp Reply;
  std::string Secondary;
};
// The create sequence; `info.ShadowVolume` non-empty makes a shadow (pxt) pair.
CreateTierResult CreateTier(const std::string& primary, const std::string& secondary, const std::string& suffix,
                            const AdditionalInfo& info);

// Cluster-script edit for a new pair on a shared pool, rolled back when it fails.
base::Error ModifyScripts(const Tier& tier, const std::string& pool, bool shared);

struct DeleteTierResult {
  std::string Message;
  base::Error Err;
};
DeleteTierResult DeleteTier(const std::string& primary, bool isPxt);

}  // namespace agents
