// agents/flip/movefile.h: moving a never-migrated shadow entry back to the primary volume.
//
// Nothing on the shadow volume is followed: a symbolic link is re-created as the same link,
// and only a regular file's bytes are copied. The copy is built under a temporary name in the
// destination's folder (FlipTemporaryName), which it takes already marked as the flip's and
// with its folder on the flip's record (copies.h), with the source's extended attributes and times,
// synced, and renamed into place without replacing anything; the attribute word follows, then
// the source is removed. The source's identity (device, inode, size, modification and change
// time) is taken before the copy and must still hold after it and again right before the
// unlink, so the source is never removed with bytes the copy lacks. For its removal the
// source is held under a write lease (so nobody else has it open, and an open meanwhile is
// seen) and renamed to its own temporary name first (so nobody opens it by its name any
// more), then checked once more and unlinked; if anything changed it gets its name back. A kill at any point leaves
// the entry whole on one side or the other; a later move of the same entry removes the
// leftover temporary file (only one that carries the flip's mark: a user's file of that name
// stays, and the move is left behind), and finishes a move whose copy was already in place
// (the destination holds the source's bytes, times and attributes).
//
// A move that cannot be made safely leaves both sides as they are and fails with a
// MoveLeftBehind payload saying why: the destination is taken by another entry (or is the
// source itself), the source kept changing while it was copied, or it is neither a regular
// file nor a link. Missing parent directories of the destination are created with the mode
// and velmark.metadata2 of the matching source directories. Runs on the flip's thread; no
// shared state.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clients/jex/agents/flip/copies.h"
#include "clients/jex/agents/migrate/data_step.h"
#include "clients/jex/shared/timestamps.h"

namespace agents {

// Why a shadow entry was left where it is.
enum class LeftBehind {
  kTaken,       // its place on the primary holds another entry
  kChanging,    // it changed while it was being moved, every time it was copied
  kNotRegular,  // a device, pipe or socket: nothing to copy
};

// The error payload of a move that left its source in place.
struct MoveLeftBehind final : base::ErrorPayload {
  LeftBehind why;
  std::string text;
  MoveLeftBehind(LeftBehind w, std::string t) : why(w), text(std::move(t)) {}
  std::string Text() const override { return text; }
};
// Why `err` left its entry behind, or nothing when it is another kind of failure.
std::optional<LeftBehind> LeftBehindBy(const base::Error& err);
inline bool IsMoveCollision(const base::Error& err) { return LeftBehindBy(err) == LeftBehind::kTaken; }

// How often a source that changes under the copy is copied before it is left behind.
inline constexpr int kMoveCopies = 3;

// The temporary name of a copy to `destination`: the destination's folder and the
// FlipTemporaryNameOf (platform/volfmt.h) its last element. A source on the shadow volume
// takes the same kind of name in its own folder just before it is removed. Both carry the
// flip's mark while they have that name; a file of that name without it is a user's.
std::string FlipTemporaryName(const std::string& destination);

// Ends the move of a shadow entry that a killed flip had renamed to `aside` on its way out:
// a marked temporary of `ownName` (FlipTemporaryOwnName) in its folder; `primaryDir` is the
// matching folder on the primary. When the primary holds a whole copy of it, it is removed as
// a move removes its source; otherwise it gets its name back (and loses the mark) and is moved
// as MoveFile moves it, with `times`. Fails with MoveLeftBehind (kTaken) when its name is held
// by another entry again, or (kChanging) when it is no longer the file whose mark was read.
base::Error ResumeMove(const std::string& aside, const std::string& ownName, const std::string& primaryDir,
                       PrimaryCopies& copies, const shared::TimeStampPair& times);

// Moves the entry at `source` to `destination`, below the root of `copies` (copies.h: where
// the copy is made and recorded), as above. The destination gets the access time of `times`
// when given (the walk's, from before the move read the file), else the source's own, and the
// modification time the source had when it was copied.
base::Error MoveFile(const std::string& source, const std::string& destination, PrimaryCopies& copies,
                     const shared::TimeStampPair* times = nullptr);

// MoveFile with `times`, logged as the shadow walk logs a move back.
base::Error movefilesetatime(const std::string& source, const std::string& destination, PrimaryCopies& copies,
                             const shared::TimeStampPair& times);

// The access and modification times of a status, to the nanosecond.
shared::TimeStampPair StatTimes(const struct stat& st);
// The identity of `path` itself (a link is not followed), or nullopt when it cannot be examined.
std::optional<FileIdentity> LstatIdentity(const std::string& path);
// Sets the access and modification times of `path` itself, a link included (never its target).
base::Error SetTimesNoFollow(const std::string& path, const shared::TimeStampPair& times);

// The points of a flip at which a test may act (a kill, a write, a volume taken away). The
// agent sets no hook.
enum class FlipStep {
  kMoveCopying,         // a block of the source was written to the temporary file
  kMoveCopied,          // the temporary file is whole and synced
  kMovePlaced,          // it was renamed into place; the attribute word is not yet written
  kMoveAside,           // the source was renamed to its own temporary name; its last check comes next
  kMoveChecked,         // the source was found unchanged; its unlink comes next
  kMoveSourceRemoved,   // the source is gone
  kShadowWalked,        // the shadow walk ended; the secondary walk comes next
  kSecondaryWalked,     // the secondary walk ended; the deletions of what it found come next
  kStubRenaming,        // a stub's new place is known; its rename there comes next
  kStubChunksListed,    // a stub's chunk list came; the server's deletes and its removal come next
};
using FlipStepHook = void (*)(FlipStep step, const std::string& path);
void SetFlipStepHook(FlipStepHook hook);
// Calls the hook, if one is set.
void AtFlipStep(FlipStep step, const std::string& path);

}  // namespace agents
