/*
 * Builds the JSON bodies of the chunk commit, file delete and chunk delete calls by hand, with
 * keys in a fixed order and empty lists written as null. It also sorts chunk results by offset and
 * formats a DeleteRequest for the Go-style log functions.
 */
#include "clients/jex/agents/migrate/chunkinfo.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/gojson.h"

namespace agents {

void SortByOffset(ChunkArray& chunks) {
  // std::sort is not stable, so chunks with equal offsets end up in no fixed order.
  std::sort(chunks.begin(), chunks.end(), [](const ChunkInfo& a, const ChunkInfo& b) { return a.Offset < b.Offset; });
}

std::string EncodeChunkCommitData(const ChunkCommitData& data) {
  // Example: JobId 7, FileId "f" and one entry {"c", 1} give
  // {"jobid":7,"fileid":"f","entries":[{"chunkid":"c","offset":1}]}.
  std::string out = "{\"jobid\":" + std::to_string(data.JobId) + ",\"fileid\":";
  base::AppendJsonString(out, data.FileId);
  out += ",\"entries\":";
  if (data.Entries.empty()) {
    out += "null";  // Go writes a nil slice as null
  } else {
    out += '[';
    for (std::size_t i = 0; i < data.Entries.size(); ++i) {
      if (i) out += ',';
      out += "{\"chunkid\":";
      base::AppendJsonString(out, data.Entries[i].ChunkId);
      out += ",\"offset\":" + std::to_string(data.Entries[i].Offset) + "}";
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string EncodeDeleteRequest(const DeleteRequest& req) {
  std::string out = "{\"fileid\":";
  base::AppendJsonString(out, req.FileId);
  out += ",\"runid\":" + std::to_string(req.RunId);
  out += req.Undotx ? ",\"undotx\":true" : ",\"undotx\":false";
  out += req.MetadataSent ? ",\"metadata_sent\":true}" : ",\"metadata_sent\":false}";
  return out;
}

void GoFormat(std::string& out, const DeleteRequest& req, bool plus) {
  // plus gives the field-named form that %+v expects; otherwise only the bare values are written,
  // as %v expects.
  if (plus)
    base::AppendSprintf(out, "{FileId:%s RunId:%d Undotx:%t MetadataSent:%t}", req.FileId, req.RunId, req.Undotx,
                        req.MetadataSent);
  else
    base::AppendSprintf(out, "{%s %d %t %t}", req.FileId, req.RunId, req.Undotx, req.MetadataSent);
}

std::string EncodeDeleteChunkInfo(std::uint64_t run_id, const ChunkArray& chunks) {
  // Only ChunkNo goes out; offsets and upload statuses are dropped. An empty array is sent as
  // null, as the commit's entries are.
  std::string out = "{\"runid\":" + std::to_string(run_id) + ",\"chunkids\":";
  if (chunks.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i) out += ',';
      out += "{\"chunkid\":";
      base::AppendJsonString(out, chunks[i].ChunkNo);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace agents
