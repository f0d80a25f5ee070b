// base/error.h: the error value of the code base.
//
// An Error is either nil (success) or one shared, immutable payload. A payload is a
// plain text, an operating-system error (errno plus the operation that failed) or one of
// the system's own error records, which derive from ErrorPayload and are given back by
// As<T>(). Errors are cheap to copy and safe to share between threads.
//
//   base::Error err = base::Error::FromErrno(errno, "open", path);
//   if (err) log(err.Text());
//   if (auto* rec = err.As<lmqerr::ErrorT>()) ...
//   if (err.Is(base::ErrorCode::kUnexpectedEOF)) ...   // never compare an error's text
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// What an Error carries. The text is what the error reads as anywhere it is shown.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual std::string Text() const = 0;
};

// The names of the errors that callers tell apart. An error made with a code keeps it however
// its text reads; other errors carry kNone (operating-system errors are told apart by Errno()).
enum class ErrorCode {
  kNone = 0,
  kEOF,            // "EOF": the input ended where a record could begin
  kUnexpectedEOF,  // "unexpected EOF": the input ended inside a record
  kMarkupReply,    // a page of markup ("<...") came where a JSON reply was expected
  kNoPemBlock,     // a PEM text held no block at all
  kNotFound,       // what was asked for does not exist
  kUnavailable,    // a service or resource could not be reached or would not serve now
  kInvalidInput,   // a value from outside the program was refused as malformed
  kAborted,        // the work was stopped before it was done
};

class Error {
 public:
  Error() = default;  // nil
  explicit Error(std::shared_ptr<const ErrorPayload> payload) : payload_(std::move(payload)) {}

  // A plain error whose text is `text`.
  static Error New(std::string text);
  // An operating-system error in the form "<op> <subject>: <reason>" (the subject left out
  // when empty); the reason is the system's description of `errnum`, in lower case.
  static Error FromErrno(int errnum, std::string_view op, std::string_view subject = {});
  // An error named `code` whose text is `text`.
  static Error WithCode(ErrorCode code, std::string text);
  // "EOF" and "unexpected EOF", with their codes.
  static Error EndOfFile() { return WithCode(ErrorCode::kEOF, "EOF"); }
  static Error UnexpectedEOF() { return WithCode(ErrorCode::kUnexpectedEOF, "unexpected EOF"); }

  explicit operator bool() const { return payload_ != nullptr; }
  bool IsNil() const { return payload_ == nullptr; }

  // The error's text; "<nil>" for nil, as a nil error prints elsewhere in the system.
  std::string Text() const { return payload_ ? payload_->Text() : std::string("<nil>"); }

  // The errno of an operating-system error, else 0.
  int Errno() const;

  // The error's code; kNone for nil and for errors made without one.
  ErrorCode Code() const;
  bool Is(ErrorCode code) const { return code != ErrorCode::kNone && Code() == code; }

  // The payload as T when it is one, else nullptr.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(payload_.get());
  }

 private:
  std::shared_ptr<const ErrorPayload> payload_;
};

// The system's description of errnum in lower case ("no such file or directory").
std::string ErrnoText(int errnum);

template <class T>
using Result = std::expected<T, Error>;

// `return base::Fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error::New(std::move(text))); }

}  // namespace base
