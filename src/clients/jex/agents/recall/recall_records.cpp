/*
 * Builds the recall tasks' JSON bodies by plain string concatenation, with UUIDs as their String()
 * text and run ids in decimal. Also provides the %v and %+v text of a chunk record.
 */
#include "clients/jex/agents/recall/recall_records.h"

#include <string_view>

namespace shared {

std::string LmqDeleteFileReqJSON(const UUID& file_id, std::uint64_t run_id, bool admin_recall) {
  std::string s = "{\"fileid\":\"";
  s += file_id.String();
  s += "\",\"runid\":";
  s += std::to_string(run_id);
  // undotx is written as a literal false; the input record's Undotx field is never read here.
  s += ",\"undotx\":false,\"adminrecall\":";
  s += admin_recall ? "true" : "false";
  s += '}';
  return s;
}

std::string LmqDeleteChunkJSON(std::uint64_t run_id, const std::vector<LmqChunk>& chunks) {
  std::string s = "{\"runid\":";
  s += std::to_string(run_id);
  s += ",\"chunkids\":[";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // A comma goes before every element but the first, so no chunks give "[]" and one chunk gives
    // a single object.
    if (i) s += ',';
    s += "{\"chunkid\":\"";
    s += chunks[i].chunkid.String();
    s += "\"}";
  }
  s += "]}";
  return s;
}

std::string DownloadArgJSON(const UUID& chunk_id) { return "{\"chunkid\":\"" + chunk_id.String() + "\"}"; }

std::string ChunkListRequestJSON(const UUID& file_id) { return "{\"fileid\":\"" + file_id.String() + "\"}"; }

void GoFormat(std::string& out, const LmqChunk& c, bool plus) {
  // %+v adds the field name ("{ChunkId:<id>}"); %v gives only "{<id>}".
  out += plus ? "{ChunkId:" : "{";
  out += c.chunkid.String();
  out += '}';
}

}  // namespace shared
