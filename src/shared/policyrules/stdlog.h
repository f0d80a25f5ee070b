// policyrules/stdlog.h: the process's plain standard-error logger.
//
// Each call writes one line to standard error, in one write: the local date and time as
// "2006/01/02 15:04:05 ", the text, and a newline unless the text already ends with one.
// It is separate from the logging facade and has no level.
#pragma once

#include <string_view>

#include "base/gofmt.h"

namespace policyrules::stdlog {

void Output(std::string_view text);

// `format` is always a literal of this package; arguments are never read as formats.
template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Output(base::Sprintf(format, args...));
}

}  // namespace policyrules::stdlog
