// manage/exchange.h: the steps of one exchange on a management file, shared by the request
// functions and the copy of a file-event list. Not for use outside this package.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace manage::internal {

using Fd = base::UniqueFd;

// Opens the file `path` (already relocated) for reading and writing without creating it,
// writes `data` with one write and rewinds. Failures are logged; a short write becomes an
// "ErrInternalError" record whose message is `short_write_text`.
base::Result<Fd> OpenWriteRewind(const std::string& path, std::string_view data, std::string_view short_write_text);

// Reads `fd` to its end in reads of at most 4096 bytes. A failed read is logged with `path`
// and the bytes read so far are dropped.
base::Result<std::string> ReadToEnd(const Fd& fd, const std::string& path);

}  // namespace manage::internal
