/*
 * Two worker-pool tasks that ask the metadata and data servers to delete recalled data.
 * DeleteFileMetaDataTaskT removes a file's metadata record, and DeleteChunksTaskNowT removes a set
 * of chunks right away. Each builds a JSON POST, sends it through LmqTaskRetry, maps the outcome
 * to an ErrorT and puts exactly one output on its reply channel.
 */
#include "base/gofmt.h"
#include "clients/jex/agents/recall/lmq_task_retry.h"
#include "clients/jex/agents/recall/recall_tasks.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"

namespace shared {
namespace {

constexpr std::string_view kFileName = "DeleteFileMetaDataTaskT::Execute";
constexpr std::string_view kChunksName = "NewDeleteChunksTaskT::Execute";

// Reads the token at each call, so every retry attempt carries the token current at that moment.
httpclient::Request JsonPost(const std::string& url, TokenRef token, const std::string& body) {
  httpclient::Request r;
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", token->Load()}};
  r.body = body;
  return r;
}

}  // namespace

void DeleteFileMetaDataTaskT::Describe(std::string& out, bool) const {
  base::AppendSprintf(out, "&{delete of file %s, run %d}", in_->FileID, in_->RunID);
}

// The output always carries the file id, so the receiver can match it even when the delete failed.
void DeleteFileMetaDataTaskT::Execute(std::span<const std::any>) {
  const DeleteFileMetaDataInputT& in = *in_;
  const std::string file = in.FileID.String();
  qlog::Debugf("%s: start delete for fileid %s\n", kFileName, file);

  DeleteFileMetaDataOutputT out;
  out.FileID = in.FileID;
  auto fail = [&](std::int32_t code, std::string text) {
    qlog::Errorf("%s: %s\n", kFileName, text);
    out.Err = ErrorT(code, std::move(text));
  };
  if (!in.Client) {
    fail(ErrCodeGeneric, base::Sprintf("Error preparing delete file request for fileID: %s, err: %s\n", file, "no HTTPS client"));
  } else {
    const std::string url = LmqTaskUrl(httpclient::Servers().MetadataServer, "/api/v1/objects/delete");
    const std::string body = LmqDeleteFileReqJSON(in.FileID, in.RunID, in.AdminRecall);
    // Only the file delete overrides the retry rule's busy limit and pause, setting them to 10 and
    // 1 s; the chunk delete keeps the defaults.
    LmqRetryRule rule;
    rule.busy_limit = 10;
    rule.busy_pause = std::chrono::seconds(1);
    int counter = 0;
    auto resp = LmqTaskRetry(*in.Client, [&] { return JsonPost(url, in.AuthToken, body); }, counter, rule, kFileName, clock_);
    if (!resp) {
      fail(ErrCodeLmqUnreachable,
           base::Sprintf("Error sending delete file request for fileID: %s, err: %s\n", file, resp.error().Text()));
    } else if (resp->status != 200) {
      // Statuses 400 and 429 are reported as a refusal; any other non-200 status is reported as
      // the server being unreachable.
      fail(resp->status == 400 || resp->status == 429 ? ErrCodeLmqRefused : ErrCodeLmqUnreachable,
           base::Sprintf("Error occurred processing delete file request for fileID: %s, err: %d\n", file, resp->status));
    }
  }
  qlog::Debugf("%s: Sending reply through channel, err: %s\n", kFileName, out.Err);
  out_->Put(std::move(out));
}

void DeleteChunksTaskNowT::Describe(std::string& out, bool) const {
  base::AppendSprintf(out, "&{delete of %d chunks, run %d}", in_->Chunks.size(), in_->RunID);
}

void DeleteChunksTaskNowT::Execute(std::span<const std::any>) {
  const DeleteChunksInputT& in = *in_;
  qlog::Debugf("%s: start delete for chunks %v\n", kChunksName, in.Chunks);

  DeleteChunksOutputT out;
  auto fail = [&](std::int32_t code, std::string text) {
    qlog::Errorf("%s", text);
    out.Err = ErrorT(code, std::move(text));
  };
  const auto servers = httpclient::Servers().DataServerList;
  // The server list ends at its first empty entry, so an empty first entry means no data server is
  // configured.
  if (!in.Client || servers[0].empty()) {
    fail(ErrCodeLmqUnreachable, base::Sprintf("Error preparing delete request for chunkIDs: %s, err: %v\n", in.Chunks,
                                              !in.Client ? "no HTTPS client" : "no data server configured"));
  } else {
    const std::string body = LmqDeleteChunkJSON(in.RunID, in.Chunks);
    // counter carries over from one server to the next rather than being reset for each host.
    int counter = 0;
    // Servers are tried in order until one answers 200. A failure moves on to the next server, so
    // when all of them fail the error kept is the last server's.
    for (const std::string& host : servers) {
      if (host.empty()) break;
      const std::string url = LmqTaskUrl(host, "/api/v1/objects/delete_chunk_immediate");
      auto resp = LmqTaskRetry(*in.Client, [&] { return JsonPost(url, in.AuthToken, body); }, counter, LmqRetryRule{},
                               kChunksName, clock_);
      if (!resp) {
        qlog::Errorf("%s: Failed sending request to KIV, received err: %s. Giving up\n", kChunksName, resp.error().Text());
        fail(ErrCodeLmqUnreachable,
             base::Sprintf("Error sending delete request for chunks: %v, err: %s\n", in.Chunks, resp.error().Text()));
        continue;
      }
      if (resp->status != 200) {
        qlog::Errorf("%s: Failed to delete chunk for chunkID: %s from KIV, error= %d\n", kChunksName, in.Chunks, resp->status);
        fail(resp->status == 400 || resp->status == 429 ? ErrCodeLmqRefused : ErrCodeLmqUnreachable,
             base::Sprintf("Error occurred processing delete request for chunks: %s, err: %d, server-message: %s\n",
                           in.Chunks, resp->status, resp->body));
        continue;
      }
      // Clears any error left by an earlier server, since a later one succeeded.
      out.Err = ErrorT();
      qlog::Debugf("%s Completed chunk delete for %v..\n", kChunksName, in.Chunks);
      break;
    }
  }
  qlog::Debugf("%s: Sending reply through channel, err: %s\n", kChunksName, out.Err);
  out_->Put(std::move(out));
}

}  // namespace shared
