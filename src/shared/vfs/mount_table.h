// vfs/mount_table.h: volumes of the volume file system in the mount table "/etc/mtab", and the
// tier pair marker that names a primary volume's secondary.
//
//   auto mount = vfs::GetMountPathFromVolumeName("vol1/");   // "/media/wuq/VOL1"
//   auto volume = vfs::GetBareVolumeFromMountPath("/media/wuq/VOL1");   // "VOL1"
//
// A volume's mount line has the volume name as its device, its mount path and the type
// "wuqvol". Every call reads the table anew; nothing is kept between calls.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vfs {

// The mount path of the volume named by `volume`: surrounding white space and trailing "/" are
// removed and only the last path element is kept, then matched against the device of the
// "wuqvol" lines ignoring case. Error "\"<name>\" is not a valid WUQ volume".
base::Result<std::string> GetMountPathFromVolumeName(std::string_view volume);

// The volume mounted exactly at `path` (surrounding white space and trailing "/" removed).
// Lines are cut at single blanks here, so only blank-separated lines can match.
base::Result<std::string> GetBareVolumeFromMountPath(std::string_view path);

// Sets volumes[name] = mount path for every "wuqvol" line (a later line wins). When the table
// cannot be read the map is left as it was and the error returned.
base::Error InitVolumeMap(std::map<std::string, std::string>& volumes);

// The secondary of the tier pair (or, with `pxt`, the shadow pair) whose primary is `volume`,
// from the marker "<mount>/._VELMARK/.vol.kiv" (".vol.pxt"), whose lines read
// "<primary> <secondary>".
base::Result<std::string> GetSecondaryName(std::string_view volume, bool pxt);

}  // namespace vfs
