/*
 * Takes and releases the agent's entry in Samba's share-mode database for one file, keyed by its
 * device and inode. Open must succeed first; until then every call returns the not-open error.
 * Lock stats the file, locks its record, adds the agent's entry only when the record has none, and
 * fails when an entry of another process is present. Unlock deletes this process's first entry.
 * Failures carry a ShareLockFailure kind, which ShareLockCode turns into a negative number.
 */
#include "clients/jex/agents/platform/sambalock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/clock.h"
#include "base/gofmt.h"
#include "base/system_path.h"
#include "clients/jex/agents/platform/sharemodes.h"

namespace agents {
namespace {

constexpr std::uint32_t kAccessMask = 3;
constexpr std::uint32_t kLocalNode = 0xFFFFFFFF;

// Wrapping the text in a ShareLockError is what lets ShareLockFailureOf recover its kind.
base::Error Failure(ShareLockFailure failure, std::string text) {
  return base::Error(std::make_shared<ShareLockError>(failure, std::move(text)));
}
base::Error Failure(ShareLockFailure failure, const base::Error& cause) { return Failure(failure, cause.Text()); }
base::Error NotOpen() { return Failure(ShareLockFailure::kNotOpen, "share-mode database not open"); }

// The agent's entry for the file whose link status is st.
ShareModeEntry AgentEntry(const struct stat& st) {
  ShareModeEntry entry;
  entry.dev = static_cast<std::uint64_t>(st.st_dev);
  entry.ino = static_cast<std::uint64_t>(st.st_ino);
  entry.extid = 0;
  entry.share_access = 0;
  entry.access_mask = kAccessMask;
  // The open time comes from the real clock, in whole seconds.
  entry.open_time_sec =
      std::chrono::duration_cast<std::chrono::seconds>(base::Clock::Real().Now().time_since_epoch()).count();
  entry.open_time_usec = 0;
  entry.file_id = static_cast<std::uint32_t>(entry.ino);
  // The pid is what marks an entry as the agent's own; Lock and Unlock both compare it.
  entry.pid = static_cast<std::uint32_t>(getpid());
  entry.cluster_node = kLocalNode;
  entry.unique_id = ~std::uint64_t{0};
  return entry;
}

}  // namespace

std::optional<ShareLockFailure> ShareLockFailureOf(const base::Error& err) {
  if (const auto* e = err.As<ShareLockError>()) return e->failure;
  return std::nullopt;
}

int ShareLockCode(const base::Error& err) {
  if (!err) return 0;
  // An error with no kind counts as kLinkStatus, so a plain error gives -1; kOtherEntry and
  // kDeleteEntry both give -3.
  switch (ShareLockFailureOf(err).value_or(ShareLockFailure::kLinkStatus)) {
    case ShareLockFailure::kLinkStatus: return -1;
    case ShareLockFailure::kRecordLock: return -2;
    case ShareLockFailure::kOtherEntry:
    case ShareLockFailure::kDeleteEntry: return -3;
    case ShareLockFailure::kCreateEntry:
    case ShareLockFailure::kReleaseRecord: return -4;
    case ShareLockFailure::kNotOpen: return -5;
    case ShareLockFailure::kEntries: return -6;
  }
  return -1;
}

ShareLocks::ShareLocks() = default;
ShareLocks::~ShareLocks() = default;

base::Error ShareLocks::Open() {
  // A failed open clears any earlier database, so later calls report kNotOpen.
  auto db = ShareModeDb::Open(base::SystemPath("/var/lib/samba/locking.tdb"));
  std::lock_guard lock(mu_);
  if (!db) {
    db_.reset();
    return db.error();
  }
  db_ = std::move(*db);
  return {};
}

base::Error ShareLocks::Lock(const std::string& path, bool* added) {
  struct stat st;
  const bool found = lstat(path.c_str(), &st) == 0;
  // errno is saved right after lstat, before the mutex work could change it.
  const int errnum = errno;
  if (!found) {
    std::lock_guard lock(mu_);
    // The not-open check comes first, so with no database even a missing file reports kNotOpen
    // (-5).
    if (!db_) return NotOpen();
    return Failure(ShareLockFailure::kLinkStatus, base::Error::FromErrno(errnum, "lstat", path));
  }
  return Lock(path, st, added);
}

base::Error ShareLocks::Lock(const std::string& path, const struct stat& st, bool* added) {
  // *added stays false on every path except a created entry.
  if (added) *added = false;
  std::lock_guard lock(mu_);
  if (!db_) return NotOpen();
  const ShareModeEntry entry = AgentEntry(st);
  const ShareModeKey key{entry.dev, entry.ino, 0};
  if (auto err = db_->LockRecord(key)) return Failure(ShareLockFailure::kRecordLock, err);
  base::Error rc;
  auto entries = db_->GetEntries(key);
  if (!entries) {
    rc = Failure(ShareLockFailure::kEntries, entries.error());
  } else if (entries->empty()) {
    if (auto err = db_->CreateEntry(key, entry, path)) rc = Failure(ShareLockFailure::kCreateEntry, err);
    else if (added) *added = true;
  } else {
    for (const auto& e : *entries) {
      if (e.pid != entry.pid) {
        rc = Failure(ShareLockFailure::kOtherEntry, base::Sprintf("%s is open in process %d", path, e.pid));
        break;
      }
    }
  }
  (void)db_->UnlockRecord(key);
  return rc;
}

base::Error ShareLocks::Unlock(const std::string&, std::uint64_t dev, std::uint64_t ino) {
  std::lock_guard lock(mu_);
  if (!db_) return NotOpen();
  auto pid = static_cast<std::uint32_t>(getpid());
  ShareModeKey key{dev, ino, 0};
  if (auto err = db_->LockRecord(key)) return Failure(ShareLockFailure::kRecordLock, err);
  auto entries = db_->GetEntries(key);
  if (!entries) {
    (void)db_->UnlockRecord(key);
    return Failure(ShareLockFailure::kEntries, entries.error());
  }
  // Only the first entry of this pid is deleted; with none, the call still succeeds.
  for (const auto& e : *entries) {
    if (e.pid != pid) continue;
    if (auto err = db_->DeleteEntry(key, e)) {
      (void)db_->UnlockRecord(key);
      return Failure(ShareLockFailure::kDeleteEntry, err);
    }
    break;
  }
  // Only on the success path does a failed record release become the result.
  if (auto err = db_->UnlockRecord(key)) return Failure(ShareLockFailure::kReleaseRecord, err);
  return {};
}

}  // namespace agents
