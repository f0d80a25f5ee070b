/*
 * Keeps the on-disk record of one tier pair: a state file of step names appended under the
 * primary's mount path, and two marker files naming the pair, all found through MountPathOf. Each
 * create step appends its name before and after its work, so a later Init can tell which steps
 * were reached and whether this attempt made the secondary; rewriteState replaces that record
 * wholesale. Creation runs New, uniqueNameForSecondary, CreateShadowKIVVolume, CreatePair and
 * AddTierPairings in that order. The delete helpers remove markers, the volume and the
 * cluster-script edit, each treating an object already gone as its own case.
 */
#include "clients/jex/agents/tier/tierState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "base/whole_file.h"
#include "clients/jex/agents/tier/kbpIpcClient.h"
#include "clients/jex/agents/tier/mounts.h"
#include "clients/jex/shared/xattrcopy.h"
#include "shared/lmqerr/lmqerr.h"
#include "shared/manage/cluster_script.h"
#include "shared/manage/volume.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/cluster_vols.h"
#include "shared/vfs/lines.h"
#include "shared/vfs/pools.h"
#include "shared/vfs/resources.h"

namespace agents {
namespace {

// The pause after AddVolume before the primary's attributes are copied, waited on the Clock given
// to CreateShadowKIVVolume.
constexpr std::chrono::seconds kSettleAfterAddVolume{2};

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes at or above 0x80 valid arguments for std::toupper; the
  // length never changes, which uniqueNameForSecondary relies on when it subtracts the tail's
  // size.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Go's strings.ReplaceAll(s, "__", "_"): one pass, left to right, without overlaps.
std::string FoldDoubleUnderscores(std::string_view s) {
  // Three underscores fold to two: in "a___b" the first pair becomes one and the third is copied,
  // giving "a__b".
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "__") == 0) {
      out += '_';
      i += 2;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The longest start of `s` of at most `n` bytes that does not end inside a UTF-8 character
// (a byte that is not UTF-8 counts as a character of its own).
std::string_view CutOnCharacter(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  // Stops before the first character that would cross `n`: for "aé" (3 bytes) and n = 2 the result
  // is "a", since the two-byte é would end at byte 3.
  while (end < s.size()) {
    const std::size_t next = end + base::DecodeRune(s.substr(end)).size;
    if (next > n) break;
    end = next;
  }
  return s.substr(0, end);
}

// The position of `name` in kTierStateNames, which equals its TierState value; nullopt for a line
// that names no step.
std::optional<int> StepNumber(std::string_view name) {
  for (std::size_t i = 0; i < kTierStateNames.size(); ++i)
    if (name == kTierStateNames[i]) return static_cast<int>(i);
  return std::nullopt;
}

// The folder of `path`, which must be a folder and not a link to one; `op` names the step in
// the error.
base::Result<std::string> OwnFolder(const std::string& path, const char* op) {
  // With no '/' in `path`, rfind gives npos and the whole path is taken as the folder.
  std::string folder = path.substr(0, path.rfind('/'));
  struct stat dir {};
  // lstat does not follow a link, so a folder reached through a symbolic link fails the S_ISDIR
  // check with ENOTDIR.
  if (::lstat(folder.c_str(), &dir) != 0) return base::Fail(base::Error::FromErrno(errno, op, path));
  if (!S_ISDIR(dir.st_mode)) return base::Fail(base::Error::FromErrno(ENOTDIR, op, path));
  return folder;
}

// Writes `text` as the whole content of `path` with permission bits 0000.
base::Error WriteMarker(const std::string& path, std::string_view text) { return base::WriteWholeFile(path, text, 0000); }

// Status of `path`: nil when it exists, an errno error otherwise (ENOENT when missing).
base::Error Stat(const std::string& path) {
  struct stat st;
  // lstat: a dangling link still counts as existing.
  if (::lstat(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat", path);
  return {};
}

base::Error Remove(const std::string& path) {
  // A missing folder yields lstat's ENOENT before any unlink, which RemoveMarker treats as the
  // marker being gone.
  if (const auto own = OwnFolder(path, "remove"); !own) return own.error();
  if (::unlink(path.c_str()) != 0) return base::Error::FromErrno(errno, "remove", path);
  return {};
}

}  // namespace

std::string PrimaryMarkerName(bool pxt) { return pxt ? "/._VELMARK/.vol.pxt" : "/._VELMARK/.vol.kiv"; }
std::string SecondaryMarkerName(bool pxt) { return pxt ? "/._VELMARK/.sec.pxt" : "/._VELMARK/.sec.kiv"; }

std::string DeduplicateVolumeName(std::string name, const std::vector<std::string>& existing) {
  // `k` grows across clashes and each number is appended to the already extended name: with "SEC",
  // "SEC1" and "SEC12" existing, the name becomes SEC1, SEC12, then SEC123.
  int k = 0;
  for (bool clash = true; clash;) {
    clash = false;
    for (const auto& v : existing) {
      if (v != name) continue;
      ++k;
      const std::string digits = std::to_string(k);
      name += digits;
      // Over 15 bytes, the extended name is cut to 15 minus the digits' length and the digits
      // appended again: a 15-byte name clashing once becomes its first 14 bytes plus "1".
      if (name.size() > kMaxSecondaryNameLength) {
        name = std::string(CutOnCharacter(name, kMaxSecondaryNameLength - digits.size())) + digits;
      }
      clash = true;
      // After any change the list is scanned again from its start, since the new name may equal an
      // entry already passed.
      break;
    }
  }
  return name;
}

void GoFormat(std::string& out, const Tier& t, bool) {
  // Ignores the plus flag and prints the five recorded fields in braces, the form %v shows in the
  // log lines.
  base::AppendSprintf(out, "{%s %s %d %s %v}", t.Primary, t.Secondary, t.State, t.StateValue, t.LMQCreatedSecondary);
}

base::Result<std::string> Tier::StateFilePath() const {
  auto mount = MountPathOf(Primary);
  if (!mount) return base::Fail(mount.error());
  // kTierStateFile begins with '/', so it is joined directly to the mount path.
  return *mount + kTierStateFile;
}

base::Error Tier::New(std::string_view primary) {
  Primary = std::string(primary);
  // The VOL_UNTIERED line opens a new attempt in the appended file, where the reader resets
  // LMQCreatedSecondary.
  return persistState(VOL_UNTIERED);
}

base::Error Tier::persistState(int s) {
  State = s;
  // A step outside 0..9 leaves StateValue at its old text, so the appended line repeats the
  // previous step name.
  if (s >= 0 && s <= 9) StateValue = kTierStateNames[static_cast<std::size_t>(s)];
  auto path = StateFilePath();
  if (!path) {
    qlog::Errorf("Could not open config file for writing %s , error = %s\n", Primary + kTierStateFile, path.error());
    return path.error();
  }
  // O_APPEND keeps earlier steps as history; O_NOFOLLOW makes the open fail when the state file is
  // a symbolic link.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    base::Error err = base::Error::FromErrno(errno, "open", *path);
    qlog::Errorf("Could not open config file for writing %s , error = %s\n", *path, err);
    return err;
  }
  const std::string line = StateValue + "\n";
  base::Error err;
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    // A short write that sets no errno is reported as EIO.
    err = base::Error::FromErrno(errno ? errno : EIO, "write", *path);
    qlog::Errorf("Could not write to file %s , error = %s\n", *path, err);
  }
  // Logged even when the write failed; the descriptor is closed before returning, and State keeps
  // `s` either way.
  qlog::Infof("Writing to file %s %d %s\n", *path, s, StateValue);
  ::close(fd);
  return err;
}

base::Error Tier::getPersistedState() {
  auto path = StateFilePath();
  if (!path) return path.error();
  auto content = vfs::internal::ReadFile(*path);
  if (!content) {
    // A missing state file is no error and leaves State, StateValue and LMQCreatedSecondary as
    // they were.
    if (content.error().Errno() == ENOENT) return {};
    return content.error();
  }
  // StateValue ends as the last line; for VOL_UNTIERED, VOL_CREATE_STARTED, VOL_CREATE_COMPLETED,
  // VOL_UNTIERED, LMQCreatedSecondary ends false because the final attempt made nothing.
  base::Error err = vfs::internal::ForEachLine(*content, [this](std::string_view line) {
    StateValue = std::string(line);
    // Each VOL_UNTIERED begins a new attempt; only its own lines tell who made the secondary.
    if (line == kTierStateNames[VOL_UNTIERED]) LMQCreatedSecondary = false;
    if (line == kTierStateNames[VOL_CREATE_COMPLETED]) LMQCreatedSecondary = true;
    return true;
  });
  qlog::Infof("Read value %s  %s\n", *path, StateValue);
  // An unknown last line leaves State at its previous number while StateValue holds that text.
  if (const auto n = StepNumber(StateValue)) State = *n;
  return err;
}

void Tier::deleteStateFile() {
  auto path = StateFilePath();
  // When the path cannot be built, its error goes on to the log instead of a stat result.
  base::Error err = path ? Stat(*path) : path.error();
  // An absent state file is the wanted result and is not logged.
  if (err && err.Errno() == ENOENT) return;
  if (!err) err = Remove(*path);
  if (err) qlog::Errorf("%s", base::Sprintf("Failed to delete tier state file for Primary volume = %s, error = %s", Primary, err));
}

base::Error Tier::rewriteState(int s, bool created) {
  auto path = StateFilePath();
  if (!path) return path.error();
  // Written whole, not appended, so earlier attempts are dropped; for s = PAIRING_COMPLETED with
  // `created`, the file holds five lines, VOL_UNTIERED through PAIRING_COMPLETED.
  std::string content = std::string(kTierStateNames[VOL_UNTIERED]) + "\n";
  if (created) content += std::string(kTierStateNames[VOL_CREATE_STARTED]) + "\n" + kTierStateNames[VOL_CREATE_COMPLETED] + "\n";
  // The loop stops at VOL_TIERED, and an `s` below PAIRING_STARTED adds no step lines.
  for (int i = PAIRING_STARTED; i <= s && i <= VOL_TIERED; ++i) content += std::string(kTierStateNames[static_cast<std::size_t>(i)]) + "\n";
  if (base::Error err = base::WriteWholeFile(*path, content, 0644)) return err;
  // Re-reading sets State, StateValue and LMQCreatedSecondary from what was just written, so
  // memory and file agree.
  return getPersistedState();
}

base::Error Tier::Init(std::string_view primary, bool isPxt) {
  Primary = std::string(primary);
  // When PairedSecondaryOf fails, the state file is not read at all.
  auto secondary = PairedSecondaryOf(primary, isPxt);
  if (!secondary) {
    qlog::Errorf("Failed to get secondary volume info for volume %s with error %v", Primary, secondary.error());
    return secondary.error();
  }
  Secondary = *secondary;
  if (base::Error err = getPersistedState()) {
    qlog::Errorf("Failed to get tier state info for volume %s with error %v", Primary, err);
    return err;
  }
  qlog::Debugf("Tier structure is %v", *this);
  return {};
}

void Tier::uniqueNameForSecondary(std::string_view suffix) {
  if (suffix.empty()) {
    Secondary.clear();
    return;
  }
  // The suffix is cut to 7 bytes on a character boundary before upper-casing, so the tail always
  // fits within 15 bytes.
  const std::string tail = Upper(CutOnCharacter(suffix, 7));
  std::string name = Primary + tail;
  // Primary "ABCDEFGHIJKLMN" with suffix "sec" gives 17 bytes; the name is cut to 12 bytes,
  // "ABCDEFGHIJKL", and "SEC" appended for 15; only here are "__" pairs folded, which can shorten
  // it further.
  if (name.size() > kMaxSecondaryNameLength) {
    name = FoldDoubleUnderscores(std::string(CutOnCharacter(name, kMaxSecondaryNameLength - tail.size())) + tail);
  }
  Secondary = name;
}

base::Error Tier::CreateShadowKIVVolume(base::Clock& clock) {
  (void)persistState(VOL_CREATE_STARTED);
  std::vector<std::string> existing;
  // Names come from the local pools and from the cluster's blank-separated list, whose C string is
  // released with free.
  vfs::GetAllVolumesForLocalPools(existing);
  if (char* cluster = GetAllClusterVols()) {
    for (auto v : vfs::internal::SplitBlanks(cluster))
      if (!v.empty()) existing.emplace_back(v);
    std::free(cluster);
  }
  qlog::Debugf("Existing volume names = %v\n", existing);
  // The deduplicated name replaces the one from uniqueNameForSecondary, so callers must read
  // Secondary back afterwards.
  Secondary = DeduplicateVolumeName(Secondary, existing);

  // The new volume goes into the primary's pool and takes its attributes from the same record.
  auto info = manage::GetVolumeInfo("TIERCREATE", Primary);
  if (!info) {
    qlog::Errorf("%s", base::Sprintf("Error getting pool details for volume: %s : %s ", Primary, info.error()));
    return info.error();
  }
  qlog::Infof("Adding new Secondary volume = %s\n", Secondary);
  // A failure here leaves VOL_CREATE_STARTED as the last step, so nothing records a volume as
  // made.
  if (base::Error err = manage::AddVolume(info->PoolName, Secondary)) {
    qlog::Errorf("Volume creation failed for volume: %s", Secondary);
    return err;
  }
  clock.SleepFor(kSettleAfterAddVolume);
  // Selects which of the primary's attributes SetVolumeInfo copies; only the ninth flag is false.
  manage::VolumeAttributeMask mask{true, true, true, true, true, true, true, true, false, true, true, true, true, true};
  if (base::Error err = manage::SetVolumeInfo("TIERCREATE", Secondary, info->Attributes, mask)) {
    qlog::Errorf("Attribute copy failed for Secondary volume: %s", Secondary);
    // The volume is there: the state says so, for the caller that takes it away again.
    (void)persistState(VOL_CREATE_COMPLETED);
    return err;
  }
  return persistState(VOL_CREATE_COMPLETED);
}

base::Error Tier::CreatePair(bool isPxt) {
  (void)persistState(PAIRING_STARTED);
  // PAIRING_STARTED is recorded before these lookups, so a failure here leaves it as the last
  // step.
  auto pmount = MountPathOf(Primary);
  if (!pmount) {
    qlog::Errorf("Could not get volume information from /etc/mtab file %s , error = %s\n", Primary, pmount.error());
    return pmount.error();
  }
  auto smount = MountPathOf(Secondary);
  if (!smount) {
    qlog::Errorf("Could not get volume information from /etc/mtab file %s , error = %s\n", Secondary, smount.error());
    return smount.error();
  }
  // Both markers carry "<primary> <secondary>"; the primary's is written first, and when it fails
  // the secondary's is not written.
  const std::string text = Primary + " " + Secondary;
  for (const std::string& path : {*pmount + PrimaryMarkerName(isPxt), *smount + SecondaryMarkerName(isPxt)}) {
    if (base::Error err = WriteMarker(path, text)) {
      qlog::Errorf("Could not write tier information in config file %s , error = %s\n", path, err);
      return err;
    }
  }
  // A failed copy is logged, yet PAIRING_COMPLETED is still recorded and the error returned.
  base::Error copy = shared::CopyXattr(*pmount, *smount, "velmark.metadata2");
  if (copy) {
    qlog::Errorf("Failed to copy trustees from Primary volume path %s to Secondary volume path %s, error = %s\n",
                 *pmount, *smount, copy);
  }
  (void)persistState(PAIRING_COMPLETED);
  return copy;
}

base::Error Tier::DeletePair(bool isPxt) {
  auto pmount = MountPathOf(Primary);
  if (!pmount) return pmount.error();
  const std::string pmarker = *pmount + PrimaryMarkerName(isPxt);
  base::Error st = Stat(pmarker);
  // The primary marker is removed unless stat reports it absent, so a stat error other than ENOENT
  // still leads to a removal attempt.
  if (!st || st.Errno() != ENOENT) {
    if (base::Error err = Remove(pmarker)) {
      qlog::Errorf("%s", base::Sprintf("Failed to delete tier configuration file for Primary volume = %s, error = %s", Primary, err));
      return err;
    }
  }
  auto smount = MountPathOf(Secondary);
  if (!smount) return smount.error();
  const std::string smarker = *smount + SecondaryMarkerName(isPxt);
  // Unlike the primary's, a missing secondary marker returns its ENOENT error, after the primary
  // marker has already been removed.
  if (base::Error err = Stat(smarker); err && err.Errno() == ENOENT) return err;
  if (base::Error err = Remove(smarker)) {
    qlog::Errorf("%s", base::Sprintf("Failed to delete tier configuration file for Secondary volume = %s, error = %s", Secondary, err));
    return err;
  }
  return {};
}

namespace {

base::Error RemoveMarker(std::string_view volume, const std::string& name) {
  auto mount = MountPathOf(volume);
  if (!mount) return mount.error();
  base::Error err = Remove(*mount + name);
  // A missing marker, or a missing marker folder, counts as removed; an unknown mount path is
  // still an error.
  return err && err.Errno() == ENOENT ? base::Error() : err;
}

}  // namespace

base::Error Tier::RemovePrimaryMarker(bool isPxt) { return RemoveMarker(Primary, PrimaryMarkerName(isPxt)); }
base::Error Tier::RemoveSecondaryMarker(bool isPxt) { return RemoveMarker(Secondary, SecondaryMarkerName(isPxt)); }

base::Error Tier::DeleteShadowKIVVolume() {
  // RemoveVolume's error is not passed on; the returned error carries only the text naming the
  // volume.
  if (manage::RemoveVolume(Secondary)) {
    const std::string text = base::Sprintf("Volume deletion failed for volume: %s", Secondary);
    qlog::Errorf("Could not delete shadow volume, err: %s %s", Secondary, text);
    return base::Error::New(text);
  }
  qlog::Infof("Sucessfully deleted volume : %s", Secondary);
  return {};
}

bool Tier::SecondaryGone() const {
  // A name still in the mount table means the volume exists; an unreadable pool list or volume
  // list answers false, so the volume is gone only when every list was read and none holds it.
  if (Secondary.empty() || MountPathOf(Secondary)) return false;
  auto pools = vfs::GetPoolList();
  if (!pools) return false;
  for (const auto& pool : *pools) {
    auto volumes = vfs::GetVolumeList(pool.Name);
    if (!volumes || std::find(volumes->begin(), volumes->end(), Secondary) != volumes->end()) return false;
  }
  return true;
}

base::Error Tier::deleteFromPool() {
  auto ppool = vfs::GetPoolDetailsForVolume(Primary);
  auto spool = vfs::GetPoolDetailsForVolume(Secondary);
  // A secondary without pool details that is proven gone is taken to share the primary's pool, so
  // the shared-pool edit can still be undone.
  if (ppool && !spool && SecondaryGone()) spool = ppool;
  if (!ppool || !spool) {
    const std::string text = base::Sprintf("Failed to get pool details for volumes %s %s, error = %s %s", Primary, Secondary,
                                           ppool ? base::Error() : ppool.error(), spool ? base::Error() : spool.error());
    qlog::Errorf("%s", text);
    return base::Error::New(text);
  }
  // Different pools leave nothing to undo: the mismatch is logged and success returned.
  if (ppool->Name != spool->Name) {
    qlog::Errorf("Primary volume(%s) pool(%s) is different from Secondary volume(%s) pool(%s)", Primary, ppool->Name,
                 Secondary, spool->Name);
    return {};
  }
  // Only a shared pool carries a cluster-script edit; an unshared one returns success.
  if (!ppool->Shared) return {};
  auto resource = vfs::GetResourceNameForSharedPool(ppool->Name);
  if (!resource) {
    qlog::Warnf("Resource script not updated for remove tier %s:%s, Error fetching resource name for pool(%s)", Primary,
                Secondary, ppool->Name);
    return resource.error();
  }
  if (base::Error err = manage::UpdateClusterScriptForRemoveTier(*resource, Primary, Secondary)) {
    qlog::Warnf("Failed to update cluster script for remove tier for Primary volume %s, error = %s", Primary, err);
    return err;
  }
  return {};
}

base::Error Tier::SendAddTierEventToKBP() {
  auto mount = MountPathOf(Secondary);
  if (!mount) {
    qlog::Errorf("%s", mount.error());
    return mount.error();
  }
  qlog::Debugf("Sending add tier event to KBP %v, %s", *this, *mount);
  (void)persistState(KBP_PAIR_STARTED);
  if (base::Error err = SendEventToKBP(Sockets, 1, 1, EncodeAddTierEvent(Primary, Secondary, *mount))) {
    qlog::Errorf("Could not send create tier event to KBP, err: %s", err);
    return err;
  }
  (void)persistState(KBP_PAIR_COMPLETED);
  return {};
}

// Delegates to RemovePairFromKBP with the same sockets and records no step.
base::Error Tier::SendRemoveTierEventToKBP(bool force) { return RemovePairFromKBP(Sockets, Primary, Secondary, force); }

base::Error Tier::SendEventToCIFS(bool remove) {
  // A remove sends an empty mount path and records no steps.
  std::string mount;
  if (!remove) {
    auto m = MountPathOf(Secondary);
    if (!m) {
      qlog::Errorf("Could not connect to CIFS : %s\n", m.error());
      return m.error();
    }
    mount = *m;
    (void)persistState(CIFS_PAIR_STARTED);
  }
  auto answer = ExchangeWithCIFS(Sockets, EncodeCifsMessage(remove ? 1 : 0, Primary, Secondary, mount));
  if (!answer) return answer.error();
  // A reply that carries no number, or a non-zero one, records no step 8; both still return
  // success.
  if (!remove && answer->has_value() && **answer == 0) (void)persistState(CIFS_PAIR_COMPLETED);
  return {};
}

base::Error Tier::Tiered() { return persistState(VOL_TIERED); }

// Takes the Tier by value: its steps reach the state file, but the caller's copy keeps its old
// State and StateValue.
base::Error AddTierPairings(Tier t) {
  if (base::Error err = t.SendAddTierEventToKBP()) {
    const std::string text = base::Sprintf("Could not send tier creation information to KBP with error %v", err);
    qlog::Errorf("%s", text);
    // A refused file-sharing notice stops here, before the CIFS notice and step 9; the text
    // carries the underlying error.
    return lmqerr::New(lmqerr::ErrQmvAgentSendToCIFSFailed, text);
  }
  if (base::Error err = t.SendEventToCIFS(false)) {
    qlog::Errorf("Could not send tier creation information to CIFS with error %v", err);
  }
  (void)t.Tiered();
  return {};
}

}  // namespace agents
