// vfs/lines.h: reading small text files of the platform line by line.
//
// A line ends at a line feed; a carriage return just before it is dropped, and a last line
// without a line feed still counts. Lines are limited to 64 KiB: a longer line ends the
// reading with the error "bufio.Scanner: token too long", and the lines before it have been
// seen. Not for use outside this package.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vfs::internal {

// The whole content of the file `path`; the error of open or read otherwise.
base::Result<std::string> ReadFile(const std::string& path);

// Calls `line` for each line of `content` until it returns false. Returns the error that
// ended the reading early, if any.
base::Error ForEachLine(std::string_view content, const std::function<bool(std::string_view)>& line);

// `text` cut at every single blank (two blanks in a row give an empty field).
std::vector<std::string_view> SplitBlanks(std::string_view text);

// `text` cut at runs of white space, without empty fields.
std::vector<std::string_view> Fields(std::string_view text);

}  // namespace vfs::internal
