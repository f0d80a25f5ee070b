// agents/jobctl/queues.h: the item queues of the running agent, held by its context
// (agent_env.h) and never closed.
//
// A producer that finds a queue full waits until there is room. The dispatchers
// (dispatcher.h) take the items to idle workers.
#pragma once

#include "base/chan.h"
#include "clients/jex/agents/jobctl/work_items.h"

namespace agents {

inline constexpr std::size_t kPxtFileQCapacity = 500;
inline constexpr std::size_t kRenameFileQCapacity = 500;
inline constexpr std::size_t kDirProcessWorkQCapacity = 10000;
inline constexpr std::size_t kTTLWorkerQCapacity = 500;
inline constexpr std::size_t kWorkQueueCapacity = 10000;

struct EntryQueues {
  base::Chan<PXTFileRequest> pxt_file{kPxtFileQCapacity};
  base::Chan<RenameFileEFL> rename_file{kRenameFileQCapacity};
  base::Chan<DirProcessRequest> dir_process{kDirProcessWorkQCapacity};
  base::Chan<TTLRequest> ttl_worker{kTTLWorkerQCapacity};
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
