// agents/tier/tierHandler.h: creation and deletion of tier pairs, the job-control method
// "Handler.TierHandler".
//
// Names from the caller are checked before anything is touched (CheckVolumeName). One tier
// request per primary volume runs at a time; a second one for the same primary waits, and
// touches nothing when the agent began to stop meanwhile (every exchange with the file-sharing
// and CIFS servers ends at its deadline or at the stop, kbpIpcClient.h). A successful create
// records primary -> secondary in VolumeSecondaryNameCache; a successful delete erases the
// entry.
//
// Nothing strands a migrated file: a create for a primary whose marker names a secondary that
// exists is refused, and so is a delete while the secondary holds a stub whose primary file is
// absent (the reply counts them and names one); neither touches anything. A create that fails
// after making the secondary volume itself undoes what it did, the volume included; what it
// cannot undo stays named by the primary's marker. A delete tries every step its state calls
// for (a step whose object is gone with the secondary volume counts as done); when one fails it
// replies failure and leaves a state file from which a retry finishes the rest. A state file
// that records nothing made (no volume, no marker) is deleted with success.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/rpc/records.h"
#include "clients/jex/agents/tier/tierState.h"
#include "clients/jex/agents/jobctl/work_items.h"

namespace agents {

// The rule that `name` breaks as a volume name of a tier request ("" when none): non-empty, at
// most 15 bytes of UTF-8, none of < > & " ' / or white space. `what` names the field in the text.
std::string CheckVolumeName(std::string_view what, std::string_view name);

// One tier request per primary volume at a time (names compared ignoring case, as the mount
// table matches them).
class PrimaryLocks {
 public:
  std::unique_lock<std::mutex> Lock(std::string_view primary);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// What the tier requests of one agent share: where the file-sharing and CIFS servers listen,
// the per-primary locks and the clock of their pauses (the real one unless a test hands
// another, which outlives the room's requests). The entry's context holds one.
struct TierRoom {
  TierSocketAddresses sockets;
  PrimaryLocks locks;
  base::Clock* clock = &base::Clock::Real();
};

base::Error TierHandler(TierRoom& room, const rpc::Kiv2AgentTierOperationReqT& req, rpc::RPCResp& reply);

// The create sequence; `info.ShadowVolume` non-empty makes a shadow (pxt) pair. The
// secondary's name, or a RefusalError (jobctl/rpcresp.h) holding the reply to send.
// `sockets`: where the file-sharing and CIFS servers listen; the pauses wait on `clock`.
base::Result<std::string> CreateTier(base::Clock& clock, const std::string& primary, const std::string& secondary, const std::string& suffix,
                            const AdditionalInfo& info, const TierSocketAddresses& sockets = {});

// Cluster-script edit for a new pair on a shared pool, rolled back when it fails.
base::Error ModifyScripts(const Tier& tier, const std::string& pool, bool shared);

// The delete sequence. A failure is an lmqerr record ErrQmvAgentTierDeletionFailed whose
// message is the reply's text and whose underlying error is the step's. Whatever the state
// says, a secondary holding a stub whose primary file is absent refuses the delete. A pair
// with no recorded state is left as it is: success, with the text saying so in `done`.
base::Error DeleteTier(const std::string& primary, bool isPxt, const TierSocketAddresses& sockets = {},
                       std::string* done = nullptr);

}  // namespace agents
