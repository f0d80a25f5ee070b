/*
 * Turns a recall error record into text: its own string first, else the fixed text of its code,
 * else the code in decimal. GoFormat gives that text for %v and the raw fields for %+v.
 */
#include "clients/jex/agents/recall/recall_error.h"

#include "base/gofmt.h"

namespace shared {

const char* ErrorCodeText(std::int32_t code) {
  switch (code) {
    case ErrCodeLmqUnreachable: return "Error Contacting LMQ";
    case ErrCodeTempFileOpen: return "Error Contacting LMQMOD";
    case ErrCodeInvalidEA: return "Invalid EA contents";
    case ErrCodeInvalidFileID: return "Invalid fileid";
    case ErrCodeInvalidChunkID: return "Invalid ChunkID";
    case ErrCodeDuplicate: return "Duplicate Request";
    // Codes such as ErrCodeLmqRefused have no fixed text, so Text() prints them as a decimal
    // number.
    default: return nullptr;
  }
}

std::string ErrorT::Text() const {
  if (!ErrStr.empty()) return ErrStr;
  if (const char* fixed = ErrorCodeText(ErrCode)) return fixed;
  return base::Sprintf("Error: %d", ErrCode);
}

void GoFormat(std::string& out, const ErrorT& e, bool plus) {
  if (plus) {
    // The fields are printed as stored, so an empty ErrStr shows as "ErrStr:" with nothing after
    // it.
    base::AppendSprintf(out, "{ErrCode:%d ErrStr:%s}", e.ErrCode, e.ErrStr);
  } else {
    out += e.Text();
  }
}

}  // namespace shared
