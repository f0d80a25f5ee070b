/*
 * Builds the error record's text and REST forms and looks codes up. The table comes from expanding
 * codes.def once more, pairing each code with its message. ErrorMessageMap turns that table into a
 * lookup built on first use, which TableMessage serves and PopulateRestError reads. New and
 * WithMessage make the records here, each wrapping a shared ErrorT in a base::Error.
 */
#include "shared/lmqerr/lmqerr.h"

#include <algorithm>
#include <map>
#include <memory>

namespace lmqerr {
namespace {

struct Entry {
  std::string_view code, message;
};

constexpr Entry kTable[] = {
#define KIV_ERROR_CODE(name, message) {#name, message},
#include "shared/lmqerr/codes.def"
#undef KIV_ERROR_CODE
};
// The count has to change together with codes.def, so adding or dropping a code shows up at
// compile time.
static_assert(std::size(kTable) == 105, "the code table has 105 entries");

const std::map<std::string_view, std::string>& ErrorMessageMap() {
  // The map is built once on first use and never freed, so the pointers that TableMessage hands
  // out stay valid for the whole run.
  static const auto* map = [] {
    auto* m = new std::map<std::string_view, std::string>;
    for (const Entry& e : kTable) m->emplace(e.code, std::string(e.message));
    return m;
  }();
  return *map;
}

}  // namespace

std::string ErrorT::JoinedOrigTexts() const {
  std::string joined;
  // The texts are joined with no separator: causes "a" and "b" give "ab", and a cause with empty
  // text adds nothing.
  for (const base::Error& e : orig_errs_) joined += e.Text();
  return joined;
}

std::string ErrorT::Text() const {
  std::string text(code_);
  text += ": ";
  text += message_;
  if (const std::string joined = JoinedOrigTexts(); !joined.empty()) {
    text += ", ";
    text += joined;
  }
  return text;
}

base::Error ErrorT::WithMessage(std::string message) const {
  // The receiver is only read: the new record gets the same code and a copy of the cause list, and
  // the old record keeps its message.
  return base::Error(std::make_shared<ErrorT>(code_, std::move(message), orig_errs_));
}

void ErrorT::PopulateRestError(RestErrorT& rest) const {
  rest.Code = std::string(code_);
  const std::string* table = TableMessage(code_);
  rest.Message = table ? *table : "Unknown internal error occurred";
  const std::string joined = JoinedOrigTexts();
  // Message "bad token" with causes "x" and "y" gives the detail "bad token, xy"; with no cause
  // texts the detail is the message alone.
  rest.Detail = joined.empty() ? message_ : message_ + ", " + joined;
}

base::Error New(ErrorCodeT code, std::string message, std::vector<base::Error> errs) {
  // Nil entries are removed in place and the rest keep their order, so {nil, a, nil, b} becomes
  // {a, b}.
  errs.erase(std::remove_if(errs.begin(), errs.end(), [](const base::Error& e) { return e.IsNil(); }),
             errs.end());
  return base::Error(std::make_shared<ErrorT>(code, std::move(message), std::move(errs)));
}

const std::string* TableMessage(ErrorCodeT code) {
  const auto& map = ErrorMessageMap();
  const auto it = map.find(code);
  return it == map.end() ? nullptr : &it->second;
}

int GetHTTPError(ErrorCodeT code) {
  struct Mapping {
    std::string_view code;
    int status;
  };
  static constexpr Mapping kStatus[] = {
      {ErrInputError, 400},          {ErrInvalidInput, 400},       {ErrInvalidInputFormat, 400},
      {ErrInvalidRoleType, 400},     {ErrMarshallingFailed, 400},  {ErrUnmarshallingFailed, 400},
      {ErrAccessDenied, 401},        {ErrTokenInvalidOrExpired, 401},
      {ErrInvalidDN, 403},           {ErrInvalidUser, 403},
      {ErrDBAccessFailed, 429},      {ErrDBUpdateFailed, 429},     {ErrS3ConnectionFailed, 429},
      {ErrObjectCorrupted, 503},
  };
  // A linear scan with an exact, case-sensitive comparison; any code not listed, including text
  // that is no code at all, falls through to 500.
  for (const Mapping& m : kStatus)
    if (m.code == code) return m.status;
  return 500;
}

}  // namespace lmqerr
