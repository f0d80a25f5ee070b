// base/system_path.h: where the system's fixed absolute paths live on this machine.
//
// When the environment variable KIV_ROOT is set (to a non-empty value), every fixed path
// the system names is looked up under it: SystemPath("/etc/mtab") is "$KIV_ROOT/etc/mtab".
// Without it the path is used as it stands. Volume mount paths read from the mount table
// are not fixed paths and are never passed through here.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string SystemPath(std::string_view absolute_path);

}  // namespace base
