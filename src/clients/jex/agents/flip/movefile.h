// agents/flip/movefile.h: moving a never-migrated shadow file back to the primary volume.
//
// The destination is created exclusively: an entry already at the destination is never
// truncated or replaced. That case fails with a MoveCollision payload and leaves both files
// as they were; the source and the destination being one file (same device and inode) is
// refused the same way before anything is opened for writing. Missing parent directories of
// the destination are created with the mode and velmark.metadata2 of the matching source
// directories. Runs on the flip's thread; no shared state.
#pragma once

#include <string>

#include "base/error.h"
#include "clients/jex/shared/timestamps.h"

namespace agents {

// The error payload of a move that found its destination taken (or the same file).
struct MoveCollision final : base::ErrorPayload {
  std::string text;
  explicit MoveCollision(std::string t) : text(std::move(t)) {}
  std::string Text() const override { return text; }
};
inline bool IsMoveCollision(const base::Error& err) { return err.As<MoveCollision>() != nullptr; }

// Copies source's bytes and extended attributes to a new destination, removes the source
// (clearing its read-only bits if the first removal is refused), and gives the destination
// the source's attribute word. A failure before the source is removed removes the
// destination again, so nothing is left half copied.
base::Error MoveFile(const std::string& source, const std::string& destination);

// MoveFile, then the destination gets `times` (access, modification).
base::Error movefilesetatime(const std::string& source, const std::string& destination,
                             const shared::TimeStampPair& times);

}  // namespace agents
