#include "clients/jex/agents/jobctl/running_jobs.h"

#include <algorithm>
#include <mutex>

#include "base/gofmt.h"

namespace agents {
namespace {

struct RunningJobsTable {
  std::mutex mu;
  std::map<std::uint64_t, jobinfo> entries;
  std::vector<std::uint64_t> order;  // run ids in the order they were first recorded

  void PutLocked(std::uint64_t run_id, jobinfo info) {
    auto [it, fresh] = entries.insert_or_assign(run_id, std::move(info));
    if (fresh) order.push_back(run_id);
  }
};

RunningJobsTable& Jobs() {
  static auto* t = new RunningJobsTable;
  return *t;
}

struct PolicyTable {
  std::mutex mu;
  std::map<std::string, std::string> last;
};

PolicyTable& Policies() {
  static auto* t = new PolicyTable;
  return *t;
}

}  // namespace

namespace running_jobs {

void Put(std::uint64_t run_id, jobinfo info) {
  auto& t = Jobs();
  std::lock_guard lock(t.mu);
  t.PutLocked(run_id, std::move(info));
}

jobinfo Get(std::uint64_t run_id) {
  auto& t = Jobs();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(run_id);
  return it == t.entries.end() ? jobinfo{} : it->second;
}

void MarkStopped(std::uint64_t run_id) {
  auto& t = Jobs();
  std::lock_guard lock(t.mu);
  jobinfo info;
  if (auto it = t.entries.find(run_id); it != t.entries.end()) info = it->second;
  info.status = kJobStopped;
  t.PutLocked(run_id, std::move(info));
}

std::string FirstStatusForVolume(const std::string& volume) {
  auto& t = Jobs();
  std::lock_guard lock(t.mu);
  for (const std::uint64_t id : t.order) {
    const jobinfo& info = t.entries.at(id);
    if (info.volume == volume) return info.status;
  }
  return "";
}

std::string Remove(std::uint64_t run_id) {
  auto& t = Jobs();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(run_id);
  if (it == t.entries.end()) return "";
  std::string volume = std::move(it->second.volume);
  t.entries.erase(it);
  t.order.erase(std::find(t.order.begin(), t.order.end(), run_id));
  return volume;
}

bool IsStopped(std::uint64_t run_id) {
  auto& t = Jobs();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(run_id);
  return it != t.entries.end() && it->second.status == kJobStopped;
}

void ResetForTesting() {
  auto& t = Jobs();
  std::lock_guard lock(t.mu);
  t.entries.clear();
  t.order.clear();
}

}  // namespace running_jobs

namespace volume_policy {

std::string Dump() {
  auto& t = Policies();
  std::lock_guard lock(t.mu);
  return base::Sprintf("%v", t.last);
}

std::string Last(const std::string& volume) {
  auto& t = Policies();
  std::lock_guard lock(t.mu);
  auto it = t.last.find(volume);
  return it == t.last.end() ? "" : it->second;
}

void Set(const std::string& volume, const std::string& policy) {
  auto& t = Policies();
  std::lock_guard lock(t.mu);
  t.last[volume] = policy;
}

void Erase(const std::string& volume) {
  auto& t = Policies();
  std::lock_guard lock(t.mu);
  t.last.erase(volume);
}

void ResetForTesting() {
  auto& t = Policies();
  std::lock_guard lock(t.mu);
  t.last.clear();
}

}  // namespace volume_policy
}  // namespace agents
