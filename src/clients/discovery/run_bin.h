// discovery/run_bin.h: one line of a local program's output (the proxy-credential tool).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace discovery {

// Runs `program` with `args` (no shell; the path is used as given) and reads its standard
// output line by line (lines up to 64 KiB; a "\r" before the line end is dropped). With an
// empty prefix the first line is the result; with a prefix, the first line that begins with
// it and holds a dot gives the text from that dot on. No such line: "String not found". The
// program is always waited for; its exit status is not looked at. The output may hold a
// secret: nothing here logs it.
base::Result<std::string> RunBin(std::string_view prefix, const std::string& program,
                                 const std::vector<std::string>& args);

}  // namespace discovery
