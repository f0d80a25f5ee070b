// agents/platform/volevent.h: the volume states that the file-sharing server reports (VolEventCacheMap).
//
// Entries are only ever set, never removed. A volume without an entry reads as 0 (neither
// state); it counts as offline only when its state is kVolumeOffline. Writers take the write
// lock, readers the read lock.
#pragma once

#include <cstdint>
#include <string>

namespace agents {

inline constexpr std::int32_t kVolumeOnline = 0x5678;
inline constexpr std::int32_t kVolumeOffline = 0x1234;

void OnVolumeOnline(const std::string& volume);
void OnVolumeOffline(const std::string& volume);
// The recorded state of `volume`, 0 when none.
std::int32_t VolumeEventState(const std::string& volume);
// Forgets every entry (tests).
void ResetVolEventCacheForTesting();

}  // namespace agents
