/*
 * Payloads behind base::Error come in three kinds: plain text, errno with its text, and code with
 * text. The factories wrap one payload in a shared pointer. Code() and Errno() find their value by
 * dynamic cast, giving kNone and 0 when the payload is another kind or nil.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {
namespace {

class TextError final : public ErrorPayload {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class ErrnoError final : public ErrorPayload {
 public:
  ErrnoError(int errnum, std::string text) : errnum_(errnum), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int errnum() const { return errnum_; }

 private:
  int errnum_;
  std::string text_;
};

class CodedError final : public ErrorPayload {
 public:
  CodedError(ErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_;
  std::string text_;
};

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU form returns a char* that points at buf or at a static text; either way it is copied
  // into text here.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Only the first letter is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error Error::FromErrno(int errnum, std::string_view op, std::string_view subject) {
  std::string text(op);
  if (!subject.empty()) {
    text += ' ';
    text += subject;
  }
  // For example FromErrno(ENOENT, "open", "/x") reads "open /x: no such file or directory"; with
  // op and subject both empty only the reason remains.
  if (!text.empty()) text += ": ";
  text += ErrnoText(errnum);
  return Error(std::make_shared<ErrnoError>(errnum, std::move(text)));
}

Error Error::WithCode(ErrorCode code, std::string text) {
  return Error(std::make_shared<CodedError>(code, std::move(text)));
}

ErrorCode Error::Code() const {
  const auto* e = As<CodedError>();
  return e ? e->code() : ErrorCode::kNone;
}

int Error::Errno() const {
  const auto* e = As<ErrnoError>();
  return e ? e->errnum() : 0;
}

}  // namespace base
