#include "clients/jex/agents/tier/tierHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/gojson.h"
#include "base/utf8.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/rpcresp.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/tier/kbpIpcClient.h"
#include "clients/jex/agents/tier/mounts.h"
#include "shared/lmqerr/lmqerr.h"
#include "shared/manage/cluster_script.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/pools.h"
#include "shared/vfs/resources.h"
#include "shared/vfs/secondary_cache.h"

namespace agents {
namespace {

constexpr const char* kNoNames = "Neither secondary volume name nor suffix for volume creation are provided";
// A request that got its primary's lock after the agent began to stop touches nothing.
constexpr const char* kStopping = "The agent is stopping: the tier request was not started";

std::string RequestText(const rpc::Kiv2AgentTierOperationReqT& r) {
  return base::Sprintf("{%s %s %s %s %v}", r.Primary, r.Secondary, r.Suffix, r.ShadowVolume, r.IsDelete);
}

std::vector<std::uint8_t> MapperResp(bool exists, std::string_view secondary) {
  std::string json = std::string("{\"volumeExists\":") + (exists ? "true" : "false") + ",\"secVolName\":";
  base::AppendJsonString(json, secondary);
  json += '}';
  return {json.begin(), json.end()};
}

// The stubs on a secondary volume whose primary file is absent: each would lose its data with
// the volume. Their number and the first one found.
struct StubsWithoutPrimary {
  std::size_t count = 0;
  std::string example;
};

// Walks the secondary at `secondary` (links are not followed) and counts its migrated files
// that have nothing at the same path under `primary`. An error when a folder cannot be read.
base::Result<StubsWithoutPrimary> FindStubsWithoutPrimary(const std::string& secondary, const std::string& primary) {
  StubsWithoutPrimary found;
  std::vector<std::string> folders = {""};  // relative to the volume roots
  while (!folders.empty()) {
    const std::string rel = std::move(folders.back());
    folders.pop_back();
    const std::string folder = secondary + rel;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      base::Error err = base::Error::FromErrno(errno, "open", folder);
      if (fd >= 0) ::close(fd);
      return base::Fail(err);
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = rel + "/" + name;
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(child);
      } else if (S_ISREG(st.st_mode)) {
        const std::int32_t word = GetExtendedAttributeValue((secondary + child).c_str());
        if (word == -1 || !(static_cast<std::uint32_t>(word) & KbpstatAttributeBits::Migrated)) continue;
        struct stat pst;
        if (::lstat((primary + child).c_str(), &pst) == 0 || errno != ENOENT) continue;
        if (found.count++ == 0) found.example = secondary + child;
      }
    }
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) return base::Fail(base::Error::FromErrno(read_errno, "readdir", folder));
  }
  return found;
}

// Refuses the delete of a pair whose secondary holds a stub without its primary file: the
// reply names how many and one of them. Nothing is touched.
base::Error CheckNoStubsLeft(const Tier& t) {
  auto smount = MountPathOf(t.Secondary);
  if (!smount) return {};  // nothing mounted to hold a stub; a volume that is gone held none
  auto pmount = MountPathOf(t.Primary);
  if (!pmount) return pmount.error();
  auto stubs = FindStubsWithoutPrimary(*smount, *pmount);
  if (!stubs) {
    return base::Error::New(base::Sprintf("Cannot delete the tier of %s: the stubs on %s could not be counted: %s",
                                          t.Primary, t.Secondary, stubs.error()));
  }
  if (stubs->count == 0) return {};
  return base::Error::New(base::Sprintf(
      "Cannot delete the tier of %s: secondary volume %s holds %d stub(s) whose primary file is absent, such as %s; "
      "recall them first",
      t.Primary, t.Secondary, stubs->count, stubs->example));
}

// Undoes what a failed create did after making the secondary volume itself: the state file
// says how far it got. Ends with the state file reading VOL_UNTIERED when all is undone.
// What cannot be undone stays for a later delete, which finds the secondary by the primary's
// marker: a volume made before the pairing began is given its markers for that.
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
    Tier left;
    left.Primary = t.Primary;
    left.Secondary = t.Secondary;
    if (left.getPersistedState() || left.State >= PAIRING_COMPLETED || !left.LMQCreatedSecondary) return;
    if (base::Error mark = left.CreatePair(isPxt)) {
      qlog::Errorf("Could not record volume %s of the failed tier creation for a later delete, error = %s", left.Secondary, mark);
    }
    return;
  }
  qlog::Infof("Removed volume %s of the failed tier creation", t.Secondary);
  (void)t.persistState(VOL_UNTIERED);
}

// Claims `primary` for a tier change held for the whole request, so that no run of it starts
// meanwhile. While a run holds it, sets `reply` to the refusal (`fixed`, saying `what` could
// not be done and that nothing changed), logs it, and gives nothing.
std::optional<PrimaryClaim> ClaimForChange(const std::string& primary, std::string_view what, FixedReply fixed,
                                           rpc::RPCResp& reply) {
  base::Result<PrimaryClaim> change = CurrentEnv().primary_claims.TryChange(primary);
  if (change) return std::move(*change);
  const std::string text =
      base::Sprintf("Cannot %s %s: %s; nothing was changed, try again once it has ended", what, primary, change.error());
  qlog::Errorf("%s", text);
  reply = Reply(fixed, text);
  return std::nullopt;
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
  if (base::ValidUtf8(name) != name) return base::Sprintf("%s volume name %q must be UTF-8", what, name);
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
    if (ShutdownCh().IsClosed()) {
      reply = Reply(FixedReply::kTierDeletionFailed, kStopping);
      return {};
    }
    const auto change = ClaimForChange(req.Primary, "delete the tier of", FixedReply::kTierDeletionFailed, reply);
    if (!change) return {};
    std::string done;
    if (base::Error err = DeleteTier(req.Primary, !req.ShadowVolume.empty(), room.sockets, &done)) {
      reply = ReplyFor(err, FixedReply::kTierDeletionFailed);
    } else {
      reply = rpc::RPCResp{};
      reply.HttpErrorMessage = done;  // set only when nothing was deleted
      if (done.empty()) vfs::VolumeSecondaryNameCache().Erase(req.Primary);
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
    if (bad.empty() && base::EqualFoldAscii(derived.Secondary, req.Primary))
      bad = base::Sprintf("secondary volume name %q must differ from the primary volume name", derived.Secondary);
  }
  if (!bad.empty()) {
    qlog::Errorf("%s", bad);
    reply = Reply(FixedReply::kSecNameAndSuffixNotSpecified, bad);
    return {};
  }

  auto lock = room.locks.Lock(req.Primary);
  if (ShutdownCh().IsClosed()) {
    reply = Reply(FixedReply::kInternalError, kStopping);
    return {};
  }
  const auto change = ClaimForChange(req.Primary, "create a tier for", FixedReply::kSecNameAndSuffixNotSpecified, reply);
  if (!change) return {};
  // A primary whose marker names a secondary that still exists stays with it: pairing it again
  // would leave the stubs on that secondary without a way back.
  if (auto paired = PairedSecondaryOf(req.Primary, !req.ShadowVolume.empty()); paired && !paired->empty()) {
    Tier existing;
    existing.Primary = req.Primary;
    existing.Secondary = *paired;
    if (!existing.SecondaryGone()) {
      const std::string text = base::Sprintf("Volume %s is already paired with %s: delete that tier first", req.Primary, *paired);
      qlog::Errorf("%s", text);
      reply = Reply(FixedReply::kSecNameAndSuffixNotSpecified, text);
      return {};
    }
  }
  AdditionalInfo info;
  if (!req.ShadowVolume.empty()) {
    info.ShadowVolume = req.ShadowVolume;
    info.Primary = req.Primary;
  }
  base::Result<std::string> created = CreateTier(*room.clock, req.Primary, req.Secondary, req.Suffix, info, room.sockets);
  if (!created) {
    const rpc::RPCResp refused = ReplyFor(created.error(), FixedReply::kInternalError);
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

base::Result<std::string> CreateTier(base::Clock& clock, const std::string& primary, const std::string& secondary, const std::string& suffix,
                                     const AdditionalInfo& info, const TierSocketAddresses& sockets) {
  auto fail = [](FixedReply which, const std::string& text) { return base::Fail(RefusalError(which, text)); };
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
    if (base::Error err = t.CreateShadowKIVVolume(clock)) {
      const std::string text = base::Sprintf("Error creating new volume with error %s", err);
      qlog::Errorf("%s", text);
      if (t.State == VOL_CREATE_COMPLETED) RollBackCreate(t, !info.ShadowVolume.empty());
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
      return fail(FixedReply::kSendToCIFSFailed, text);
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

base::Error DeleteTier(const std::string& primary, bool isPxt, const TierSocketAddresses& sockets, std::string* done) {
  const std::string text = base::Sprintf("Failed to delete KIV tier with given primary volume %s", primary);
  Tier t;
  t.Sockets = sockets;
  if (base::Error err = t.Init(primary, isPxt)) {
    // Without a readable marker the secondary is unknown: nothing can be undone. That is
    // success when the state file says that nothing was made that would still be in place
    // (no volume made, no marker written); it is then removed, unless it says VOL_UNTIERED.
    Tier recorded;
    recorded.Primary = t.Primary;
    auto mount = MountPathOf(primary);
    struct stat st;
    const bool no_marker = mount && ::lstat((*mount + PrimaryMarkerName(isPxt)).c_str(), &st) != 0 && errno == ENOENT;
    if (recorded.getPersistedState() || !no_marker || recorded.State >= PAIRING_COMPLETED || recorded.LMQCreatedSecondary) {
      qlog::Errorf("%s", text);
      return lmqerr::New(lmqerr::ErrQmvAgentTierDeletionFailed, text, {err});
    }
    if (recorded.State != VOL_UNTIERED) recorded.deleteStateFile();
    return {};
  }
  // Whatever its state says, no delete answers while a migrated file would lose its way back.
  if (base::Error err = CheckNoStubsLeft(t)) {
    qlog::Errorf("%s", err);
    return lmqerr::New(lmqerr::ErrQmvAgentTierDeletionFailed, err.Text());
  }
  if (t.State == VOL_UNTIERED) {
    // No state recorded (a pair not made by a tier request): nothing is undone, and the reply
    // says so.
    const std::string kept = base::Sprintf(
        "No tier state is recorded for %s: its pair with %s was left as it is and nothing was deleted", primary,
        t.Secondary);
    qlog::Infof("%s", kept);
    if (done) *done = kept;
    return {};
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
  // A secondary volume that no longer exists takes its marker, its mount path and the file-
  // sharing server's pairing with it: those steps count as done.
  const bool gone = SecondaryGone();
  if (gone) qlog::Infof("Secondary volume %s of %s no longer exists: what it held is gone with it", Secondary, Primary);

  if (base::Error err = deleteFromPool()) failed(err, PAIRING_STARTED);
  if (State >= CIFS_PAIR_COMPLETED) {
    if (base::Error err = SendEventToCIFS(true)) {
      qlog::Errorf("%s", base::Sprintf("Failed to remove cifs pairing for Primary volume %s in CIFS, error = %s", Primary, err));
      failed(err, CIFS_PAIR_COMPLETED);
    }
    qlog::Infof("CIFS unpairing completed ");
  }
  bool kbp_failed = false;
  if (State >= KBP_PAIR_COMPLETED && !gone) {
    if (base::Error err = RemovePairFromKBP(Sockets, Primary, Secondary, true)) {
      qlog::Errorf("%s", base::Sprintf("Failed to remove kbp pairing for volume %s , error = %s", Primary, err));
      failed(err, KBP_PAIR_COMPLETED);
      kbp_failed = true;
    }
    qlog::Infof("KBP unpairing completed ");
  }
  // The primary's marker names the secondary: it goes last, once nothing else is left, so
  // that a retry of a failed step still finds the secondary. The secondary's marker goes now.
  if (State >= PAIRING_COMPLETED && !gone) {
    if (base::Error err = RemoveSecondaryMarker(isPxt)) {
      qlog::Errorf("%s", base::Sprintf("Failed to delete tier information files for Primary volume %s, error = %s", Primary, err));
      failed(err, PAIRING_COMPLETED);
    }
  }
  bool volume_left = false;
  if (State >= VOL_CREATE_COMPLETED && LMQCreatedSecondary && !gone) {
    // The file-sharing server's remove names the volume's mount path: a retry of it needs
    // the volume. Every other step can be retried without it.
    // The secondary is looked at again right before it goes: a stub made on it since the
    // delete began would go with it.
    base::Error err = kbp_failed ? base::Error::New("kept until the file-sharing server is told") : CheckNoStubsLeft(*this);
    if (!err) err = DeleteShadowKIVVolume();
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
