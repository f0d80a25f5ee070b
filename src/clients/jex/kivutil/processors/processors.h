// processors/processors.h: what the actions share with the command line.
#pragma once

#include <atomic>
#include <cstdint>

namespace processors {

// Findings of the running action (files recovered, files broken, ...), read by the command
// line once the action's processor has returned.
inline std::atomic<std::uint64_t> ProcessedCount{0};

}  // namespace processors
