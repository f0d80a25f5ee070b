// shared/xattrcopy.h: copying extended attributes from one file to another.
//
// Every name is copied alike (velmark.kbpstat, velmark.metadata2 and .cbvsig included);
// attributes that only the destination has are left in place; an attribute with an empty
// value is not copied. The low-level functions print their diagnostics to the process's
// standard output and error (not to the log) and return:
//   0 done, 1 listing the names failed, 2 reading an attribute failed, 3 writing one failed,
//   4 memory could not be obtained.
// No shared state; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace shared {

// Copies one attribute. Code 2, 3 or 4 becomes an error with the code's text; 0 (and any
// other code) none. Logs nothing.
base::Error CopyXattr(const std::string& src, const std::string& dst, const std::string& name);

// Copies every attribute. Codes 1 to 4 become errors with their texts. Logs nothing.
base::Error CopyAllAttributes(const std::string& src, const std::string& dst);

// The code's error text ("copyxattr returned with error while executing getxattr" ...), or ""
// for a code without one.
const char* CopyXattrErrorText(int code);

int copyxAttr(const char* src, const char* dst, const char* name);
// Writes one value read from the source onto `dst` as the copies do: an empty value is left
// out; 0, or 3 for a failed write.
int writeCopiedxAttr(const char* dst, const char* name, std::string_view value);
int writeCopiedxAttr(int dst, const char* name, std::string_view value);  // on an open file
// One bad attribute does not stop the copy: the result is the code of the last failure.
int copyAllxAttr(const char* src, const char* dst);

}  // namespace shared
