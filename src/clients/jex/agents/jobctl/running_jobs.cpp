/*
 * Keeps the per-agent run table and volume-to-policy map, each behind its own mutex, and free
 * functions that forward each call to the tables of CurrentEnv(). The run table pairs a map from
 * run id to entry with order_, which lists run ids in the order they were first recorded. Each
 * insert and remove updates both under mu_, so every id in order_ has an entry.
 */
#include "clients/jex/agents/jobctl/running_jobs.h"

#include <algorithm>

#include "base/gofmt.h"
#include "clients/jex/agents/jobctl/agent_env.h"

namespace agents {

void RunningJobs::PutLocked(std::uint64_t run_id, jobinfo info) {
  // insert_or_assign reports fresh only for a new id, so replacing an entry keeps its original
  // place in order_.
  auto [it, fresh] = entries_.insert_or_assign(run_id, std::move(info));
  if (fresh) order_.push_back(run_id);
}

void RunningJobs::Put(std::uint64_t run_id, jobinfo info) {
  std::lock_guard lock(mu_);
  PutLocked(run_id, std::move(info));
}

jobinfo RunningJobs::Get(std::uint64_t run_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(run_id);
  return it == entries_.end() ? jobinfo{} : it->second;
}

void RunningJobs::MarkStopped(std::uint64_t run_id) {
  std::lock_guard lock(mu_);
  jobinfo info;
  // An unknown run gets a zero entry with only the status set, so its volume is empty and it
  // matches only a lookup for the empty volume.
  if (auto it = entries_.find(run_id); it != entries_.end()) info = it->second;
  info.status = kJobStopped;
  PutLocked(run_id, std::move(info));
}

std::string RunningJobs::FirstStatusForVolume(const std::string& volume) const {
  std::lock_guard lock(mu_);
  // Walking order_ rather than the map makes the earliest-recorded run for the volume win. at()
  // cannot throw while order_ and entries_ stay in step.
  for (const std::uint64_t id : order_) {
    const jobinfo& info = entries_.at(id);
    if (info.volume == volume) return info.status;
  }
  return "";
}

std::string RunningJobs::Remove(std::uint64_t run_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(run_id);
  if (it == entries_.end()) return "";
  // The volume is moved out before erase destroys the entry. An absent run and an entry with an
  // empty volume both return "".
  std::string volume = std::move(it->second.volume);
  entries_.erase(it);
  order_.erase(std::find(order_.begin(), order_.end(), run_id));
  return volume;
}

bool RunningJobs::IsStopped(std::uint64_t run_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(run_id);
  return it != entries_.end() && it->second.status == kJobStopped;
}

std::string VolumePolicyMap::Dump() const {
  std::lock_guard lock(mu_);
  // std::map iterates in volume order, so the dump text is deterministic.
  return base::Sprintf("%v", last_);
}

std::string VolumePolicyMap::Last(const std::string& volume) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(volume);
  return it == last_.end() ? "" : it->second;
}

void VolumePolicyMap::Set(const std::string& volume, const std::string& policy) {
  std::lock_guard lock(mu_);
  last_[volume] = policy;
}

void VolumePolicyMap::Erase(const std::string& volume) {
  std::lock_guard lock(mu_);
  last_.erase(volume);
}

namespace running_jobs {

// Each call looks up the current context anew, so it acts on whichever agent context is installed
// at that moment.
void Put(std::uint64_t run_id, jobinfo info) { CurrentEnv().runs.Put(run_id, std::move(info)); }
jobinfo Get(std::uint64_t run_id) { return CurrentEnv().runs.Get(run_id); }
void MarkStopped(std::uint64_t run_id) { CurrentEnv().runs.MarkStopped(run_id); }
std::string FirstStatusForVolume(const std::string& volume) { return CurrentEnv().runs.FirstStatusForVolume(volume); }
std::string Remove(std::uint64_t run_id) { return CurrentEnv().runs.Remove(run_id); }
bool IsStopped(std::uint64_t run_id) { return CurrentEnv().runs.IsStopped(run_id); }

}  // namespace running_jobs

namespace volume_policy {

std::string Dump() { return CurrentEnv().policies.Dump(); }
std::string Last(const std::string& volume) { return CurrentEnv().policies.Last(volume); }
void Set(const std::string& volume, const std::string& policy) { CurrentEnv().policies.Set(volume, policy); }
void Erase(const std::string& volume) { CurrentEnv().policies.Erase(volume); }

}  // namespace volume_policy
}  // namespace agents
