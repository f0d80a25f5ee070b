// agents/jobctl/running_jobs.h: the runs the agent knows (RunningJobs) and the last policy started
// on each volume (VolumePolicyMap).
//
// Both live in memory only, each behind a mutex of its own; no caller holds both at once.
// RunningJobs keeps the order in which run ids were first recorded, so that "the first entry
// naming a volume" is well defined.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace agents {

inline constexpr const char* kJobRunning = "running";
inline constexpr const char* kJobStopped = "stopped";

// One entry of RunningJobs.
struct jobinfo {
  std::uint64_t runid = 0;
  std::uint32_t instance = 0;
  std::string status;  // "running" or "stopped"
  std::string volume;  // the job's primary volume
  bool operator==(const jobinfo&) const = default;
};

// The run table of one running agent; its context holds one (agent_env.h).
class RunningJobs {
 public:
  // Records (or replaces) the entry of a run.
  void Put(std::uint64_t run_id, jobinfo info);
  // A copy of the entry; a zero entry when there is none.
  jobinfo Get(std::uint64_t run_id) const;
  // Sets the entry's status to "stopped", making a zero entry when there is none.
  void MarkStopped(std::uint64_t run_id);
  // The status of the first entry (in recording order) whose volume is `volume`; empty if none.
  std::string FirstStatusForVolume(const std::string& volume) const;
  // Deletes the entry; returns its volume (empty when there was none).
  std::string Remove(std::uint64_t run_id);
  // Whether the run's entry says "stopped" (an absent run is not stopped).
  bool IsStopped(std::uint64_t run_id) const;

 private:
  void PutLocked(std::uint64_t run_id, jobinfo info);

  mutable std::mutex mu_;
  std::map<std::uint64_t, jobinfo> entries_;
  std::vector<std::uint64_t> order_;  // run ids in the order they were first recorded
};

// The last policy started on each volume, of one running agent (agent_env.h).
class VolumePolicyMap {
 public:
  // The map as Go's %v prints it: "map[vol:policy ...]".
  std::string Dump() const;
  // The last policy started on `volume`; empty when none.
  std::string Last(const std::string& volume) const;
  void Set(const std::string& volume, const std::string& policy);
  void Erase(const std::string& volume);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> last_;
};

// The same operations on the tables of the installed agent context (agent_env.h), for the
// job-control service and the job runs.
namespace running_jobs {

void Put(std::uint64_t run_id, jobinfo info);
jobinfo Get(std::uint64_t run_id);
void MarkStopped(std::uint64_t run_id);
std::string FirstStatusForVolume(const std::string& volume);
std::string Remove(std::uint64_t run_id);
bool IsStopped(std::uint64_t run_id);

}  // namespace running_jobs

namespace volume_policy {

std::string Dump();
std::string Last(const std::string& volume);
void Set(const std::string& volume, const std::string& policy);
void Erase(const std::string& volume);

}  // namespace volume_policy

}  // namespace agents
