/*
 * Sends a migrated file's chunk list to the metadata service and removes what a failed migration
 * left on the servers. Every call goes through Send, which rebuilds its request on each retry. The
 * split commit calls commit_db for a file id, then commit_es under that id, and falls back to the
 * legacy commit when commit_db's reply is markup. Its failures carry a CommitFailure whose file id
 * tells the caller how far the commit got, and Undo then chooses between deleting chunks and
 * deleting the committed file.
 */
#include "clients/jex/agents/migrate/commit.h"

#include <chrono>

#include "base/gofmt.h"
#include "clients/jex/agents/platform/gojson.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/rest.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnreachable = "Unable to contact metadata service ";

enum class Host { kMetadata, kData };

// The request is built inside the per-attempt lambda, so each retry reads Servers() and
// AuthToken() afresh. json only sets the content type, and a missing HTTPS client fails with
// status 0 before any attempt.
httpclient::CallOutcome Send(base::Clock& clock, Host host, const char* path, const std::string& body, bool json,
                             const httpclient::RetryLimits& limits, const httpclient::RetryHooks& hooks = {}) {
  auto client = httpclient::HttpClient();
  if (!client) return {base::Fail("the HTTPS client is not set up"), 0};
  return httpclient::SendWithRetry(
      *client, limits,
      [&](int) {
        const auto servers = httpclient::Servers();
        return httpclient::MakeRequest({.host = host == Host::kMetadata ? servers.MetadataServer : servers.DataServer,
                                        .path = path,
                                        .content_type = json ? "application/json" : "",
                                        .token = httpclient::AuthToken().Load()},
                                       body);
      },
      clock, hooks);
}

// These two statuses count as a refusal of this request rather than as an unreachable service.
bool IsRefusal(long status) { return status == 400 || status == 429; }

// Wraps cause in a CommitFailure payload; file_id stays empty unless the caller knows an id the
// server may hold.
std::unexpected<base::Error> CommitFailed(base::Error cause, std::string file_id = "") {
  return base::Fail(base::Error(std::make_shared<CommitFailure>(std::move(cause), std::move(file_id))));
}

// commit_db and the legacy commit share everything but their path and log texts.
struct CommitTexts {
  const char* path;
};

// Posts the commit body and returns the id in the reply's "fileid" member. The last transport
// error is passed through the retry hook once more, so it is logged before it is returned.
base::Result<std::string> Commit(base::Clock& clock, const CommitTexts& t, const ChunkCommitData& data, const std::string& file,
                                 std::uint64_t run_id) {
  const std::string body = EncodeChunkCommitData(data);
  qlog::Debugf("Commit data for file %s = %s", file, body);
  // The two calls word the send failure differently.
  const bool legacy = std::string_view(t.path) == "objects/upload_chunk/commit";
  httpclient::RetryHooks hooks;
  hooks.on_transport_retry = [&](int, const base::Error& err) {
    if (legacy)
      qlog::Errorf("Error while sending commit data for run id %d to LMQ, err = %s", run_id, err);
    else
      qlog::Errorf("Error while sending commit data for run id %d to LMQ, error: %s", run_id, err);
  };
  auto out = Send(clock, Host::kMetadata, t.path, body, false, {.transport = 3, .busy = 10, .busy_pause = 1s}, hooks);
  if (!out.response) {
    hooks.on_transport_retry(0, out.response.error());
    return CommitFailed(out.response.error());
  }
  const auto& resp = *out.response;
  if (httpclient::IsErrorStatus(resp.status)) {
    const std::string msg =
        base::Sprintf("KIV responded with error while commiting chunk information for file: %s, errcode: %d, err: %s",
                      file, resp.status, resp.body);
    qlog::Errorf("%s", msg);
    // Example: a 429 fails with the logged message and an empty file id. A 503 fails with
    // kUnreachable and file id "-1", which NotifyMetaDataOnUploadFinishSplit passes on and which
    // SendFileData reads as a reason to pause the run.
    if (IsRefusal(resp.status)) return CommitFailed(base::Error::New(msg));
    return CommitFailed(base::Error::New(kUnreachable), kUnreachableFileId);
  }
  // A body that does not decode fails with the decoder's error. NotifyMetaDataOnUploadFinishSplit
  // tests that error for kMarkupReply to decide whether to use the legacy call.
  auto id = DecodeStringMember(resp.body, "fileid", "MetaDataPacket");
  if (!id) {
    if (legacy)
      qlog::Errorf("Failed to unmarshal commit response from LMQ, buf = %s, err = %s", resp.body, id.error());
    else
      qlog::Errorf("Failed to unmarshal commit response from LMQ, buf: %s, error: %s", resp.body, id.error());
    return CommitFailed(id.error());
  }
  return *id;
}

}  // namespace

std::string CommitFailureFileId(const base::Error& err) {
  const auto* failure = err.As<CommitFailure>();
  return failure ? failure->file_id : std::string();
}

base::Result<std::string> NotifyMetaDataOnUploadFinishForDB(base::Clock& clock, const ChunkCommitData& data, const std::string& path,
                                                            std::uint64_t run_id) {
  return Commit(clock, {"objects/upload_chunk/commit_db"}, data, path, run_id);
}

base::Result<std::string> NotifyMetaDataOnUploadFinish(base::Clock& clock, const ChunkCommitData& data, const std::string& path,
                                                       std::uint64_t run_id) {
  return Commit(clock, {"objects/upload_chunk/commit"}, data, path, run_id);
}

base::Error NotifyMetaDataOnUploadFinishForES(base::Clock& clock, const ChunkCommitData& data, const std::string& path,
                                              std::uint64_t run_id) {
  // Unlike Commit, this returns plain errors with no CommitFailure payload and never reads the
  // reply body. Its busy limit is 3 with 5-second pauses, where Commit's is 10 with 1-second
  // pauses.
  const std::string body = EncodeChunkCommitData(data);
  qlog::Debugf("Commit data for file %s = %s", path, body);
  httpclient::RetryHooks hooks{.on_transport_retry = [&](int, const base::Error& err) {
    qlog::Errorf("Error while sending commit data for run id %d to LMQ, error: %s", run_id, err);
  }};
  auto out = Send(clock, Host::kMetadata, "objects/upload_chunk/commit_es", body, false,
                  {.transport = 3, .busy = 3, .busy_pause = 5s}, hooks);
  if (!out.response) {
    hooks.on_transport_retry(0, out.response.error());
    return out.response.error();
  }
  const auto& resp = *out.response;
  if (httpclient::IsErrorStatus(resp.status)) {
    const std::string msg = base::Sprintf(
        "KIV responded with error while commiting chunk information to es for file: %s, errcode: %d, err: %s", path,
        resp.status, resp.body);
    qlog::Errorf("%s", msg);
    if (IsRefusal(resp.status)) return base::Error::New(msg);
    return base::Error::New(kUnreachable);
  }
  return {};
}

base::Result<std::string> NotifyMetaDataOnUploadFinishSplit(base::Clock& clock, const ChunkCommitData& data, const std::string& path,
                                                            std::uint64_t run_id) {
  // The order matters: commit_es needs the id that commit_db returns, so it runs only after
  // commit_db succeeds.
  base::Result<std::string> db = NotifyMetaDataOnUploadFinishForDB(clock, data, path, run_id);
  if (!db) {
    const auto* failure = db.error().As<CommitFailure>();
    // Only a markup decode failure falls back to the legacy commit, which returns its file id with
    // no commit_es call. Any other commit_db failure, the "-1" case included, is returned
    // unchanged.
    if (failure && failure->cause.Is(base::ErrorCode::kMarkupReply)) {
      qlog::Debugf("Failed to send metadata info to commit db for file: %s, error: %v, will try on commit", path,
                   db.error());
      return NotifyMetaDataOnUploadFinish(clock, data, path, run_id);
    }
    qlog::Errorf("Failed to send metadata info to commit db for file: %s, error: %v", path, db.error());
    return db;
  }
  ChunkCommitData es = data;
  // The copy's FileId is replaced with commit_db's id, and the caller's data is left as it was.
  es.FileId = *db;
  if (auto err = NotifyMetaDataOnUploadFinishForES(clock, es, path, run_id)) {
    qlog::Errorf("Failed to send metadata info to commit es for file: %s, fileId: %s, error: %v", path, *db, err);
    // Carrying commit_db's id tells the caller that a file record now exists on the server under
    // that id.
    return CommitFailed(err, *db);
  }
  return db;
}

base::Error DeleteChunks(base::Clock& clock, const ChunkArray& chunks, std::uint64_t run_id) {
  qlog::Infof("Sending delete chunk event for run %u", run_id);
  if (chunks.empty()) return {};
  const std::string body = EncodeDeleteChunkInfo(run_id, chunks);
  auto out = Send(clock, Host::kData, "objects/delete_chunk_immediate", body, false,
                  {.transport = 3, .busy = 6, .busy_pause = 1s});
  if (!out.response) return out.response.error();
  const auto& resp = *out.response;
  if (httpclient::IsErrorStatus(resp.status)) {
    const std::string msg = base::Sprintf("KIV responded with error while deleting chunk data, errcode: %d, err: %s",
                                          resp.status, resp.body);
    qlog::Errorf("%s", msg);
    // Every error status, not only 400 or 429, gets the ChunkDeleteRefused payload. Transport
    // failures come back without it, which is how IsChunkDeleteRefused tells the two apart.
    return base::Error(std::make_shared<ChunkDeleteRefused>(msg));
  }
  return {};
}

base::Error DeleteFileMetaData(base::Clock& clock, const std::string& file_id, std::uint64_t run_id, bool metadata_sent) {
  if (file_id.empty()) return {};
  // Undotx is always sent as true; metadata_sent tells the server whether the file's metadata
  // entry was uploaded too.
  const DeleteRequest req{.FileId = file_id, .RunId = run_id, .Undotx = true, .MetadataSent = metadata_sent};
  const std::string body = EncodeDeleteRequest(req);
  qlog::Infof("Sending request to delete file metadata %v %s", req, body);
  auto out = Send(clock, Host::kMetadata, "objects/delete", body, true, {.transport = -1, .busy = -1});
  if (!out.response) {
    qlog::Errorf("Error sending delete file request to metadata service for fileID: %s, err: %s", file_id,
                 out.response.error());
    return out.response.error();
  }
  // Any status other than 200 fails, including other 2xx codes.
  if (out.response->status != 200) {
    const std::string msg = base::Sprintf(
        "Error occurred processing delete file request to metadata service for fileID: %s, err: %d", file_id,
        out.response->status);
    qlog::Errorf("%s", msg);
    return base::Error::New(msg);
  }
  return {};
}

base::Error Undo(base::Clock& clock, UndoState state, const ChunkArray& chunks, const std::string& file_id, std::uint64_t run_id) {
  qlog::Infof("Undoing chunk upload for fileid %v and runid %v with state %d", file_id, run_id, static_cast<int>(state));
  base::Error err;
  bool abort = false;
  // Example: a commit that could not reach the service leaves "-1", so Undo with kCommitted and
  // "-1" deletes the chunks instead of a file record.
  const bool no_file = file_id.empty() || file_id == kUnreachableFileId;
  const bool file_state = state == UndoState::kCommitted || state == UndoState::kMetadataSent;
  if (state == UndoState::kChunks || (file_state && no_file)) {
    if (!chunks.empty()) {
      err = DeleteChunks(clock, chunks, run_id);
      // abort marks a delete the data server refused. It is only logged, and the returned error is
      // the same either way.
      abort = IsChunkDeleteRefused(err);
      if (err || abort)
        qlog::Errorf("Delete chunk error for file id %u with error %v and abort as %t", file_id, err, abort);
    }
  } else if (file_state) {
    // kMetadataSent sets metadata_sent on the delete request; no chunks are deleted in this
    // branch.
    err = DeleteFileMetaData(clock, file_id, run_id, state == UndoState::kMetadataSent);
  }
  qlog::Infof("Deleting chunk/fileid with id %s with error %v, abort = %t", file_id, err, abort);
  return err;
}

}  // namespace agents
