/*
 * Keeps the move-on-modify running set's two indexes in step under one mutex, and reaches the
 * queues of the installed agent context by name.
 */
#include "clients/jex/agents/jobctl/queues.h"

#include "clients/jex/agents/jobctl/agent_env.h"

namespace agents {

bool TTLRunningSet::Contains(const std::string& file_id, const std::string& key) const {
  std::lock_guard lock(mu_);
  return by_id_.contains(file_id) || by_file_.contains(key);
}

bool TTLRunningSet::Add(const std::string& file_id, const std::string& key) {
  std::lock_guard lock(mu_);
  // Refused when either the id or the key is already present, so one file is never entered twice
  // under a new id or a new key.
  if (by_id_.contains(file_id) || by_file_.contains(key)) return false;
  by_id_.insert(file_id);
  by_file_.insert(key);
  return true;
}

void TTLRunningSet::Remove(const std::string& file_id, const std::string& key) {
  std::lock_guard lock(mu_);
  by_id_.erase(file_id);
  by_file_.erase(key);
}

base::Chan<PXTFileRequest>& PxtFileQ() { return CurrentEnv().queues.pxt_file; }
base::Chan<RenameFileEFL>& RenameFileQ() { return CurrentEnv().queues.rename_file; }
base::Chan<DirProcessRequest>& DirProcessWorkQ() { return CurrentEnv().queues.dir_process; }
base::Chan<TTLRequest>& TTLWorkerQ() { return CurrentEnv().queues.ttl_worker; }
base::Chan<JobRequest>& WorkQueue() { return CurrentEnv().queues.work; }

}  // namespace agents
