#include "clients/jex/agents/tier/tierHandler.h"

#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/jex/agents/jobctl/rpcresp.h"
#include "clients/jex/agents/tier/kbpIpcClient.h"
#include "shared/lmqerr/lmqerr.h"
#include "shared/manage/cluster_script.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/pools.h"
#include "shared/vfs/resources.h"
#include "shared/vfs/secondary_cache.h"

namespace agents {
namespace {

constexpr const char* kNoNames = "Neither secondary volume name nor suffix for volume creation are provided";

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string RequestText(const rpc::Kiv2AgentTierOperationReqT& r) {
  return base::Sprintf("{%s %s %s %s %v}", r.Primary, r.Secondary, r.Suffix, r.ShadowVolume, r.IsDelete);
}

std::vector<std::uint8_t> MapperResp(bool exists, std::string_view secondary) {
  std::string json = std::string("{\"volumeExists\":") + (exists ? "true" : "false") + ",\"secVolName\":";
  base::AppendJsonString(json, secondary);
  json += '}';
  return {json.begin(), json.end()};
}

// Undoes what a failed create did after making the secondary volume itself: the state file
// says how far it got. Ends with the state file reading VOL_UNTIERED when all is undone.
void RollBackCreate(const Tier& made, bool isPxt) {
  Tier t;
  t.Primary = made.Primary;
  t.Secondary = made.Secondary;
  t.Sockets = made.Sockets;
  if (base::Error err = t.getPersistedState()) {
    qlog::Errorf("Could not undo the failed tier creation %s:%s, error = %s", t.Primary, t.Secondary, err);
    return;
  }
  // Marker files may have been written before the pairing step failed.
  if (t.State == PAIRING_STARTED) (void)t.DeletePair(isPxt);
  if (base::Error err = t.Delete(isPxt)) {
    qlog::Errorf("Could not undo the failed tier creation %s:%s, error = %s", t.Primary, t.Secondary, err);
    return;
  }
  qlog::Infof("Removed volume %s of the failed tier creation", t.Secondary);
  (void)t.persistState(VOL_UNTIERED);
}

}  // namespace

std::string CheckVolumeName(std::string_view what, std::string_view name) {
  if (name.empty()) return base::Sprintf("%s volume name must not be empty", what);
  if (name.size() > kMaxSecondaryNameLength)
    return base::Sprintf("%s volume name %q is longer than %d characters", what, name, kMaxSecondaryNameLength);
  for (char c : name) {
    if (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' || c == '/' || std::isspace(static_cast<unsigned char>(c)))
      return base::Sprintf("%s volume name %q must not contain < > & \" ' / or white space", what, name);
  }
  return {};
}

std::unique_lock<std::mutex> PrimaryLocks::Lock(std::string_view primary) {
  std::string key(primary);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::shared_ptr<std::mutex> mu;
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  return std::unique_lock<std::mutex>(*mu);  // the map keeps the mutex alive
}

base::Error TierHandler(TierRoom& room, const rpc::Kiv2AgentTierOperationReqT& req, rpc::RPCResp& reply) {
  if (req.IsDelete) {
    qlog::Debugf("Received delete tier request %v", RequestText(req));
    if (std::string bad = CheckVolumeName("primary", req.Primary); !bad.empty()) {
      qlog::Errorf("%s", bad);
      reply = Reply(FixedReply::kSecNameAndSuffixNotSpecified, bad);
      return {};
    }
    auto lock = room.locks.Lock(req.Primary);
    if (base::Error err = DeleteTier(req.Primary, !req.ShadowVolume.empty(), room.sockets)) {
      const lmqerr::ErrorT* rec = lmqerr::AsRecord(err);
      reply = Reply(FixedReply::kTierDeletionFailed, rec ? rec->Message() : err.Text());
    } else {
      reply = rpc::RPCResp{};
      vfs::VolumeSecondaryNameCache().Erase(req.Primary);
    }
    return {};
  }

  qlog::Infof("Tier create request is %v", RequestText(req));
  if (req.Secondary.empty() && req.Suffix.empty()) {
    qlog::Errorf("%s", kNoNames);
    reply = Reply(FixedReply::kSecNameAndSuffixNotSpecified, kNoNames);
    return {};
  }
  std::string bad = CheckVolumeName("primary", req.Primary);
  if (bad.empty()) {
    Tier derived;
    derived.Primary = req.Primary;
    derived.Secondary = req.Secondary;
    if (req.Secondary.empty()) derived.uniqueNameForSecondary(req.Suffix);
    bad = CheckVolumeName(req.Secondary.empty() ? "generated secondary" : "secondary", derived.Secondary);
    if (bad.empty() && EqualIgnoringCase(derived.Secondary, req.Primary))
      bad = base::Sprintf("secondary volume name %q must differ from the primary volume name", derived.Secondary);
  }
  if (!bad.empty()) {
    qlog::Errorf("%s", bad);
    reply = Reply(FixedReply::kSecNameAndSuffixNotSpecified, bad);
    return {};
  }

  auto lock = room.locks.Lock(req.Primary);
  AdditionalInfo info;
  if (!req.ShadowVolume.empty()) {
    info.ShadowVolume = req.ShadowVolume;
    info.Primary = req.Primary;
  }
  base::Result<std::string> created = CreateTier(req.Primary, req.Secondary, req.Suffix, info, room.sockets);
  if (!created) {
    const auto* refusal = created.error().As<TierCreateRefusal>();
    const rpc::RPCResp refused = refusal ? refusal->reply : Reply(FixedReply::kInternalError, created.error().Text());
    if (refused.HttpErrorCode == lmqerr::ErrQmvAgentPoolNameFindFailed) {
      reply = rpc::RPCResp{};
      reply.JsonBytes = MapperResp(false, "");
      return {};
    }
    qlog::Errorf("Error creating tier for %v %s", req.Primary);
    reply = refused;
    return {};
  }
  reply = rpc::RPCResp{};
  reply.JsonBytes = MapperResp(true, *created);
  vfs::VolumeSecondaryNameCache().Set(req.Primary, *created);
  qlog::Infof("Successfully created tier for %s:%s", req.Primary, *created);
  return {};
}

base::Result<std::string> CreateTier(const std::string& primary, const std::string& secondary, const std::string& suffix,
                                     const AdditionalInfo& info, const TierSocketAddresses& sockets) {
  auto refuse = [](rpc::RPCResp reply) { return base::Fail(base::Error(std::make_shared<TierCreateRefusal>(std::move(reply)))); };
  auto fail = [&](FixedReply which, const std::string& text) { return refuse(Reply(which, text)); };
  Tier t;
  t.Sockets = sockets;
  if (base::Error err = t.New(primary)) {
    const std::string text = base::Sprintf("Error creating a new tier for volume: %s with error %s", primary, err);
    qlog::Errorf("%s", text);
    return fail(FixedReply::kVolumeCreateFailed, text);
  }
  if (!secondary.empty()) {
    t.Secondary = secondary;
  } else {
    t.uniqueNameForSecondary(suffix);
  }
  qlog::Infof("Creating tier with %s %s", primary, t.Secondary);
  auto pool = vfs::GetPoolDetailsForVolume(primary);
  if (!pool) {
    const std::string text = base::Sprintf("Error getting pool details for volume: %s with error %s", primary, pool.error());
    qlog::Errorf("%s", text);
    return fail(FixedReply::kPoolNameFindFailed, text);
  }
  const bool made = secondary.empty();
  if (made) {
    if (base::Error err = t.CreateShadowKIVVolume()) {
      const std::string text = base::Sprintf("Error creating new volume with error %s", err);
      qlog::Errorf("%s", text);
      return fail(FixedReply::kVolumeCreateFailed, text);
    }
  } else {
    auto spool = vfs::GetPoolDetailsForVolume(secondary);
    if (!spool) {
      const std::string text = base::Sprintf("Error getting pool details for secondary volume: %s", secondary);
      qlog::Errorf("%s", text);
      return fail(FixedReply::kPoolNameFindFailed, text);
    }
    if (spool->Name != pool->Name) {
      qlog::Errorf("primary volume(%s) pool(%s) is different from secondary volume(%s) pool(%s)", primary, pool->Name,
                   secondary, spool->Name);
    }
  }
  qlog::Infof("Creating tier with primary = %s, uniqueName = %s", primary, t.Secondary);
  const bool isPxt = !info.ShadowVolume.empty();
  if (base::Error err = t.CreatePair(isPxt)) {
    const std::string text = base::Sprintf("Failed to create tier file with primary = %s, secondary = %s", primary, t.Secondary);
    qlog::Warnf("%s", text);
    if (made) RollBackCreate(t, isPxt);
    return fail(FixedReply::kInternalError, text);
  }
  if (base::Error err = ModifyScripts(t, pool->Name, pool->Shared)) {
    const std::string text = base::Sprintf(
        "Failed to create tier file with primary = %s, secondary = %s while modifying scripts", primary, t.Secondary);
    qlog::Warnf("%s", text);
    if (made) RollBackCreate(t, isPxt);
    return fail(FixedReply::kInternalError, text);
  }
  if (!isPxt) {
    if (base::Error err = AddTierPairings(t)) {
      const std::string text = base::Sprintf("Failed to create tier pairing with primary = %s, secondary = %s", primary, t.Secondary);
      qlog::Errorf("%s", text);
      if (made) RollBackCreate(t, isPxt);
      rpc::RPCResp r;
      r.Err = true;
      r.HttpErrorCode = std::string(lmqerr::ErrQmvAgentSendToCIFSFailed);
      r.HttpErrorMessage = text;
      r.HttpRespCode = 500;
      return refuse(std::move(r));
    }
  }
  return t.Secondary;
}

base::Error ModifyScripts(const Tier& tier, const std::string& pool, bool shared) {
  if (!shared) return {};
  auto resource = vfs::GetResourceNameForSharedPool(pool);
  if (!resource) {
    const std::string text = base::Sprintf(
        "Resource script not updated for tier %s:%s, Error fetching resource name for pool(%s) with error %v",
        tier.Primary, tier.Secondary, pool, resource.error());
    qlog::Warnf("%s", text);
    return base::Error::New(text);
  }
  if (base::Error err = manage::UpdateClusterScriptForCreateTier(*resource, tier.Primary, tier.Secondary)) {
    const std::string text =
        base::Sprintf("Failed to update resource script for add tier, resource: %s, tier: %s-%s with error %v", *resource,
                      tier.Primary, tier.Secondary, err);
    qlog::Warnf("%s", text);
    (void)manage::UpdateClusterScriptForRemoveTier(*resource, tier.Primary, tier.Secondary);
    return base::Error::New(text);
  }
  return {};
}

base::Error DeleteTier(const std::string& primary, bool isPxt, const TierSocketAddresses& sockets) {
  const std::string text = base::Sprintf("Failed to delete KIV tier with given primary volume %s", primary);
  Tier t;
  t.Sockets = sockets;
  if (base::Error err = t.Init(primary, isPxt)) {
    // Without a readable marker the secondary is unknown: nothing can be undone. That is
    // success only when no state file says that something was done.
    Tier recorded;
    recorded.Primary = t.Primary;
    if (base::Error state_err = recorded.getPersistedState(); state_err || recorded.State != VOL_UNTIERED) {
      qlog::Errorf("%s", text);
      return lmqerr::New(lmqerr::ErrQmvAgentTierDeletionFailed, text, {err});
    }
    t.State = VOL_UNTIERED;
  }
  if (base::Error err = t.Delete(isPxt)) {
    qlog::Errorf("%s", text);
    return lmqerr::New(lmqerr::ErrQmvAgentTierDeletionFailed, text, {err});
  }
  return {};
}

base::Error Tier::Delete(bool isPxt) {
  qlog::Infof("Current state of tier is %d with value %s", State, StateValue);
  if (State == VOL_UNTIERED) return {};

  base::Error first;
  int left = VOL_UNTIERED;  // the highest step still in place after a failure
  auto failed = [&](base::Error err, int step) {
    if (!first) first = err;
    left = std::max(left, step);
  };

  const base::Error scripts = deleteFromPool();
  if (scripts) failed(scripts, PAIRING_STARTED);
  if (State >= CIFS_PAIR_COMPLETED) {
    if (base::Error err = SendEventToCIFS(true)) {
      qlog::Errorf("%s", base::Sprintf("Failed to remove cifs pairing for Primary volume %s in CIFS, error = %s", Primary, err));
      failed(err, CIFS_PAIR_COMPLETED);
    }
    qlog::Infof("CIFS unpairing completed ");
  }
  if (State >= KBP_PAIR_COMPLETED) {
    if (base::Error err = RemovePairFromKBP(Sockets, Primary, Secondary, true)) {
      qlog::Errorf("%s", base::Sprintf("Failed to remove kbp pairing for volume %s , error = %s", Primary, err));
      failed(err, KBP_PAIR_COMPLETED);
    }
    qlog::Infof("KBP unpairing completed ");
  }
  // The primary's marker names the secondary: it goes last, so that a retry of a failed step
  // still finds the secondary. The secondary's marker goes now.
  if (State >= PAIRING_COMPLETED) {
    base::Error err = RemoveSecondaryMarker(isPxt);
    if (err) {
      qlog::Errorf("%s", base::Sprintf("Failed to delete tier information files for Primary volume %s, error = %s", Primary, err));
      failed(err, PAIRING_COMPLETED);
    }
  }
  bool volume_left = false;
  if (State >= VOL_CREATE_COMPLETED && LMQCreatedSecondary) {
    // The volume goes only when everything else is undone: a retry of a failed step (the
    // cluster-script undo above all) still needs the secondary and its pool.
    base::Error err = first ? base::Error::New("kept until the other steps are undone") : DeleteShadowKIVVolume();
    if (err) {
      qlog::Errorf("%s", base::Sprintf("Failed to delete tier information files for Primary volume %s, error = %s", Primary, err));
      volume_left = true;
      failed(err, VOL_CREATE_COMPLETED);
    }
    qlog::Infof("Volume deleted %s ", Secondary);
  }
  if (State >= PAIRING_COMPLETED) {
    if (first) {
      left = std::max(left, static_cast<int>(PAIRING_COMPLETED));  // the primary's marker stays
    } else if (base::Error err = RemovePrimaryMarker(isPxt)) {
      qlog::Errorf("%s", base::Sprintf("Failed to delete tier information files for Primary volume %s, error = %s", Primary, err));
      failed(err, PAIRING_COMPLETED);
    }
    qlog::Infof(".vol.kiv and .sec.kiv files deleted ");
  }

  if (!first) {
    deleteStateFile();
    qlog::Infof("Completed tier deletion succesfully ");
    return {};
  }
  // Leave a state file from which a retry undoes exactly what is still in place.
  if (base::Error err = rewriteState(left, volume_left)) {
    qlog::Errorf("Could not record the remaining tier state for Primary volume %s, error = %s", Primary, err);
  }
  return first;
}

}  // namespace agents
