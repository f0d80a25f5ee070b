// lmqerr/lmqerr.h: the system's error record and its code table.
//
// A record carries a code name from the fixed table, a message and the underlying errors
// that caused it. It travels as a base::Error wherever an ordinary error is expected and is
// given back with err.As<lmqerr::ErrorT>().
//
//   base::Error err = lmqerr::New(lmqerr::ErrInternalError, "no volume", cause);
//   err.Text()   // "ErrInternalError: no volume, <cause text>"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "shared/lmqerr/codes.h"

namespace lmqerr {

// The error body of a REST reply.
struct RestErrorT {
  std::string Code;     // "code"
  std::string Message;  // "message"
  std::string Detail;   // "detail"
};

class ErrorT final : public base::ErrorPayload {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<base::Error> orig_errs)
      : code_(code), message_(std::move(message)), orig_errs_(std::move(orig_errs)) {}

  ErrorCodeT Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::vector<base::Error>& OrigErrs() const { return orig_errs_; }

  // "code: message", or "code: message, <underlying texts joined without separator>" when
  // that joined text is not empty.
  std::string Text() const override;
  std::string String() const { return Text(); }
  std::string Error() const { return Text(); }

  // A new record with the same code and underlying errors and the message
  // "<formatted text> <-> <old message>". The text always goes through the formatter.
  template <class... Args>
  base::Error AppendMessage(std::string_view format, const Args&... args) const {
    return WithMessage(base::Sprintf(format, args...) + " <-> " + message_);
  }

  // Fills `rest`: code, the table message of the code (or "Unknown internal error occurred"),
  // and the message with the underlying texts as detail.
  void PopulateRestError(RestErrorT& rest) const;

 private:
  base::Error WithMessage(std::string message) const;
  std::string JoinedOrigTexts() const;

  ErrorCodeT code_;
  std::string message_;
  std::vector<base::Error> orig_errs_;
};

// A new record; nil entries of `errs` are dropped, the others kept in order.
base::Error New(ErrorCodeT code, std::string message, std::vector<base::Error> errs = {});

// The record inside `err`, or nullptr when `err` is nil or another kind of error.
inline const ErrorT* AsRecord(const base::Error& err) { return err.As<ErrorT>(); }

// The fixed human message of each code of the table.
const std::string* TableMessage(ErrorCodeT code);

// The HTTP status that stands for `code`: 400, 401, 403, 429, 503, else 500.
int GetHTTPError(ErrorCodeT code);

}  // namespace lmqerr
