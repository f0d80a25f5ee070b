// agents/platform/volevent.h: the volume states that the file-sharing server reports (VolEventCacheMap).
//
// Entries are only ever set, never removed. A volume without an entry reads as 0 (neither
// state); it counts as offline only when its state is kVolumeOffline. Writers take the write
// lock, readers the read lock.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

namespace agents {

inline constexpr std::int32_t kVolumeOnline = 0x5678;
inline constexpr std::int32_t kVolumeOffline = 0x1234;

// The states of one running agent: its context holds one (jobctl/agent_env.h, which also
// has OnVolumeOnline, OnVolumeOffline and VolumeEventState on the installed context).
class VolEventCache {
 public:
  void Set(const std::string& volume, std::int32_t state);
  // The recorded state of `volume`, 0 when none.
  std::int32_t State(const std::string& volume) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::int32_t> state_;
};

}  // namespace agents
