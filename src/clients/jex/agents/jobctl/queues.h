// agents/jobctl/queues.h: the process-wide item queues, made before the entry runs and never closed.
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

base::Chan<PXTFileRequest>& PxtFileQ();
base::Chan<RenameFileEFL>& RenameFileQ();
base::Chan<DirProcessRequest>& DirProcessWorkQ();
base::Chan<TTLRequest>& TTLWorkerQ();
// Jobs from Handler.RunPolicyHandler and Handler.Collector.
base::Chan<WorkRequest>& WorkQueue();

}  // namespace agents
