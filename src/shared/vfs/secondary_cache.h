// vfs/secondary_cache.h: VolumeSecondaryNameCache, the process-wide map from a primary volume's
// bare name to its secondary volume's name.
//
//   std::string secondary = vfs::VolumeSecondaryNameCache().Get("VOL1");   // "" when unknown
//   vfs::VolumeSecondaryNameCache().Set("VOL1", "VOL1_KIV");
//
// Every read takes the read lock and every write the write lock; an entry goes only when its
// tier pair is deleted.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vfs {

class SecondaryNameCache {
 public:
  // The secondary recorded for `primary`, or empty.
  std::string Get(std::string_view primary) const;
  // Records `secondary` for `primary`, replacing what was there (also with an empty name).
  void Set(std::string_view primary, std::string_view secondary);
  // Forgets the entry of `primary` (its tier pair is gone).
  void Erase(std::string_view primary);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> names_;
};

// The one cache of the process; created empty on first use and kept until exit.
SecondaryNameCache& VolumeSecondaryNameCache();

}  // namespace vfs
