/*
 * Serves the two move-on-modify RPC methods. V1 runs the whole check synchronously through
 * RunFileStatusV1 and turns its outcome into a reply. V2 checks the volume and the request path,
 * marks the file as running in queues.ttl_running, and hands a TTLRequest to queues.ttl_worker for
 * a worker to finish. Every handler returns an empty error, so success or refusal travels only in
 * the reply.
 */
#include "clients/jex/agents/modify/file_status_handler.h"

#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/jex/agents/modify/move_on_modify.h"
#include "clients/jex/agents/modify/ttl_running.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "clients/jex/agents/jobctl/rpcresp.h"
#include "clients/jex/agents/platform/volevent.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/mount_table.h"

namespace agents {
namespace {

// The body is the given JSON text, copied byte for byte under status 200.
rpc::RPCResp Answer(const std::string& json) {
  rpc::RPCResp reply{};
  reply.HttpRespCode = 200;
  reply.JsonBytes.assign(json.begin(), json.end());
  return reply;
}

// Every refusal is logged before the fixed reply is built.
rpc::RPCResp Refusal(FixedReply which, const std::string& text) {
  qlog::Errorf("Error doing move on modify %v", text);
  return Reply(which, text);
}

}  // namespace

base::Error FileStatusHandler(const rpc::FileStatusRequestT& request, rpc::RPCResp& reply) {
  const FileStatusV1Outcome out = RunFileStatusV1(request);
  // The order matters: RunFileStatusV1 sets failed together with offline or bad_request, so
  // testing failed first would turn those 400 replies into 500.
  if (out.offline) {
    reply = Refusal(FixedReply::kFailedRequest400, out.text);
  } else if (out.bad_request) {
    reply = Refusal(FixedReply::kIncorrectJobData400, out.text);
  } else if (out.failed) {
    reply = Reply(FixedReply::kFailedRequest500, out.text);
  } else {
    reply = Answer(out.Modified ? R"({"modified":true})" : R"({"modified":false})");
  }
  return {};
}

base::Error FileStatusHandlerV2(EntryQueues& queues, const rpc::FileStatusRequestT& request, rpc::RPCResp& reply) {
  if (getVolumeStatus(request.VolumeName) == kVolumeOffline) {
    reply = Refusal(FixedReply::kFailedRequest400, base::Sprintf("Volume offline: %s", request.VolumeName));
    return {};
  }
  auto mount = vfs::GetMountPathFromVolumeName(request.VolumeName);
  if (!mount) {
    reply = Refusal(FixedReply::kIncorrectJobData400, base::Sprintf("Incorrect job data, %s", mount.error()));
    return {};
  }
  if (auto path = RequestFilePath(*mount, request.FilePath, request.Name); !path) {
    reply = Refusal(FixedReply::kIncorrectJobData400, base::Sprintf("Incorrect job data, %s", path.error()));
    return {};
  }
  const std::string key = TTLRunningKey(request.VolumeName, request.FilePath, request.Name);
  // A failed Add counts as a request already running, so two calls that both pass Contains cannot
  // both queue the file.
  if (queues.ttl_running.Contains(request.FileId, key) || !queues.ttl_running.Add(request.FileId, key)) {
    const std::string text = base::Sprintf("Job already running for file %s", request.FileId);
    qlog::Errorf("%s", text);
    std::string json;
    base::AppendJsonString(json, text);
    reply = Answer(json);
    return {};
  }
  qlog::Debug("volMntPath for move on modify: ", *mount);
  TTLRequest item;
  item.FileId = request.FileId;
  item.FilePath = request.FilePath;
  item.VolumeName = request.VolumeName;
  item.Name = request.Name;
  item.ChunkInfos = request.ChunkInfos;
  if (!queues.ttl_worker.Send(std::move(item))) {
    // The queue was closed by shutdown: nothing will run the request.
    queues.ttl_running.Remove(request.FileId, key);
    reply = Reply(FixedReply::kFailedRequest500, "The agent is shutting down");
    return {};
  }
  // The all-zero reply means the request was queued; the worker reports the outcome to the server
  // later.
  reply = rpc::RPCResp{};
  return {};
}

base::Error RegisterFileStatusMethods(rpc::Server& srv, EntryQueues& queues) {
  if (auto err = srv.Register<rpc::FileStatusRequestT, rpc::RPCResp>("Handler.FileStatusHandler", &FileStatusHandler))
    return err;
  // The lambda captures queues by reference, so queues must outlive the server.
  return srv.Register<rpc::FileStatusRequestT, rpc::RPCResp>(
      "Handler.FileStatusHandlerV2",
      [&queues](const rpc::FileStatusRequestT& request, rpc::RPCResp& reply) { return FileStatusHandlerV2(queues, request, reply); });
}

}  // namespace agents
