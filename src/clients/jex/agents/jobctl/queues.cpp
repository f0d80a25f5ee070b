#include "clients/jex/agents/jobctl/queues.h"

namespace agents {
namespace {

// Made in this order during program initialisation; they live until exit, since threads may
// wait on them until then.
struct EntryQueues {
  base::Chan<PXTFileRequest> pxt_file{kPxtFileQCapacity};
  base::Chan<RenameFileEFL> rename_file{kRenameFileQCapacity};
  base::Chan<DirProcessRequest> dir_process{kDirProcessWorkQCapacity};
  base::Chan<TTLRequest> ttl_worker{kTTLWorkerQCapacity};
  base::Chan<WorkRequest> work{kWorkQueueCapacity};
};

EntryQueues& Queues() {
  static auto* q = new EntryQueues;
  return *q;
}

[[maybe_unused]] const bool g_made_at_start = (Queues(), true);

}  // namespace

base::Chan<PXTFileRequest>& PxtFileQ() { return Queues().pxt_file; }
base::Chan<RenameFileEFL>& RenameFileQ() { return Queues().rename_file; }
base::Chan<DirProcessRequest>& DirProcessWorkQ() { return Queues().dir_process; }
base::Chan<TTLRequest>& TTLWorkerQ() { return Queues().ttl_worker; }
base::Chan<WorkRequest>& WorkQueue() { return Queues().work; }

}  // namespace agents
