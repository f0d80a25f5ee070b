/*
 * Uploads one chunk of a migrating file to the object service and reports how it went. UploadChunk
 * checks that the request's buffer holds Chunksize bytes, has Upload POST them with a JSON header
 * argument carrying the run, the tier and the chunk's checksum, and turns the result into a
 * ChunkInfo on the request's queue. It then returns the buffer to the pool and lowers the wait
 * counter. ChunkHash produces the checksum, a base64 MD5 digest.
 */
#include "clients/jex/agents/migrate/upload.h"

#include <openssl/evp.h>

#include <chrono>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/migrate/chunkinfo.h"
#include "clients/jex/agents/migrate/data_step.h"
#include "clients/jex/agents/platform/gojson.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/rest.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

using namespace std::chrono_literals;

// Sends a chunk again while the counter is at most this, for either kind of failure.
constexpr int kUploadRetries = 10;
// From this counter value on, the second data server (when set) takes the sends.
constexpr int kSwitchServerAt = 5;

// The status of one upload; chunk_id is set only when status is kChunkUploaded.
struct Outcome {
  std::int32_t status = kChunkUploaded;
  std::string chunk_id;
};

Outcome Upload(base::Clock& clock, const ChunkRequest& item, std::string_view data) {
  const std::string hash = ChunkHash(data);
  // The header argument has the form {"runid":7,"tierid":2,"checksum":"<24 base64 chars>"}, with
  // the checksum escaped as a JSON string.
  std::string arg = "{\"runid\":" + std::to_string(item.Run.RunId) + ",\"tierid\":" + std::to_string(item.Run.TierId) +
                    ",\"checksum\":";
  base::AppendJsonString(arg, hash);
  arg += '}';

  auto client = httpclient::HttpClient();
  if (!client) {
    qlog::Errorf("Error forming HTTP Request , err = %v", base::Error::New("the HTTPS client is not set up"));
    return {kChunkRequestFailed, {}};
  }
  // Transport failures and busy replies share one attempt counter, so the server choice below
  // follows the total number of sends.
  auto out = httpclient::SendWithRetry(
      *client,
      {.transport = kUploadRetries, .transport_pause = 1s, .busy = kUploadRetries, .busy_pause = 2s},
      [&](int attempt) {
        // Servers are read again on every attempt, so a change to the configured list between
        // retries takes effect on the next send.
        const auto servers = httpclient::Servers();
        // Attempts 0 to 4 go to the first data server, and later ones go to the second when it is
        // configured; an empty second entry keeps every attempt on the first.
        const std::string& host = attempt >= kSwitchServerAt && !servers.DataServerList[1].empty()
                                      ? servers.DataServerList[1]
                                      : servers.DataServerList[0];
        return httpclient::MakeRequest({.host = host,
                                        .path = "objects/upload_chunk",
                                        .content_type = "binary/octet-stream",
                                        .token = httpclient::AuthToken().Load(),
                                        .extra_headers = {{"LMQ-Arg", arg}}},
                                       data);
      },
      clock);
  if (!out.response) {
    qlog::Errorf(
        "Failed to send upload chunk request to KIV for %d bytes from file %s starting at  offset %d, error = %v",
        item.Chunksize, item.File, item.Offset, out.response.error());
    return {kChunkRequestFailed, {}};
  }
  const auto& resp = *out.response;
  // Any error status that is still left after the retries is classified here.
  if (httpclient::IsErrorStatus(resp.status)) {
    qlog::Errorf("KIV responded with error while uploading chunk starting at offset %d for file %s, statusCode: %d, err: %s",
                 item.Offset, item.File, resp.status, resp.body);
    // A 400 or 429 reply counts as a refusal of the chunk, and every other error status counts as
    // a server error.
    return {resp.status == 400 || resp.status == 429 ? kChunkRefused : kChunkServerError, {}};
  }
  // A 2xx reply without a readable "chunkid" member is a bad reply, even though the server
  // accepted the data.
  auto id = DecodeStringMember(resp.body, "chunkid", "chunkinfo");
  if (!id) {
    qlog::Errorf("Failed to Unmarshal response %s with error %v", resp.body, id.error());
    return {kChunkBadReply, {}};
  }
  return {kChunkUploaded, *id};
}

}  // namespace

std::string ChunkHash(std::span<const char> data, md5::Fill fill) {
  const md5::Digest digest = md5::Chunks().Hash(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), fill);
  // An MD5 digest of 16 bytes encodes to 24 characters plus the NUL that EVP_EncodeBlock appends,
  // which fits in 32 bytes. The returned count n excludes the NUL.
  unsigned char text[32];
  const int n = EVP_EncodeBlock(text, digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

void UploadChunk(AgentEnv& env, ChunkRequest& item) {
  Outcome result{kChunkRequestFailed, {}};
  // A missing buffer, a negative size or a size larger than the buffer is never sent; the chunk is
  // then reported as kChunkRequestFailed.
  if (item.BufferPtr && item.Chunksize >= 0 && static_cast<std::size_t>(item.Chunksize) <= item.BufferPtr->size())
    result = Upload(env.Clock(), item, std::string_view(item.BufferPtr->data(), static_cast<std::size_t>(item.Chunksize)));
  else
    qlog::Errorf("Error forming HTTP Request , err = %v", base::Error::New("chunk larger than its buffer"));

  // A failed chunk is reported with an empty id and offset 0, so only successes carry a position.
  ChunkInfo info{.ChunkNo = result.status == kChunkUploaded ? result.chunk_id : std::string(),
                 .Offset = result.status == kChunkUploaded ? item.Offset : 0,
                 .ChunkUploadStatus = result.status};
  // The queue has room for every chunk of the file, so this never waits.
  if (item.Chunks) item.Chunks->Send(std::move(info));
  if (item.BufferPtr) {
    qlog::Debugf("Put data of size %d", item.Chunksize);
    env.ChunkBuffers().Put(std::move(item.BufferPtr));  // a small file's own is freed
  }
  // Done comes last, so by the time the counter drops, this chunk's result is queued and its
  // buffer is back in the pool.
  if (item.Wg) item.Wg->Done();
}

}  // namespace agents
