/*
 * Records a run's status entries under its mutex and answers, before each step of a run, whether
 * that run may go on. Append adds a word and its text together, and Has searches the words and, on
 * a hit, copies out the texts. IsJobValid checks in a fixed order: an existing failure, an offline
 * volume, a stop request, then a pause. It adds a "failed" entry only for the two causes that are
 * found outside the status list.
 */
#include "clients/jex/agents/jobctl/jobstatus.h"

#include <algorithm>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/running_jobs.h"
#include "clients/jex/agents/platform/volevent.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

// Both vectors grow under the same lock, so the text at index i always belongs to the word at
// index i.
void Append(StatusData& status, const char* word, const std::string& text) {
  std::lock_guard lock(status.Mu);
  status.Status.emplace_back(word);
  status.StatusString.push_back(text);
}

// On a match, texts receives every detail text of the run, not only the matching entry's; on a
// miss it is left untouched.
bool Has(StatusData& status, std::string_view word, std::vector<std::string>& texts) {
  std::lock_guard lock(status.Mu);
  const bool found = std::find(status.Status.begin(), status.Status.end(), word) != status.Status.end();
  if (found) texts = status.StatusString;
  return found;
}

}  // namespace

void MarkStatusAsFailed(StatusData& status, const std::string& text) {
  Append(status, kStatusFailed, text);
  qlog::Errorf("Marking job as failed with error %s\n", text);
}

void MarkStatusAsPaused(StatusData& status, const std::string& text) {
  Append(status, kStatusPaused, text);
  qlog::Errorf("Marking job as paused with error %s\n", text);
}

void MarkStatusAsCompletedWithErrors(StatusData& status, const std::string& text) {
  Append(status, kStatusCompletedWithErrors, text);
  qlog::Errorf("Marking job as  completed with error %s\n", text);
}

bool IsJobAlreadyAborted(StatusData& status) {
  std::vector<std::string> texts;
  if (!Has(status, kStatusFailed, texts)) return false;
  qlog::Infof("Job with run id %s is failed.", texts);
  return true;
}

bool IsJobPaused(StatusData& status) {
  std::vector<std::string> texts;
  if (!Has(status, kStatusPaused, texts)) return false;
  qlog::Infof("Job with run id %s is paused.", texts);
  return true;
}

bool IsJobStopped(std::uint64_t run_id) {
  // A run counts as stopped either by its own entry or once the shutdown channel is closed, so a
  // shutdown ends every run that asks.
  if (!running_jobs::IsStopped(run_id) && !ShutdownCh().IsClosed()) return false;
  qlog::Infof("Job with run id %u is stopped.", run_id);
  return true;
}

bool IsVolumeOffline(const std::string& volume) {
  if (VolumeEventState(volume) != kVolumeOffline) return false;
  qlog::Infof("Volume %s is offline.", volume);
  return true;
}

bool IsJobValid(const std::string& volume, std::uint64_t run_id, StatusData& status) {
  // Checked first, so a run that already failed is not given a second "failed" entry by the later
  // checks.
  if (IsJobAlreadyAborted(status)) {
    qlog::Errorf("RunId %d has failed since job already aborted\n", run_id);
    return false;
  }
  if (IsVolumeOffline(volume)) {
    qlog::Errorf("Volume offline detected , ending directory traversal for volume %s\n", volume);
    MarkStatusAsFailed(status, "volume offline");
    return false;
  }
  if (IsJobStopped(run_id)) {
    qlog::Infof("RunId %d is asked to be stopped\n", run_id);
    MarkStatusAsFailed(status, "stopped");
    return false;
  }
  if (IsJobPaused(status)) {
    qlog::Errorf("RunId %d is paused\n", run_id);
    return false;
  }
  return true;
}

}  // namespace agents
