// volfmt/stub_temp.h: the name a stub is built under before it takes its own, and
// the recognition of such a file that a killed agent left behind.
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

// The file id in the .cbvsig of the file at `path` (canonical text), "" when it has none.
std::string CbvSigFileId(const std::string& path);
// The same from a .cbvsig value already read: "" for one shorter than an id.
std::string CbvSigFileIdOf(std::string_view value);

// A fresh random id in canonical text, for a stub whose primary names no file id.
std::string RandomFileId();

}  // namespace volfmt
