// agents/flip/flipHandler.h: the shadow-volume flip: the job-control method
// "Handler.PXTToKIVMigrationHandler", the flip itself (StartEFLSync) and its outcome notice
// (NotifyServer).
//
// The method checks the request (the file-sharing server must no longer know the shadow
// relation, `ShadowVolume` must be the mount path of a volume other than the primary and its
// secondary, and no flip of the same primary may be running), answers at once and runs the
// flip on a thread of its own, which the agent's FlipRoom joins. The outcome reaches the
// server later as a REST notice.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "base/rpc/records.h"
#include "base/rpc/server.h"
#include "clients/jex/agents/jobctl/threads.h"
#include "clients/jex/agents/tier/tierHandler.h"

namespace agents {

// The flips of one agent: the primaries whose flip runs now (a second request for one of them
// is refused) and the flips' threads. The entry's Agent context owns one; its shutdown stops
// it, and so does the destructor.
class FlipRoom {
 public:
  // The flips reach the file-sharing and CIFS servers at the sockets of `tiers`, and pause
  // on its clock; `tiers` outlives this room.
  explicit FlipRoom(const TierRoom& tiers) : tiers_(tiers) {}
  ~FlipRoom() { Stop(); }
  FlipRoom(const FlipRoom&) = delete;
  FlipRoom& operator=(const FlipRoom&) = delete;

  // "Handler.PXTToKIVMigrationHandler": never a transport error. Accepted: status 200 with the
  // payload {"submitted":true}. Refused: "ErrQmvAgentVolumeInPXT", 400, with the reason as
  // message.
  base::Error PXTToKIVMigrationHandler(const rpc::PXTToKIVMigrationRequestT& req, rpc::RPCResp& reply);

  // Blocks until no flip of this room is running.
  void WaitForFlips();
  // Refuses new flips, waits for the running ones and joins their threads.
  void Stop();

 private:
  const TierRoom& tiers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> primaries_;  // volume names as the requests gave them, upper case
  bool stopping_ = false;
  ThreadGroup threads_;
};

// Puts the flip's method on the service (for AddJobControlMethods); `room` outlives the service.
base::Error RegisterFlipMethods(rpc::Server& srv, FlipRoom& room);

// The flip of `primary` with the shadow volume mounted at `shadowMount`, in its fixed order:
// secondary from the pxt marker, primary online, reconciliation, epoch removal, ordinary pair
// markers, tier pairing, pxt markers removed, success notice, directory signatures removed
// from the shadow volume. The first failing step sends its notice and ends the flip; nothing
// earlier is undone. runId is carried and not used. Shadow entries that were left behind (their
// place on the primary taken, changing while they were moved, or neither file, folder nor
// link) are named, by reason, in the success notice's "errorstring". The notices wait on
// `clock` between their sends.
void StartEFLSync(const TierSocketAddresses& sockets, base::Clock& clock, const std::string& shadowMount, const std::string& epoch, const std::string& primary,
                  std::uint64_t runId, std::uint32_t tierId, std::uint32_t policyId, const std::string& schedule);

// Posts {"completed","errorstring","tierid","policyid","schedule"} to the policy service, the
// texts quoted as Go's encoder quotes them (each byte that is not UTF-8 becomes U+FFFD).
// One attempt counter: a transport failure is resent at once while it is at most 3, a 503 or
// 504 after a 1-second pause (on `clock`) while it is at most 6; any other status ends
// the notice (from 300 up logged as refused).
void NotifyServer(base::Clock& clock, bool completed, const std::string& errorString, std::uint32_t tierId, std::uint32_t policyId,
                  const std::string& schedule);

}  // namespace agents
