// agents/platform/sambalock.h: the agent's share-mode entries in the CIFS server's database.
//
// While the agent's entry for a file stands, the CIFS server sees the file as open by the
// agent; adding it fails when a CIFS client has the file open. The agent's context owns one
// ShareLocks; every operation on it runs under its mutex, so at most one share-mode operation
// of the agent runs at a time; the database's record lock excludes other processes. Nothing
// here logs.
//
// Every operation gives nil or an error with a ShareLockError payload, which names the failure;
// ShareLockCode gives the number the agent's log lines show for it:
// Lock:   nil added (or every entry is already the agent's own), -1 link status unreadable,
//         -2 record not lockable, -3 another process's entry exists, -4 create failed,
//         -5 database not open, -6 entries unreadable.
// Unlock: nil the agent's first own entry deleted (or none), -2 record not lockable,
//         -3 delete failed, -4 record release failed, -5 database not open,
//         -6 entries unreadable.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace agents {

class ShareModeDb;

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

// The agent's handle on the share-mode database and the mutex its operations run under.
class ShareLocks {
 public:
  ShareLocks();
  ~ShareLocks();
  ShareLocks(const ShareLocks&) = delete;
  ShareLocks& operator=(const ShareLocks&) = delete;

  // Opens base::SystemPath("/var/lib/samba/locking.tdb") (creating it when missing) and keeps
  // the handle, replacing an earlier one. The open's error when it cannot be opened (every
  // later Lock and Unlock then fails with kNotOpen).
  base::Error Open();
  // Adds the agent's entry for the file at `path`, keyed by its link status (read before the
  // mutex is taken: only the database work waits for it). `added`, when given, tells whether
  // this call added the entry: when not, the entry that stands is another of the agent's own,
  // which only its taker may delete.
  base::Error Lock(const std::string& path, bool* added = nullptr);
  // The same keyed by the file's link status `st` as the caller already took it.
  base::Error Lock(const std::string& path, const struct stat& st, bool* added = nullptr);
  // Deletes the agent's first own entry of the file whose link status gave `dev` and `ino`.
  base::Error Unlock(const std::string& path, std::uint64_t dev, std::uint64_t ino);

 private:
  std::mutex mu_;
  std::unique_ptr<ShareModeDb> db_;  // null until opened, and after a failed open
};

}  // namespace agents
