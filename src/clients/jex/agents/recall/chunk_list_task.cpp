/*
 * Fetches the chunk list of a recalled file from the metadata server and streams it, in order,
 * into a ChunkQueue. ProcessGetFileChunkListFromLMQ queues a GetFileChunkListTaskT on the worker
 * pool and waits on its reply channel in 10 s ticks. It then decodes the JSON body with
 * DecodeChunkList, puts one AddChunkInputT per chunk and closes the queue on every exit path.
 * Errors reach the queue's reader as an item only when a request id is given.
 */
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "clients/jex/agents/recall/lmq_task_retry.h"
#include "clients/jex/agents/recall/recall_tasks.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"

namespace shared {
namespace {

constexpr std::string_view kTaskName = "GetFileChunkListTaskT::Execute";
constexpr std::string_view kStreamerName = "ProcessGetFileChunkListFromLMQ";
constexpr std::string_view kPath = "/api/v1/objects/get_chunkinfo";
constexpr auto kTick = std::chrono::seconds(10);
// Eleven ticks of 10 s give the task 110 s to reply before the streamer gives up.
constexpr int kMaxTicks = 11;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Decodes the way Go's encoding/json fills []FileChunkInfoT. A top-level null gives an empty list,
// and a null element gives a zero-valued entry. Keys match regardless of case, unknown keys and
// null values are skipped, and type mismatches fail with Go's message text.
base::Result<std::vector<FileChunkInfoT>> DecodeChunkList(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON in chunk list");
  std::vector<FileChunkInfoT> list;
  if (j.is_null()) return list;
  if (!j.is_array()) return base::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type []shared.FileChunkInfoT");
  list.reserve(j.size());
  for (const auto& e : j) {
    FileChunkInfoT info;
    if (!e.is_null()) {
      if (!e.is_object()) return base::Fail("json: cannot unmarshal " + std::string(e.type_name()) + " into Go value of type shared.FileChunkInfoT");
      for (const auto& [key, value] : e.items()) {
        const std::string k = Lower(key);
        if (value.is_null()) continue;
        if (k == "chunkid") {
          if (!value.is_string()) return base::Fail("json: cannot unmarshal into Go struct field FileChunkInfoT.chunkid of type string");
          info.chunkid = value.get<std::string>();
        } else if (k == "offset") {
          if (!value.is_number_integer()) return base::Fail("json: cannot unmarshal into Go struct field FileChunkInfoT.offset of type int64");
          // A non-negative integer above INT64_MAX is parsed as unsigned, so it is rejected here
          // rather than wrapping in get<int64_t>.
          if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return base::Fail("json: cannot unmarshal number into Go struct field FileChunkInfoT.offset of type int64");
          info.offset = value.get<std::int64_t>();
        }
      }
    }
    list.push_back(std::move(info));
  }
  return list;
}

void GetFileChunkListTaskT::Describe(std::string& out, bool) const {
  base::AppendSprintf(out, "&{chunk list of file %s}", in_->FileID);
}

void GetFileChunkListTaskT::Execute(std::span<const std::any>) {
  const GetAsFileGuidInputT& in = *in_;
  const std::string file = in.FileID.String();
  qlog::Debugf("%s: start\n", kTaskName);

  GetFileChunkListOutputT out;
  auto fail = [&](std::int32_t code, std::string text) {
    qlog::Errorf("%s: %s\n", kTaskName, text);
    out.Err = ErrorT(code, std::move(text));
  };
  if (!in.Client) {
    fail(ErrCodeGeneric, base::Sprintf("Error preparing new get chunk request for fileID: %s, err: %s\n", file, "no HTTPS client"));
  } else {
    const std::string url = LmqTaskUrl(httpclient::Servers().MetadataServer, kPath);
    const std::string body = ChunkListRequestJSON(in.FileID);
    int counter = 0;
    // counter is passed to LmqTaskRetry by reference. The lambda rebuilds the request for each
    // attempt, so every attempt reads the token current at that moment.
    auto resp = LmqTaskRetry(
        *in.Client,
        [&] {
          httpclient::Request r;
          r.url = url;
          r.headers = {{"Content-Type", "application/json"}, {"Authorization", in.AuthToken->Load()}};
          r.body = body;
          return r;
        },
        counter, LmqRetryRule{}, kTaskName, clock_);
    if (!resp) {
      fail(ErrCodeLmqUnreachable,
           base::Sprintf("Error sending query chunks request, get chunk request failed for fileID: %s, err: %s\n", file,
                         resp.error().Text()));
    } else if (resp->status != 200) {
      fail(ErrCodeLmqUnreachable,
           base::Sprintf("Error occurred processing query chunks request, get chunk request failed for fileID: %s, err: %d\n",
                         file, resp->status));
    } else {
      out.Data = std::move(resp->body);
    }
  }
  qlog::Debugf("%s: Sending reply through channel, err: %s\n", kTaskName, out.Err);
  // Exactly one output is put per run, success or failure, and the streamer's wait below relies on
  // that.
  out_->Put(std::move(out));
}

void ProcessGetFileChunkListFromLMQ(pool::WorkerPool& pool, const UUID& file_id, ClientRef client, TokenRef token,
                                    const UUID& request_id, ChunkQueue& q, base::Clock& clock) {
  // Errors reach the queue's reader as an item only for a request of its own; otherwise the
  // early close says it.
  auto forward = [&](std::int32_t code, std::string text) {
    if (!request_id.IsNil()) q.Put(AddChunkInputT{UUID{}, 0, ErrorT(code, std::move(text))});
  };
  auto exit_with_error = [&](const std::string& text) {
    q.Close();
    qlog::Infof("%s: Exiting with err for fileid %v error %v", kStreamerName, file_id, text);
  };

  // The reply queue has room for the result, so a reply that comes after the time limit
  // never holds the pool worker.
  auto reply = std::make_shared<ChanReply<GetFileChunkListOutputT>>();
  // The task and the streamer share both the input and the reply by shared_ptr, so the task can
  // finish after the streamer has returned.
  auto input = std::make_shared<GetAsFileGuidInputT>(GetAsFileGuidInputT{file_id, std::move(client), token});
  (void)pool.AddTask(std::make_shared<GetFileChunkListTaskT>(std::move(input), reply, clock));

  GetFileChunkListOutputT result;
  // Deadlines advance from the first one rather than from the current time, so the ticks do not
  // drift with the time spent logging.
  auto deadline = clock.Now() + kTick;
  for (int ticks = 0;;) {
    // RecvUntil returns a value, a stop once the queue's reader cancels, or a timeout at the
    // deadline; each timeout counts one tick.
    const auto status = reply->Chan().RecvUntil(result, clock, deadline, &q.Cancelled());
    if (status == base::RecvStatus::kValue) break;
    if (status == base::RecvStatus::kStopped) {  // the reader has gone: nobody wants the list
      q.Close();
      return;
    }
    ++ticks;
    qlog::Infof("%s: timeOutCnt: %d\n", kStreamerName, ticks);
    if (ticks >= kMaxTicks) {
      result.Err = ErrorT(ErrCodeLmqUnreachable, "KIV failed to respond, timeout");
      break;
    }
    deadline += kTick;
  }

  if (!result.Err.Success()) {
    qlog::Errorf("%s: Exiting with error: %s", kStreamerName, result.Err);
    forward(result.Err.ErrCode, result.Err.ErrStr);
    q.Close();
    return;
  }

  auto list = DecodeChunkList(result.Data);
  if (!list) {
    qlog::Errorf("%s: Failed to decode chunk list for fileid %v: %s", kStreamerName, file_id, list.error().Text());
    // A decoding failure forwards an empty text; the detail goes only to the log.
    forward(ErrCodeBadChunkList, "");
    exit_with_error(list.error().Text());
    return;
  }
  for (const FileChunkInfoT& info : *list) {
    auto id = UUID::Parse(info.chunkid);
    if (!id) {
      forward(ErrCodeInvalidChunkID, id.error().Text());
      exit_with_error(id.error().Text());
      return;
    }
    // Offsets arrive counted from 1 and are stored counted from 0, so an offset of 3 becomes index
    // 2. An offset of 0 or below ends the stream with an error.
    if (info.offset < 1) {
      std::string text = base::Sprintf("Invalid offsetNo for fileID: %s, reqID: %s", file_id, request_id);
      forward(ErrCodeBadChunkOffset, text);
      exit_with_error(text);
      return;
    }
    qlog::Debugf("Chunk id is %s for fileid %v", *id, file_id);
    // A false return means the reader cancelled, and the remaining chunks are dropped.
    if (!q.Put(AddChunkInputT{*id, static_cast<std::uint64_t>(info.offset - 1), {}})) {
      q.Close();  // cancelled by the reader
      return;
    }
  }
  q.Close();
  qlog::Infof("%s: Exiting with success for fileid %v", kStreamerName, file_id);
}

}  // namespace shared
