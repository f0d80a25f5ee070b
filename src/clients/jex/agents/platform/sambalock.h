// agents/platform/sambalock.h: the agent's share-mode entries in the CIFS server's database.
//
// While the agent's entry for a file stands, the CIFS server sees the file as open by the
// agent; adding it fails when a CIFS client has the file open. Every call runs under
// SambaMutex, so at most one share-mode operation of the process runs at a time; the
// database's record lock excludes other processes. The low-level functions log nothing.
//
// Every operation gives nil or an error with a ShareLockError payload, which names the failure;
// ShareLockCode gives the number the agent's log lines show for it:
// lock_file:   nil added (or every entry is already the agent's own), -1 link status unreadable,
//              -2 record not lockable, -3 another process's entry exists, -4 create failed,
//              -5 database not open, -6 entries unreadable.
// unlock_file: nil the agent's first own entry deleted (or none), -2 record not lockable,
//              -3 delete failed, -4 record release failed, -5 database not open,
//              -6 entries unreadable.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace agents {

extern std::mutex SambaMutex;

enum class ShareLockFailure {
  kLinkStatus,     // -1: the file's link status cannot be read (the error carries errno's text)
  kRecordLock,     // -2: the record cannot be locked
  kOtherEntry,     // -3: another process's entry exists
  kCreateEntry,    // -4: the agent's entry cannot be added
  kDeleteEntry,    // -3: the agent's entry cannot be deleted
  kReleaseRecord,  // -4: the record cannot be released
  kNotOpen,        // -5: the database is not open
  kEntries,        // -6: the record's entries cannot be read
};

// The payload of a failed share-mode operation.
struct ShareLockError final : base::ErrorPayload {
  ShareLockFailure failure;
  std::string text;
  ShareLockError(ShareLockFailure f, std::string t) : failure(f), text(std::move(t)) {}
  std::string Text() const override { return text; }
};
// The failure a share-mode error names; nullopt for nil and for any other error.
std::optional<ShareLockFailure> ShareLockFailureOf(const base::Error& err);
// The number the log lines show for a share-mode error (-1 ... -6); 0 for nil.
int ShareLockCode(const base::Error& err);

// Opens base::SystemPath("/var/lib/samba/locking.tdb") (creating it when missing) and keeps
// the handle for the process, replacing an earlier one. The open's error when it cannot be
// opened (every later lock_file and unlock_file then fails with kNotOpen).
base::Error samba_db_open();

// lock_file under SambaMutex; the outcome unchanged.
base::Error LockFile(const std::string& path);
// unlock_file under SambaMutex; `dev` and `ino` from the file's link status find the entry.
base::Error UnlockFile(const std::string& path, std::uint64_t dev, std::uint64_t ino);

base::Error lock_file(const char* path);
base::Error unlock_file(const char* path, std::uint64_t dev, std::uint64_t ino);

}  // namespace agents
