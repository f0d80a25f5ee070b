// walk/processors.h: what the actions share with the command line.
#pragma once

#include <atomic>
#include <cstdint>

namespace processors {

// Findings of the running action (files recovered, files broken, ...), read by the command
// line once the action's processor has returned.
inline std::atomic<std::uint64_t> ProcessedCount{0};

// Parts of the running action's walk that failed (a query, a directory that could not be
// examined, a refused name or report entry); any makes the action's status 1.
inline std::atomic<std::uint64_t> FailedCount{0};

}  // namespace processors
