// vfs/kbpcon.h: the file-sharing server's console command `kbpcon`, and the pxt shadow volumes
// it reports.
//
//   auto out = vfs::RunKbpcon("VOL1");     // `kbpcon volume VOL1` < "dummy reader"
//   std::map<std::string, std::string> shadows;
//   vfs::InitPXTShadowMap({"VOL1", "VOL2"}, shadows);
//
// The command is found through the executable search path ($PATH); in the test bed each of its
// folders lies under $KIV_ROOT (base::SystemPath).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vfs {

// Runs `kbpcon volume <volume>` with the twelve bytes "dummy reader" as its standard input and
// its standard error discarded, and returns its standard output. A command that cannot be run
// or ends with a failure is an error ("exit status N" for a non-zero exit).
base::Result<std::string> RunKbpcon(std::string_view volume);

// The shadow mount point that `kbpcon` output names: none when the output names a KIV shadow
// mount point or no shadow mount point, else the token after the last "Shadow Mount point:"
// (lines continued by a line feed and a tab read as one line; tokens are cut at single blanks).
// "(null)" is returned like any other value.
std::optional<std::string> ParseShadowMountPoint(std::string_view output);

// For each mounted volume of `volumes`, in order, sets shadows[volume] to the shadow mount point
// that `kbpcon` reports. Volumes that are not mounted, whose lookup fails or that report no
// shadow are left out.
void InitPXTShadowMap(const std::vector<std::string>& volumes, std::map<std::string, std::string>& shadows);

}  // namespace vfs
