// agents/tier/tierState.h: one primary/secondary volume pair under creation or deletion
// (`Tier`), its ten recorded steps, the state file and the pair marker files.
//
//   Tier t;
//   if (auto err = t.New("VOL1")) ...           // records VOL_UNTIERED
//   t.uniqueNameForSecondary("sec");              // Secondary = "VOL1SEC"
//   t.CreateShadowKIVVolume(); t.CreatePair(false); AddTierPairings(t);
//
// Files, all under the volumes' mount paths from the mount table:
//   <primary>/._VELMARK/.vol.kiv.state   one step name per line, appended; the last is current
//   <primary>/._VELMARK/.vol.kiv (.vol.pxt), <secondary>/._VELMARK/.sec.kiv (.sec.pxt)
//                                        "<primary> <secondary>", no line end, mode 0000
// A path is never built when a volume's mount path cannot be found: that is an error.
// A "VOL_UNTIERED" line starts a new attempt: LMQCreatedSecondary reflects only the lines
// after the last one. A Tier is built for one request and used by one thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "clients/jex/agents/tier/kbpIpcClient.h"

namespace agents {

enum TierState {
  VOL_UNTIERED = 0,
  VOL_CREATE_STARTED = 1,
  VOL_CREATE_COMPLETED = 2,
  PAIRING_STARTED = 3,
  PAIRING_COMPLETED = 4,
  KBP_PAIR_STARTED = 5,
  KBP_PAIR_COMPLETED = 6,
  CIFS_PAIR_STARTED = 7,
  CIFS_PAIR_COMPLETED = 8,
  VOL_TIERED = 9,
};

inline constexpr std::array<const char*, 10> kTierStateNames = {
    "VOL_UNTIERED",     "VOL_CREATE_STARTED", "VOL_CREATE_COMPLETED", "PAIRING_STARTED",     "PAIRING_COMPLETED",
    "KBP_PAIR_STARTED", "KBP_PAIR_COMPLETED", "CIFS_PAIR_STARTED",    "CIFS_PAIR_COMPLETED", "VOL_TIERED"};

inline constexpr std::size_t kMaxSecondaryNameLength = 15;

// File names inside a volume's "._VELMARK" folder.
inline constexpr const char* kTierStateFile = "/._VELMARK/.vol.kiv.state";
std::string PrimaryMarkerName(bool pxt);    // "/._VELMARK/.vol.kiv" or ".vol.pxt"
std::string SecondaryMarkerName(bool pxt);  // "/._VELMARK/.sec.kiv" or ".sec.pxt"

// The name clash rule of a new secondary: while `name` equals one of `existing`, append the
// next number k (1, 2, ...) to the current name, cutting the name so that it stays at most 15
// bytes ("SEC" clashing three times gives "SEC123"). Cuts never split a UTF-8 character.
std::string DeduplicateVolumeName(std::string name, const std::vector<std::string>& existing);

struct Tier {
  std::string Primary;
  std::string Secondary;
  int State = 0;
  std::string StateValue;
  bool LMQCreatedSecondary = false;
  // Where the file-sharing and CIFS servers listen (the system's sockets unless told).
  TierSocketAddresses Sockets;

  // Sets Primary and records step 0.
  base::Error New(std::string_view primary);
  // Secondary from the primary's marker, then the state from the state file.
  base::Error Init(std::string_view primary, bool isPxt);

  // Appends step `s` to the state file (created 0644). The step is taken in memory even when
  // the file cannot be written.
  base::Error persistState(int s);
  // Reads the state file: State, StateValue, LMQCreatedSecondary. A missing file reads as
  // nothing (State unchanged). Errors: mount path unknown, a file that cannot be read.
  base::Error getPersistedState();
  // Removes the state file (logged on failure).
  void deleteStateFile();
  // Replaces the state file by a fresh attempt ending at step `s` (VOL_UNTIERED, then, when
  // `created`, VOL_CREATE_STARTED and VOL_CREATE_COMPLETED, then the steps from 3 up to `s`),
  // so that a later delete undoes exactly what is left.
  base::Error rewriteState(int s, bool created);

  // Secondary = Primary + the suffix's first (at most 7) bytes in upper case, cut to 15
  // bytes with "__" folded once when longer. Empty suffix: empty Secondary. Both cuts end
  // on a UTF-8 character boundary, so the name made is the name replied.
  void uniqueNameForSecondary(std::string_view suffix);

  // Steps 1 and 2: a unique name, the volume in the primary's pool, the primary's attributes.
  // A failure after the volume was made records step 2 all the same (the volume is there).
  // The pause that lets a new volume settle waits on `clock`.
  base::Error CreateShadowKIVVolume(base::Clock& clock);
  // Steps 3 and 4: both marker files, then the root's "velmark.metadata2".
  base::Error CreatePair(bool isPxt);
  // Removes both marker files; the secondary marker's not-found error when it is missing.
  base::Error DeletePair(bool isPxt);
  // The two halves of DeletePair for the delete sequence; a marker already gone is no error.
  base::Error RemovePrimaryMarker(bool isPxt);
  base::Error RemoveSecondaryMarker(bool isPxt);
  base::Error DeleteShadowKIVVolume();
  // Undoes the cluster-script edit of a shared pool. A secondary that no longer exists is
  // taken to have been in the primary's pool, where the create made the edit.
  base::Error deleteFromPool();
  // Whether the secondary volume no longer exists: it has no mount line and no pool, all of
  // whose volume lists could be read, holds it.
  bool SecondaryGone() const;

  // Steps 5 and 6 (Part of AddTierPairings).
  base::Error SendAddTierEventToKBP();
  base::Error SendRemoveTierEventToKBP(bool force);
  // On an add records step 7, and 8 when the server answered 0. Best effort: a refusal or a
  // short reply is only logged. An add whose secondary mount path is unknown is refused.
  base::Error SendEventToCIFS(bool remove);
  // Step 9.
  base::Error Tiered();

  // The undo sequence by state (tierHandler.cpp).
  base::Error Delete(bool isPxt);

 private:
  base::Result<std::string> StateFilePath() const;
};
void GoFormat(std::string& out, const Tier& t, bool plus);

// The two add notices and step 9. A refused file-sharing notice is an lmqerr record
// "ErrQmvAgentSendToCIFSFailed"; the CIFS notice is best effort.
base::Error AddTierPairings(Tier t);

}  // namespace agents
