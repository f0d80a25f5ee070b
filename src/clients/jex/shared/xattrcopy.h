// shared/xattrcopy.h: copying extended attributes from one file to another.
//
// Every name is copied alike (velmark.kbpstat, velmark.metadata2 and .cbvsig included);
// attributes that only the destination has are left in place; an attribute with an empty
// value is not copied. The copies print their diagnostics to the process's standard output and
// error (not to the log); a failure is an error named by the step that failed (XattrCopyFailed).
// No shared state; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace shared {

// The step of a copy that failed.
enum class XattrStep { kList, kRead, kWrite, kAlloc };

// The error of a failed step: "copyxattr returned with error while executing listxattr",
// "... getxattr", "... setxattr", "copyxattr returned with error while allocating memory".
base::Error XattrCopyFailed(XattrStep step);

// Copies one attribute. Logs nothing.
base::Error CopyXattr(const std::string& src, const std::string& dst, const std::string& name);

// Copies every attribute. One bad attribute does not stop the copy: the error is that of the
// last failure. Logs nothing.
base::Error CopyAllAttributes(const std::string& src, const std::string& dst);

// Writes one value read from the source onto `dst` as the copies do: an empty value is left
// out; a failed write is XattrCopyFailed(kWrite).
base::Error WriteCopiedXattr(const char* dst, const char* name, std::string_view value);
base::Error WriteCopiedXattr(int dst, const char* name, std::string_view value);  // on an open file

}  // namespace shared
