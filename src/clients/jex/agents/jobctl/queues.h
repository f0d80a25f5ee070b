// agents/jobctl/queues.h: the item queues of the running agent, held by its context
// (agent_env.h) and never closed.
//
// A producer that finds a queue full waits until there is room. The dispatchers
// (dispatcher.h) take the items to idle workers.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

#include "base/chan.h"
#include "clients/jex/agents/jobctl/work_items.h"

namespace agents {

inline constexpr std::size_t kPxtFileQCapacity = 500;
inline constexpr std::size_t kRenameFileQCapacity = 500;
inline constexpr std::size_t kDirProcessWorkQCapacity = 10000;
inline constexpr std::size_t kTTLWorkerQCapacity = 500;
inline constexpr std::size_t kWorkQueueCapacity = 10000;

// The move-on-modify requests that are queued or running, by file id and by file key
// (modify/ttl_running.h): a request counts as running while either is present. Entries are
// added by the queued request method and removed once the worker has finished the item. Any
// thread; both sets change together under one mutex.
class TTLRunningSet {
 public:
  // True when file_id or key is present.
  bool Contains(const std::string& file_id, const std::string& key) const;
  // False (nothing changes) when either is present; otherwise adds both and returns true.
  bool Add(const std::string& file_id, const std::string& key);
  // Deletes both (absent entries are ignored).
  void Remove(const std::string& file_id, const std::string& key);

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> by_id_, by_file_;
};

struct EntryQueues {
  base::Chan<PXTFileRequest> pxt_file{kPxtFileQCapacity};
  base::Chan<RenameFileEFL> rename_file{kRenameFileQCapacity};
  base::Chan<DirProcessRequest> dir_process{kDirProcessWorkQCapacity};
  base::Chan<TTLRequest> ttl_worker{kTTLWorkerQCapacity};
  TTLRunningSet ttl_running;  // the requests of ttl_worker, queued or running
  base::Chan<JobRequest> work{kWorkQueueCapacity};
};

// The queues of the installed agent context.
base::Chan<PXTFileRequest>& PxtFileQ();
base::Chan<RenameFileEFL>& RenameFileQ();
base::Chan<DirProcessRequest>& DirProcessWorkQ();
base::Chan<TTLRequest>& TTLWorkerQ();
// Jobs from Handler.RunPolicyHandler and Handler.Collector.
base::Chan<JobRequest>& WorkQueue();

}  // namespace agents
