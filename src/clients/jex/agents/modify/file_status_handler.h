// agents/modify/file_status_handler.h: the two move-on-modify methods of the job-control
// service, registered as "Handler.FileStatusHandler" and "Handler.FileStatusHandlerV2".
//
// Both answer with no transport error; the outcome travels in the reply:
//   V1 (the caller waits while the file is compared and, when unchanged, made a stub):
//     200 {"modified": bool}, or the fixed reply 9 (volume offline), 10 (volume or request
//     path refused, "Incorrect job data, ..."), 11 (any other failure, its text).
//   V2 (queued on TTLWorkerQ; the worker reports to the server):
//     the all-zero reply when queued; 200 with the JSON string "Job already running for
//     file <id>" when the file id or the file is queued or running; 9 or 10 as above.
// Each call runs on its own thread; the V2 put waits while TTLWorkerQ is full.
#pragma once

#include "base/error.h"
#include "base/rpc/records.h"
#include "base/rpc/server.h"
#include "clients/jex/agents/jobctl/queues.h"

namespace agents {

base::Error FileStatusHandler(const rpc::FileStatusRequestT& request, rpc::RPCResp& reply);
// Queues the request on `queues.ttl_worker`, refused while its file is in `queues.ttl_running`.
base::Error FileStatusHandlerV2(EntryQueues& queues, const rpc::FileStatusRequestT& request, rpc::RPCResp& reply);

// Offers both methods on the job-control service, the queued one on `queues`; called once,
// before it serves.
base::Error RegisterFileStatusMethods(rpc::Server& srv, EntryQueues& queues);

}  // namespace agents
