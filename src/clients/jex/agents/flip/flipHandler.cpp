#include "clients/jex/agents/flip/flipHandler.h"


#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/jex/agents/flip/pxtStub.h"
#include "clients/jex/agents/flip/sync.h"
#include "clients/jex/agents/flip/walks.h"
#include "clients/jex/agents/jobctl/rpcresp.h"
#include "clients/jex/agents/migrate/dispatcher_epochs.h"
#include "clients/jex/agents/modify/move_on_modify.h"
#include "clients/jex/agents/platform/cbvremove.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/platform/volevent.h"
#include "clients/jex/agents/tier/tierState.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/rest.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/kbpcon.h"
#include "shared/vfs/mount_table.h"

namespace agents {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoticePath = "policy/jobs/agent_update_pxt_migration_status";
constexpr std::string_view kAccepted = R"({"submitted":true})";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

rpc::RPCResp Refuse(const std::string& text) {
  qlog::Errorf("%s", text);
  return Reply(FixedReply::kVolumeInPXT, text);
}

// Why the volume mounted at `shadow` cannot be the shadow volume of `primary`, or "" when it
// can: it must be a mounted volume, neither the primary nor the secondary of its pxt pair.
std::string ShadowRefusal(const std::string& primary, const std::string& shadow) {
  auto volume = vfs::GetBareVolumeFromMountPath(shadow);
  if (!volume) return base::Sprintf("Shadow volume %s of volume %s is not a mounted volume", shadow, primary);
  if (base::EqualFoldAscii(*volume, primary)) {
    return base::Sprintf("Shadow volume %s is the mount path of the primary volume %s", shadow, primary);
  }
  if (auto secondary = vfs::GetSecondaryName(primary, true); secondary && base::EqualFoldAscii(*volume, *secondary)) {
    return base::Sprintf("Shadow volume %s is the mount path of the secondary volume %s of %s", shadow, *secondary,
                         primary);
  }
  return "";
}

// The shadow entries the reconciliation left behind, by reason: "" when there are none.
std::string LeftBehindText(const LeftOnShadow& left) {
  struct Group {
    LeftBehind why;
    const char* head;
  };
  constexpr Group kGroups[] = {
      {LeftBehind::kTaken, "Files left on the shadow volume because their place on the primary is taken:"},
      {LeftBehind::kChanging, "Files left on the shadow volume because they changed while they were moved:"},
      {LeftBehind::kNotRegular, "Entries left on the shadow volume because they are neither files, folders nor links:"},
  };
  std::string out;
  for (const Group& g : kGroups) {
    std::string names;
    for (const LeftEntry& e : left)
      if (e.why == g.why) names += " " + e.path;
    if (names.empty()) continue;
    if (!out.empty()) out += "; ";
    out += g.head + names;
  }
  return out;
}

// Ends the flip with a failure notice.
void Fail(base::Clock& clock, const std::string& text, std::uint32_t tierId, std::uint32_t policyId, const std::string& schedule) {
  NotifyServer(clock, false, text, tierId, policyId, schedule);
}

}  // namespace

base::Error FlipRoom::PXTToKIVMigrationHandler(const rpc::PXTToKIVMigrationRequestT& req, rpc::RPCResp& reply) {
  auto output = vfs::RunKbpcon(req.PrimaryVolume);
  if (!output) {
    reply = Refuse(base::Sprintf("Cannot find status of volume %s", output.error()));
    return {};
  }
  // An empty shadow would be "found" in any output.
  if (req.ShadowVolume.empty()) {
    reply = Refuse(base::Sprintf("No shadow volume given for volume %s", req.PrimaryVolume));
    return {};
  }
  std::string joined;
  joined.reserve(output->size());
  for (std::size_t i = 0; i < output->size(); ++i) {
    if ((*output)[i] == '\n' && i + 1 < output->size() && (*output)[i + 1] == '\t') {
      joined += ' ';
      ++i;
    } else {
      joined += (*output)[i];
    }
  }
  if (joined.find(req.ShadowVolume) != std::string::npos) {
    reply = Refuse(base::Sprintf("PXT Shadow should be removed for volume %s using Pellimor", req.PrimaryVolume));
    return {};
  }
  if (std::string why = ShadowRefusal(req.PrimaryVolume, req.ShadowVolume); !why.empty()) {
    reply = Refuse(why);
    return {};
  }

  const std::string key = Upper(req.PrimaryVolume);
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      reply = Refuse(base::Sprintf("The agent is stopping: no flip of volume %s to a cloud tier is started", req.PrimaryVolume));
      return {};
    }
    // Held until the flip ends: no tier request changes the primary's pair meanwhile.
    std::optional<PrimaryClaim> claim = CurrentEnv().primary_claims.TryRun(req.PrimaryVolume, PrimaryWork::kFlip);
    if (!claim) {
      reply = Refuse(base::Sprintf("The tier of volume %s is being changed: no flip of it to a cloud tier is started",
                                   req.PrimaryVolume));
      return {};
    }
    if (!primaries_.insert(key).second) {
      reply = Refuse(base::Sprintf("A flip of volume %s to a cloud tier is already running", req.PrimaryVolume));
      return {};
    }
    auto held = std::make_shared<PrimaryClaim>(std::move(*claim));
    // Started under the lock, so that Stop cannot join the threads between the check and here.
    threads_.Start([this, req, key, held, sockets = tiers_.sockets, clock = tiers_.clock] {
      StartEFLSync(sockets, *clock, req.ShadowVolume, req.Epoch, req.PrimaryVolume, req.RunID, req.TierID, req.PolicyID,
                   req.Schedule);
      held->Release();
      {
        std::lock_guard lock(mu_);
        primaries_.erase(key);
      }
      cv_.notify_all();
    });
  }
  qlog::Infof("Submitted pxt to cloud tier request for %s", req.PrimaryVolume);

  reply = rpc::RPCResp{};
  reply.HttpRespCode = 200;
  reply.JsonBytes.assign(kAccepted.begin(), kAccepted.end());
  return {};
}

base::Error RegisterFlipMethods(rpc::Server& srv, FlipRoom& room) {
  return srv.Register<rpc::PXTToKIVMigrationRequestT, rpc::RPCResp>(
      "Handler.PXTToKIVMigrationHandler", [&room](const rpc::PXTToKIVMigrationRequestT& req, rpc::RPCResp& reply) {
        return room.PXTToKIVMigrationHandler(req, reply);
      });
}

void FlipRoom::WaitForFlips() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return primaries_.empty(); });
}

void FlipRoom::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  WaitForFlips();
  threads_.JoinAll();
}

void StartEFLSync(const TierSocketAddresses& sockets, base::Clock& clock, const std::string& shadowMount, const std::string& epoch, const std::string& primary,
                  std::uint64_t /*runId*/, std::uint32_t tierId, std::uint32_t policyId, const std::string& schedule) {
  // 1. The secondary that the pxt pair marker names.
  auto secondary = vfs::GetSecondaryName(primary, true);
  if (!secondary) {
    qlog::Errorf("Cannot get secondary tier for %s with error %v", primary, secondary.error());
    Fail(clock, "No secondary kiv volume for primary", tierId, policyId, schedule);
    return;
  }
  // 2. The primary must not be offline.
  if (getVolumeStatus(primary) == kVolumeOffline) {
    const std::string text = base::Sprintf("Volume offline: %s", primary);
    qlog::Errorf("%s", text);
    Fail(clock, text, tierId, policyId, schedule);
    return;
  }
  // 3.
  qlog::Infof("PXT Migration parameters are : %s %s", shadowMount, epoch);
  // 4. The secondary made to mirror the shadow tree, never-migrated files back on the primary.
  // Files whose place on the primary was taken stay on the shadow volume; the notice names them.
  LeftOnShadow left;
  base::Error synced = SyncWithoutEFL(primary, shadowMount, &left);
  if (base::Error err = synced) {
    const std::string text =
        base::Sprintf("Failed to sync without EFL for tierid %s and err %s", std::to_string(tierId), err);
    qlog::Errorf("%s", text);
    Fail(clock, text, tierId, policyId, schedule);
    return;
  }
  // 5. The shadow volume's epoch is dropped; a failure is logged there and changes nothing.
  (void)RemoveEpoch(shadowMount, epoch);

  Tier t;
  t.Primary = primary;
  t.Secondary = *secondary;
  t.Sockets = sockets;
  // 6. The ordinary pair markers.
  if (base::Error err = t.CreatePair(false)) {
    const std::string text =
        base::Sprintf("Failed to create tier file with primary = %s, secondary = %s", primary, *secondary);
    qlog::Warnf("%s", text);
    Fail(clock, text, tierId, policyId, schedule);
    return;
  }
  // 7. The tier-add notices and the recorded tier state.
  if (base::Error err = AddTierPairings(t)) {
    const std::string text = base::Sprintf("Error migrating pxt to kiv %v", err);
    qlog::Errorf("%s", text);
    Fail(clock, text, tierId, policyId, schedule);
    return;
  }
  // 8. The pxt pair markers go.
  if (base::Error err = t.DeletePair(true)) {
    qlog::Errorf("Error migrating pxt to kiv %s", err);
    Fail(clock, base::Sprintf("Error removing pxt pair: %v", err), tierId, policyId, schedule);
    return;
  }
  // 9.
  const std::string leftBehind = LeftBehindText(left);
  if (!leftBehind.empty()) qlog::Errorf("%s", leftBehind);
  NotifyServer(clock, true, leftBehind, tierId, policyId, schedule);
  // 10. The shadow volume's directory signatures; not reported.
  RemoveCBVAttributesForDelete(shadowMount);
}

void NotifyServer(base::Clock& clock, bool completed, const std::string& errorString, std::uint32_t tierId, std::uint32_t policyId,
                  const std::string& schedule) {
  // Texts are quoted as Go's encoder quotes them (base/gojson.h): names read from a volume
  // need not be UTF-8, and each invalid byte goes out as U+FFFD.
  std::string body = completed ? R"({"completed":true,"errorstring":)" : R"({"completed":false,"errorstring":)";
  base::AppendJsonString(body, errorString);
  body += ",\"tierid\":" + std::to_string(tierId) + ",\"policyid\":" + std::to_string(policyId) + ",\"schedule\":";
  base::AppendJsonString(body, schedule);
  body += '}';
  auto client = httpclient::HttpClient();
  if (!client) {
    qlog::Errorf("Error preparing request for update job status, err = %s", "the HTTPS client is not set up");
    return;
  }
  const httpclient::CallOutcome out = httpclient::SendWithRetry(
      *client, {.transport = 3, .transport_pause = 0s, .busy = 6, .busy_pause = 1s},
      [&](int) {
        return httpclient::MakeRequest({.host = httpclient::Servers().PolicyServer,
                                        .path = kNoticePath,
                                        .content_type = "",
                                        .token = httpclient::AuthToken().Load()},
                                       body);
      },
      clock);
  if (!out.response) {
    qlog::Errorf("Error while sending pxt completion for tier id %d to LMQ, err = %s", tierId, out.response.error());
    return;
  }
  if (httpclient::IsErrorStatus(out.response->status)) {
    qlog::Errorf("KIV responded with error while sending pxt completion for tier id %d, errcode: %d, err: %s", tierId,
                 out.response->status, out.response->body);
  }
}

}  // namespace agents
