/*
 * Downloads one chunk from the data servers into a buffer, checks it against the SHA-256 checksum
 * the server sends in the LMQ-Arg reply header, and hands the buffer on. Execute runs Run and puts
 * its result on the reply channel once. Run tries each configured data server in order through
 * LmqTaskRetry, writing the body straight into the buffer, and returns the buffer to the chunk
 * pool on every failure after taking it. On success the output's Data views the buffer and
 * ChksumBuf owns it, so the data stays valid while the receiver holds the output.
 */
#include <openssl/evp.h>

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

constexpr std::string_view kName = "DownloadChunkTaskT::Execute";
constexpr std::string_view kPath = "/api/v1/objects/download_chunk";

// Reads the "LMQ-Arg" reply header as ChkSum, with the leniency of a JSON decoder that fills
// a record: keys match without regard to case, absent or null fields stay empty.
base::Result<ChkSum> DecodeChkSum(const std::string& header) {
  nlohmann::json j = nlohmann::json::parse(header, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid character in LMQ-Arg JSON");
  ChkSum sum;
  if (j.is_null()) return sum;
  if (!j.is_object()) return base::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type shared.ChkSum");
  for (auto& [key, value] : j.items()) {
    std::string k = key;
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    // Only the checksum key is read; any other key is ignored, whatever its type.
    if (k != "checksum" || value.is_null()) continue;
    if (!value.is_string()) return base::Fail("json: cannot unmarshal " + std::string(value.type_name()) + " into Go struct field ChkSum.checksum of type string");
    sum.checksum = value.get<std::string>();
  }
  return sum;
}

}  // namespace

std::string ChunkDownloadChecksum(std::span<const char> data) {
  // SHA-256 looked up once: named by EVP_sha256() it is looked up again in every call, under
  // a lock that every thread hashing at the same time takes.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // If the fetch failed, the built-in SHA-256 is used instead, so the digest is the same either
  // way.
  EVP_Digest(data.data(), data.size(), digest, &len, fetched != nullptr ? fetched : EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each digest byte becomes two lowercase hex digits, most significant first: 0xAB gives "ab",
  // and SHA-256's 32 bytes give 64 characters.
  std::string hex(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  return hex;
}

void DownloadChunkTaskT::Describe(std::string& out, bool) const {
  base::AppendSprintf(out, "&{chunk %s of file %s at %d}", in_->ChunkID, in_->FileID, in_->ChunkOffsetInd);
}

void DownloadChunkTaskT::Execute(std::span<const std::any>) {
  DownloadChunkOutputT result = Run();
  if (result.Err.Success()) {
    qlog::Debugf("%s: Sending reply through channel, chunkID: %s, chunkInd: %d\n", kName, result.ChunkID,
                 result.ChunkOffsetInd);
  } else {
    qlog::Debugf("%s: Sending reply through channel, err: %v\n", kName, result.Err);
  }
  // Execute puts exactly one result per run, success or failure.
  out_->Put(std::move(result));
}

DownloadChunkOutputT DownloadChunkTaskT::Run() {
  const DownloadChunkInputT& in = *in_;
  const std::string chunk = in.ChunkID.String();
  qlog::Debugf("%s: start of download for chunk %s with offset %d\n", kName, chunk, in.ChunkOffsetInd);

  DownloadChunkOutputT out;
  auto fail = [&](std::int32_t code, std::string text) {
    qlog::Errorf("%s", text);
    out.Err = ErrorT(code, std::move(text));
  };
  if (!in.Client || !in.ChunkPool) {
    fail(ErrCodeGeneric, base::Sprintf("Error preparing download request for chunkID: %s, err: %s\n", chunk,
                                       "no HTTPS client or buffer pool"));
    return out;
  }

  const auto servers = httpclient::Servers().DataServerList;
  if (servers[0].empty()) {
    fail(ErrCodeLmqUnreachable, base::Sprintf("Error sending download request for chunkID: %s, err: %s\n", chunk,
                                              "no data server configured"));
    return out;
  }

  // A chunk shorter than a mapped buffer (a small file's) is read into a buffer of its own,
  // its length and the slack: a pooled one is a whole chunk's mapping, and its first page a
  // huge page the kernel clears. The one buffer of either kind holds the reply's body.
  ChunkBuffer buffer = in.Bytes > 0 && in.Bytes + ChunkBufferSlack < ChunkHeapBelow
                           ? std::make_unique<ChunkData>(in.Bytes + ChunkBufferSlack)
                           : in.ChunkPool->Get();
  // room bounds every body written into the buffer and the error text read back from it.
  const std::size_t room = buffer->size();
  const std::string arg = DownloadArgJSON(in.ChunkID);
  std::optional<httpclient::Response> ok;
  // counter carries over from one server to the next rather than being reset for each host.
  int counter = 0;
  for (const std::string& host : servers) {
    if (host.empty()) break;
    const std::string url = LmqTaskUrl(host, kPath);
    auto resp = LmqTaskRetry(
        *in.Client,
        [&] {
          httpclient::Request r;
          r.url = url;
          r.headers = {{"Content-Type", "application/json"}, {"Authorization", in.AuthToken->Load()}, {"LMQ-Arg", arg}};
          // The body is written into the chunk buffer rather than copied, and every attempt reuses
          // the same buffer.
          r.body_into = std::span<char>(buffer->data(), room);
          return r;
        },
        counter, LmqRetryRule{}, kName, clock_);
    if (!resp) {
      qlog::Errorf("%s: Failed sending request to KIV, received err: %s. Giving up\n", kName, resp.error().Text());
      fail(ErrCodeLmqUnreachable,
           base::Sprintf("Error sending download request for chunkID: %s, err: %s\n", chunk, resp.error().Text()));
      continue;
    }
    if (resp->status != 200) {
      // On a non-200 status the server's message is in the buffer, cut to the room the buffer has.
      const std::string message(buffer->data(), std::min(resp->body_size, room));
      qlog::Errorf("%s: Failed to download chunk for chunkID: %s from KIV, error= %d\n", kName, chunk, resp->status);
      const std::int32_t code = resp->status == 400 || resp->status == 429 ? ErrCodeLmqRefused : ErrCodeLmqUnreachable;
      fail(code, base::Sprintf("Error occurred processing download request for chunkID: %s, err: %d, server-message: %s\n",
                               chunk, resp->status, message));
      continue;
    }
    ok = std::move(*resp);
    out.Err = ErrorT();  // an earlier server's failure is not this result's
    break;
  }
  if (!ok) {
    in.ChunkPool->Put(std::move(buffer));
    return out;
  }

  qlog::Debugf("%s: start Download complete for %s\n", kName, chunk);
  const std::string header = ok->HeaderValue("LMQ-Arg");
  // A 200 reply without the LMQ-Arg header carries no checksum and is refused rather than accepted
  // unchecked.
  if (header.empty()) {
    in.ChunkPool->Put(std::move(buffer));
    fail(ErrCodeLmqRefused, base::Sprintf("Error no checksum header in download reply for chunkID: %s\n", chunk));
    return out;
  }
  auto sum = DecodeChkSum(header);
  if (!sum) {
    in.ChunkPool->Put(std::move(buffer));
    fail(ErrCodeLmqRefused, base::Sprintf("Error json decoding failed with err: %d\n", sum.error().Text()));
    return out;
  }

  // body_size can exceed room when the server sent more than the buffer holds. Such a reply is
  // refused before any hashing, so the span below never reaches past the buffer.
  if (ok->body_size > room) {
    in.ChunkPool->Put(std::move(buffer));
    fail(ErrCodeLmqRefused, base::Sprintf("Error download reply for chunkID: %s holds %d bytes, more than the %d its buffer takes\n",
                                          chunk, static_cast<std::uint64_t>(ok->body_size), static_cast<std::uint64_t>(room)));
    return out;
  }
  const std::size_t n = ok->body_size;
  qlog::Debugf("%s: start Buffer length %d\n", kName, n);
  const std::span<const char> data(buffer->data(), n);
  const std::string computed = ChunkDownloadChecksum(data);
  // The comparison is exact, so a checksum sent in uppercase hex does not match the lowercase one
  // computed here.
  if (computed != sum->checksum) {
    qlog::Errorf("Checksum received from server for chunk %s is %s and calculated is %s\n", chunk, sum->checksum, computed);
    in.ChunkPool->Put(std::move(buffer));
    out.Err = ErrorT(ErrCodeLmqRefused,
                     base::Sprintf("Error checksum mismatch for chunkID: %s, err: %d\n", chunk, ErrCodeLmqRefused));
    return out;
  }

  // Data points into the buffer, so ChksumBuf must take the buffer for that span to stay valid.
  out.ChunkOffsetInd = in.ChunkOffsetInd;
  out.ChunkID = in.ChunkID;
  out.Data = data;
  out.ChksumBuf = std::move(buffer);
  qlog::Debugf("%s Data retrieved...\n", kName);
  return out;
}

}  // namespace shared
