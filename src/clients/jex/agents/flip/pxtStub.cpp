/*
 * Removes a migrated file's stub from the secondary together with the server's metadata entry and
 * chunks for it, and fetches the chunk list that removal needs. RemovePXTStubAndRelatedData reads
 * a file id from the stub's signature attribute, calls GetChunkInfo for that id, then calls Undo
 * for the metadata and then for the chunks, and unlinks the stub last. The stub's identity is
 * taken before the signature is read and compared again before the deletes and before the unlink.
 * A caller's wait group is lowered once on every return.
 */
#include "clients/jex/agents/flip/pxtStub.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/jex/agents/flip/movefile.h"
#include "clients/jex/agents/migrate/commit.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/recall/recall_records.h"
#include "clients/jex/shared/uuid.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/rest.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChunkInfoPath = "objects/get_chunkinfo";
constexpr const char* kUnreachable = "Unable to contact meta data service ";
// A file id is exactly this many bytes, the size of a shared::UUID.
constexpr std::size_t kFileIdSize = 16;

// Lowers the flip's counter when the item ends, whichever way.
struct DoneOnReturn {
  std::shared_ptr<base::WaitGroup> wg;
  // A null group is skipped, so a caller may pass no counter.
  ~DoneOnReturn() {
    if (wg) wg->Done();
  }
};

}  // namespace

base::Result<ChunkArray> GetChunkInfo(base::Clock& clock, const std::string& file_id) {
  // Builds {"fileid":<quoted id>}, with the id escaped by AppendJsonString.
  std::string body = "{\"fileid\":";
  base::AppendJsonString(body, file_id);
  body += '}';
  auto client = httpclient::HttpClient();
  if (!client) return base::Fail("the HTTPS client is not set up");

  httpclient::RetryHooks hooks;
  hooks.on_transport_retry = [](int, const base::Error& err) {
    qlog::Errorf("Error while sending get chunk info request to metadata, err = %s", err);
  };
  // Up to 3 resends after transport errors with no pause, and up to 10 after busy replies, each 1
  // s apart on `clock`; the lambda rebuilds the request each attempt so the current token is
  // loaded every time.
  const httpclient::CallOutcome out = httpclient::SendWithRetry(
      *client, {.transport = 3, .transport_pause = 0s, .busy = 10, .busy_pause = 1s},
      [&](int) {
        qlog::Debugf("Commit data for file %s = %s", file_id, body);
        return httpclient::MakeRequest({.host = httpclient::Servers().MetadataServer,
                                        .path = kChunkInfoPath,
                                        .content_type = "",
                                        .token = httpclient::AuthToken().Load()},
                                       body);
      },
      clock, hooks);
  // Only reached once the retries are used up.
  if (!out.response) {
    qlog::Errorf("Error while sending get chunk info request to metadata, err = %s", out.response.error());
    return base::Fail(out.response.error());
  }
  const httpclient::Response& resp = *out.response;
  // Every status from 300 up is a failure, 511 and above too: an error page is never read as
  // an empty chunk list.
  if (httpclient::IsErrorStatus(resp.status)) {
    qlog::Errorf("KIV responded with error while getting chunk information for file: %s, errcode: %d, err: %s",
                 file_id, resp.status, resp.status_text);
    return base::Fail(kUnreachable);
  }
  auto list = shared::DecodeChunkList(resp.body);
  if (!list) {
    qlog::Errorf("Failed to unmarshal commit response from LMQ, buf = %s, err = %s", resp.body, list.error());
    return base::Fail(list.error());
  }
  ChunkArray chunks;
  std::vector<std::string> ids;
  chunks.reserve(list->size());
  for (const shared::FileChunkInfoT& info : *list) {
    // Only the chunk number is carried; the ids vector exists just for the debug line below.
    chunks.push_back(ChunkInfo{.ChunkNo = info.chunkid});
    ids.push_back(info.chunkid);
  }
  qlog::Debugf("Got data %v", ids);
  return chunks;
}

base::Error RemovePXTStubAndRelatedData(base::Clock& clock, const std::string& stub, std::uint64_t run_id,
                                        std::shared_ptr<base::WaitGroup> wg) {
  // Declared first so the group's Done runs after every return path below, error or success.
  DoneOnReturn done{std::move(wg)};
  qlog::Infof("Removing pxt stub for file %s", stub);

  // The stub as its signature is read: the server's data of that signature and the stub go
  // only while it is still this file.
  const std::optional<FileIdentity> seen = LstatIdentity(stub);
  auto changed = [&](const char* when) {
    // The text names the stage at which the stub was found changed.
    const std::string text = base::Sprintf("Keeping pxt stub %s: it changed %s", stub, when);
    qlog::Errorf("%s", text);
    return base::Error::New(text);
  };
  // The attribute's size is read first so the value read below gets a buffer of that length.
  auto size = XattrSize(stub, CbvSigXattr);
  if (!size) {
    qlog::Errorf("Could not get size of attribute %s from file %s for pxt, error = %s", CbvSigXattr, stub,
                 size.error());
    return size.error();
  }
  auto sig = XattrValue(stub, CbvSigXattr, *size);
  if (!sig) {
    qlog::Errorf("Could not get attribute %s from file %s for pxt, error = %d", CbvSigXattr, stub,
                 sig.error().Errno());
    return sig.error();
  }
  // Without a whole file id the server's data could not be named: the stub stays.
  if (sig->size() < kFileIdSize) {
    const std::string text = base::Sprintf("Attribute %s of pxt stub %s holds %d bytes, too few for a file id; stub kept",
                                           CbvSigXattr, stub, sig->size());
    qlog::Errorf("%s", text);
    return base::Error::New(text);
  }
  shared::UUID id{};
  // Only the first 16 bytes are used; a 20-byte signature gives the same id as its first 16 bytes
  // alone.
  for (std::size_t i = 0; i < kFileIdSize; ++i) id.bytes[i] = static_cast<std::uint8_t>((*sig)[i]);
  const std::string file_id = id.String();

  auto chunks = GetChunkInfo(clock, file_id);
  if (!chunks) {
    qlog::Errorf("Failed to remove pxt stub file %s from cbv volume. Error = %s", stub, chunks.error());
    return chunks.error();
  }
  for (const ChunkInfo& c : *chunks) qlog::Debugf("Got chunk id %s", c.ChunkNo);
  AtFlipStep(FlipStep::kStubChunksListed, stub);
  // A stub changed while the list was fetched keeps both itself and the server's data, since
  // nothing has been deleted yet.
  if (LstatIdentity(stub) != seen) return changed("while its chunk list was fetched; the server's data stay");

  (void)Undo(clock, UndoState::kMetadataSent, *chunks, file_id, run_id);
  (void)Undo(clock, UndoState::kChunks, *chunks, file_id, run_id);

  // Both Undo results are discarded, so this check and the unlink run even when a delete failed; a
  // change here keeps the stub though the server's data may already be gone.
  if (LstatIdentity(stub) != seen) return changed("while the server deleted its data");
  if (::unlink(stub.c_str()) != 0) {
    // errno is read right after unlink, before logging can change it.
    base::Error err = base::Error::FromErrno(errno, "remove", stub);
    qlog::Errorf("Failed to remove pxt stub file %s from cbv volume. Error = %s", stub, err);
    return err;
  }
  return {};
}

}  // namespace agents
