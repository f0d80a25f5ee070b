// agents/migrate/dircompletion.h: the completion tracking of the directories of shadow-volume runs.
//
// DirProcessCompletion (road.h) registers one tracker per directory and returns at once. A
// tracker counts its directory's "migrated" messages down from SizeOfDir; when the count
// steps from 1 to 0 it marks the directory processed in the journal ("setispxtprocessed",
// once) and tells its parent "migrated". "skipped" tells the parent at once; "closechannel"
// is passed on to the sub-directories' trackers and ends the tracker.
//
// All trackers are served by one thread that drains their queues in turn (pausing 2 ms
// after a busy pass, longer while all are idle), instead of one polling thread per
// directory; a message to a full queue waits in the sender's outbox. The messages and their
// order per queue are those of one thread per directory.
//
// A run ends its trackers with "closechannel" once its files are done. It first waits until
// the trackers have settled (SettleDirTrackers): the last "migrated" of a directory may still
// sit in its queue then, and "closechannel" would take its place unread, leaving that
// directory and its ancestors unmarked.
#pragma once

#include <cstddef>

#include "base/stop_signal.h"

namespace agents {

// Trackers registered and not yet ended.
std::size_t ActiveDirTrackers();

// Counts a directory request put on DirProcessWorkQ; its registration counts it off.
void DirRequestQueued();

// Waits until every queued directory request has been registered and a whole pass over the
// trackers, begun after this call, found nothing to do; or until `quit` closes.
void SettleDirTrackers(const base::StopSignal& quit);

}  // namespace agents
