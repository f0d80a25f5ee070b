#include "clients/jex/agents/jobctl/queues.h"

#include "clients/jex/agents/jobctl/agent_env.h"

namespace agents {

base::Chan<PXTFileRequest>& PxtFileQ() { return CurrentEnv().queues.pxt_file; }
base::Chan<RenameFileEFL>& RenameFileQ() { return CurrentEnv().queues.rename_file; }
base::Chan<DirProcessRequest>& DirProcessWorkQ() { return CurrentEnv().queues.dir_process; }
base::Chan<TTLRequest>& TTLWorkerQ() { return CurrentEnv().queues.ttl_worker; }
base::Chan<JobRequest>& WorkQueue() { return CurrentEnv().queues.work; }

}  // namespace agents
