#include "shared/vfs/mount_table.h"

#include "base/ascii.h"
#include "base/system_path.h"
#include "shared/vfs/lines.h"

namespace vfs {
namespace {

constexpr std::string_view kMountTable = "/etc/mtab";
constexpr std::string_view kVolumeType = "wuqvol";

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) + 1 - first);
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

base::Result<std::string> ReadMountTable() {
  auto content = internal::ReadFile(base::SystemPath(kMountTable));
  if (!content) return base::Fail("Failed to open /etc/mtab file with error " + content.error().Text());
  return content;
}

base::Error NotAVolume(std::string_view name) {
  return base::Error::New("\"" + std::string(name) + "\" is not a valid WUQ volume");
}

}  // namespace

base::Result<std::string> GetMountPathFromVolumeName(std::string_view volume) {
  std::string_view name = TrimTrailingSlashes(TrimSpace(volume));
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto table = ReadMountTable();
  if (!table) return table;
  std::string found;
  bool matched = false;
  internal::ForEachLine(*table, [&](std::string_view line) {
    auto f = internal::Fields(line);
    if (f.size() > 3 && f[2] == kVolumeType && base::EqualFoldAscii(f[0], name)) {
      found = std::string(f[1]);
      matched = true;
      return false;
    }
    return true;
  });
  if (!matched) return base::Fail(NotAVolume(name));
  return found;
}

base::Result<std::string> GetBareVolumeFromMountPath(std::string_view path) {
  std::string_view clean = TrimTrailingSlashes(TrimSpace(path));
  auto table = ReadMountTable();
  if (!table) return table;
  std::string found;
  bool matched = false;
  internal::ForEachLine(*table, [&](std::string_view line) {
    auto f = internal::SplitBlanks(line);
    if (f.size() >= 2 && f[1] == clean) {
      found = std::string(f[0]);
      matched = true;
      return false;
    }
    return true;
  });
  if (!matched) return base::Fail(NotAVolume(clean));
  return found;
}

base::Error InitVolumeMap(std::map<std::string, std::string>& volumes) {
  auto table = ReadMountTable();
  if (!table) return table.error();
  internal::ForEachLine(*table, [&](std::string_view line) {
    auto f = internal::Fields(line);
    if (f.size() > 3 && f[2] == kVolumeType) volumes[std::string(f[0])] = std::string(f[1]);
    return true;
  });
  return {};
}

base::Result<std::string> GetSecondaryName(std::string_view volume, bool pxt) {
  auto mount = GetMountPathFromVolumeName(volume);
  if (!mount) return mount;
  std::string marker = *mount + (pxt ? "/._VELMARK/.vol.pxt" : "/._VELMARK/.vol.kiv");
  auto content = internal::ReadFile(marker);
  if (!content) return base::Fail("Failed to open tier config file " + marker);
  base::Error err = base::Error::New("Cannot fetch secondary volume name");
  std::string secondary;
  internal::ForEachLine(*content, [&](std::string_view line) {
    auto f = internal::SplitBlanks(line);
    if (f.size() < 2) {
      err = base::Error::New("Secondary name is missing in .vol.kiv file for volume");
      return false;
    }
    if (f[0] == volume) {
      secondary = std::string(f[1]);
      err = {};
      return false;
    }
    return true;
  });
  if (err) return base::Fail(err);
  return secondary;
}

}  // namespace vfs
