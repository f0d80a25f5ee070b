// agents/recall/recall_error.h: the error record of the recall REST tasks and its code table.
//
// A plain value: code 0 is success. Error() reads ErrStr when set, else the code's fixed
// text, else "Error: <code in decimal>".
#pragma once

#include <cstdint>
#include <string>

namespace shared {

// The codes (the system gives them no names; these say what sets them).
inline constexpr std::int32_t ErrCodeGeneric = 1;                  // request or body not usable
inline constexpr std::int32_t ErrCodeLmqUnreachable = 0x10000000;  // "Error Contacting LMQ"
inline constexpr std::int32_t ErrCodeLmqRefused = 0x10000001;      // 400/429, bad header, checksum
inline constexpr std::int32_t ErrCodeTempFileOpen = 0x10000002;    // "Error Contacting LMQMOD"
inline constexpr std::int32_t ErrCodeInvalidEA = 0x10000003;       // "Invalid EA contents"
inline constexpr std::int32_t ErrCodeInvalidFileID = 0x10000004;   // "Invalid fileid"
inline constexpr std::int32_t ErrCodeInvalidChunkID = 0x10000005;  // "Invalid ChunkID"
inline constexpr std::int32_t ErrCodeBadChunkList = 0x10000006;    // body not a chunk-record array
inline constexpr std::int32_t ErrCodeBadChunkOffset = 0x10000007;  // offset below 1
inline constexpr std::int32_t ErrCodeChunkRead = 0x10000008;       // downloaded data unusable
inline constexpr std::int32_t ErrCodeChunkWrite = 0x1000000A;      // chunk write failed
inline constexpr std::int32_t ErrCodeDuplicate = 0x10000011;       // "Duplicate Request"

// The fixed text of a code, or nullptr when it has none.
const char* ErrorCodeText(std::int32_t code);

// shared.Error: what the delete tasks hand back.
class Error {
 public:
  virtual ~Error() = default;
  // The text (the interface's Error operation; a C++ class cannot have a member of its name).
  virtual std::string Text() const = 0;
  virtual std::int32_t ErrorCode() const = 0;
  virtual bool Success() const = 0;
};

// shared.ErrorT.
struct ErrorT final : Error {
  std::int32_t ErrCode = 0;
  std::string ErrStr;

  ErrorT() = default;
  ErrorT(std::int32_t code, std::string text) : ErrCode(code), ErrStr(std::move(text)) {}

  std::string Text() const override;
  std::int32_t ErrorCode() const override { return ErrCode; }
  bool Success() const override { return ErrCode == 0; }
};

// %v gives the text; %+v the fields.
void GoFormat(std::string& out, const ErrorT& e, bool plus);

}  // namespace shared
