// agents/jobctl/jobstatus.h: the status list of a run and the checks every worker makes before each
// step of it.
//
// The walk and the file workers append "failed", "paused" or "completed with errors" entries;
// the run folds them into its outcome once all its files are done (jobrun.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace agents {

inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusPaused = "paused";
inline constexpr const char* kStatusCompletedWithErrors = "completed with errors";

// A run's secondary volume as its checks resolved it: the pair's names, whether it is the
// shadow pair, and the device and inode of the secondary's root.
struct SecondaryRoot {
  std::string primary, secondary;
  bool shadow = false;
  std::uint64_t dev = 0, ino = 0;
};

struct StatusData {
  std::vector<std::string> Status;        // status words, appended only
  std::vector<std::string> StatusString;  // the detail text of the entry at the same index
  std::mutex Mu;
  // Looked up once where the run starts, before its files are handed out (unset: each file
  // looks it up): a migration's primary mount path from its root (for the stubs), a recall's
  // primary volume.
  std::optional<base::Result<std::string>> PrimaryMount;
  std::optional<std::string> PrimaryVolume;
  // A migration's secondary as its checks resolved it: a stub is made only while the root
  // still is that volume (stub.h).
  std::optional<SecondaryRoot> Secondary;
};

void MarkStatusAsFailed(StatusData& status, const std::string& text);
void MarkStatusAsPaused(StatusData& status, const std::string& text);
void MarkStatusAsCompletedWithErrors(StatusData& status, const std::string& text);

// Whether the run has a "failed" / "paused" entry.
bool IsJobAlreadyAborted(StatusData& status);
bool IsJobPaused(StatusData& status);
// Whether the run was stopped: its RunningJobs entry says "stopped", or the agent is shutting
// down (every run still going then ends as stopped).
bool IsJobStopped(std::uint64_t run_id);
// Whether the event socket last reported the volume offline.
bool IsVolumeOffline(const std::string& volume);

// Asked before each directory and file: false (with an entry added where the cause is new)
// when the run failed, its volume went offline, it was stopped, or it is paused. `volume` is
// the primary volume's bare name.
bool IsJobValid(const std::string& volume, std::uint64_t run_id, StatusData& status);

}  // namespace agents
