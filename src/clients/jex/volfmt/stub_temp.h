// volfmt/stub_temp.h: every temporary form on a volume, the name a stub is built under before
// it takes its own, and the recognition of such a file that a killed agent left behind.
//
// Three programs build files under a temporary name on a volume: the agent's stub
// (".<file id>.kivstub"), kivutil's stub (".kivutil-stub-<pid>-<n>") and the flip's copy or
// source on its way out (".kivflip.<name>", or ".kivflip.<16 hex digits>" for a long name).
// Every walk of both programs asks IsVolumeTemporary before it takes an entry for a user's
// file or a stub, and leaves such an entry to the program that made it.
//
// A stub is made whole under ".<file id>.kivstub" in its own folder (the id of the file it
// stands for, as its .cbvsig names it) and only then renamed to its name, so its name only
// ever holds a complete stub. A file of that name is the agent's leftover when it is a regular
// file that carries no .cbvsig or one naming that same id: a stub that took its name from a
// user's file of such a name names the id the server gave that file, never the one in its
// name. A leftover never stood in for its primary (the primary is deleted only after the
// rename), so removing it loses nothing. Any thread; no state.
#pragma once

#include <string>
#include <string_view>

namespace volfmt {

// The temporary name of the stub at `stub_path` for the file `file_id` (canonical text).
std::string StubTemporaryPath(const std::string& stub_path, const std::string& file_id);

// The file id that a temporary stub's name holds, or "" when `path`'s last element is not
// ".<36-character id>.kivstub".
std::string StubTemporaryId(std::string_view path);

// Whether `path` is a temporary stub the agent left (see above).
bool IsStubLeftover(const std::string& path);

// Removes `path` when it is a leftover temporary stub, logging what it removes and a failure.
// True when one was removed.
bool RemoveStubLeftover(const std::string& path);

// kivutil builds a replacement stub under ".kivutil-stub-<pid>-<n>" in the stub's folder. Such a
// file belongs to that kivutil process (which removes what an ended one left): the agent never
// recalls, migrates or removes it. The process id a name of that shape holds, or 0.
inline constexpr std::string_view kUtilityTemporaryPrefix = ".kivutil-stub-";
int UtilityTemporaryOwner(std::string_view name);

// The flip's temporaries begin with this.
inline constexpr std::string_view kFlipTemporaryPrefix = ".kivflip.";

// A recall builds the file it brings back under "<name>.download" beside its destination, or
// under ".<file id>.download" (the id its stub names) where that name would pass NAME_MAX. The
// id form names the file it was made for, and a file id is the server's: a regular file of that
// name is the recall's own when it has the hidden bit (taken while still empty), a .cbvsig
// naming that id (the post-processing copies the stub's before the hidden bit goes), or is
// empty with one link (a recall killed between its create and its hidden bit). The plain form
// is a name users give files too (a browser's partial download): it is the recall's only by
// what the recall of its stub finds on it (cbvsig.h, IsRecallTemporary), never by its name.
inline constexpr std::string_view kRecallTemporarySuffix = ".download";
// The temporary name of the recall into `destination` of the file `file_id` (canonical text).
std::string RecallTemporaryPath(const std::string& destination, const std::string& file_id);
// The file id that the last element of `path` holds when it is ".<36-character id>.download",
// else "".
std::string RecallTemporaryId(std::string_view path);
// Whether the entry `name` of `dirfd` (AT_FDCWD for a path) is a recall's leftover of the id
// form (see above). Never follows a link.
bool IsRecallLeftoverAt(int dirfd, const std::string& name);
// Removes what a recall of the file `file_id` into `destination` left of its temporary file:
// the id form when IsRecallLeftoverAt says it is the recall's, the plain form when it has the
// hidden bit or a .cbvsig naming `file_id`. Each is looked at, then removed only while its name
// still holds the file looked at. Logs what it removes and a failure; the count removed.
int RemoveRecallLeftovers(const std::string& destination, const std::string& file_id);

enum class TemporaryForm {
  kNone,
  kAgentStub,    // ".<file id>.kivstub"
  kUtilityStub,  // ".kivutil-stub-<pid>-<n>"
  kFlipCopy,     // ".kivflip.<name>"
  kRecallCopy,   // ".<file id>.download"
};

// The temporary form that the last element of `path` has, by its name alone: a name of the
// flip's form may still be a user's file (see IsFlipTemporaryAt).
TemporaryForm TemporaryFormOf(std::string_view path);

// Whether the entry `name` in the folder `dirfd` (AT_FDCWD for a path) is one of the flip's
// temporaries: a name of its form and the flip's mark on the file (flip_temp.h). A user's
// file so named carries no mark and is a user's file like any other.
bool IsFlipTemporaryAt(int dirfd, const std::string& name);

// The one question every walk asks: whether the entry `name` in `dirfd` (or at `path`) is a
// temporary of any program, never to be taken for a user's file or a stub, nor recalled,
// migrated or removed with its server data by anyone but its maker. A name of kivutil's form
// is one; a name of the agent's form is one when it is a regular file with no .cbvsig or one
// naming the id in its name (IsStubLeftover: a user's file of such a name that was migrated
// names the id the server gave it); a name of the flip's form as IsFlipTemporaryAt says; the
// id form of a recall's temporary as IsRecallLeftoverAt says.
bool IsVolumeTemporaryAt(int dirfd, const std::string& name);
bool IsVolumeTemporary(const std::string& path);

// The file id in the .cbvsig of the file at `path` (canonical text), "" when it has none.
std::string CbvSigFileId(const std::string& path);
// The same from a .cbvsig value already read: "" for one shorter than an id.
std::string CbvSigFileIdOf(std::string_view value);

// A fresh random id in canonical text, for a stub whose primary names no file id.
std::string RandomFileId();

}  // namespace volfmt
