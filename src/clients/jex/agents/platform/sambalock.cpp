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

std::unique_ptr<ShareModeDb> tdb_handle;

constexpr std::uint32_t kAccessMask = 3;
constexpr std::uint32_t kLocalNode = 0xFFFFFFFF;

base::Error Failure(ShareLockFailure failure, std::string text) {
  return base::Error(std::make_shared<ShareLockError>(failure, std::move(text)));
}
base::Error Failure(ShareLockFailure failure, const base::Error& cause) { return Failure(failure, cause.Text()); }
base::Error NotOpen() { return Failure(ShareLockFailure::kNotOpen, "share-mode database not open"); }

// lock_file's answer when the file's link status could not be read (errno from the lstat).
base::Error LinkStatusFailure(const char* path, int errnum) {
  if (!tdb_handle) return NotOpen();
  return Failure(ShareLockFailure::kLinkStatus, base::Error::FromErrno(errnum, "lstat", path));
}

// lock_file's database part for the file whose link status is st.
base::Error LockEntry(const char* path, const struct stat& st);

}  // namespace

std::mutex SambaMutex;

std::optional<ShareLockFailure> ShareLockFailureOf(const base::Error& err) {
  if (const auto* e = err.As<ShareLockError>()) return e->failure;
  return std::nullopt;
}

int ShareLockCode(const base::Error& err) {
  if (!err) return 0;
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

base::Error samba_db_open() {
  auto db = ShareModeDb::Open(base::SystemPath("/var/lib/samba/locking.tdb"));
  std::lock_guard lock(SambaMutex);
  if (!db) {
    tdb_handle.reset();
    return db.error();
  }
  tdb_handle = std::move(*db);
  return {};
}

base::Error LockFile(const std::string& path) {
  // The file's status is read before the lock: only the database work waits for it.
  struct stat st;
  const bool found = lstat(path.c_str(), &st) == 0;
  const int errnum = errno;
  std::lock_guard lock(SambaMutex);
  if (!found) return LinkStatusFailure(path.c_str(), errnum);
  return LockEntry(path.c_str(), st);
}

base::Error UnlockFile(const std::string& path, std::uint64_t dev, std::uint64_t ino) {
  std::lock_guard lock(SambaMutex);
  return unlock_file(path.c_str(), dev, ino);
}

base::Error lock_file(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return LinkStatusFailure(path, errno);
  return LockEntry(path, st);
}

namespace {

base::Error LockEntry(const char* path, const struct stat& st) {
  if (!tdb_handle) return NotOpen();
  ShareModeKey key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
  ShareModeEntry entry;
  entry.dev = key.dev;
  entry.ino = key.ino;
  entry.extid = 0;
  entry.share_access = 0;
  entry.access_mask = kAccessMask;
  entry.open_time_sec =
      std::chrono::duration_cast<std::chrono::seconds>(base::Clock::Real().Now().time_since_epoch()).count();
  entry.open_time_usec = 0;
  entry.file_id = static_cast<std::uint32_t>(key.ino);
  entry.pid = static_cast<std::uint32_t>(getpid());
  entry.cluster_node = kLocalNode;
  entry.unique_id = ~std::uint64_t{0};

  if (auto err = tdb_handle->LockRecord(key)) return Failure(ShareLockFailure::kRecordLock, err);
  base::Error rc;
  auto entries = tdb_handle->GetEntries(key);
  if (!entries) {
    rc = Failure(ShareLockFailure::kEntries, entries.error());
  } else if (entries->empty()) {
    if (auto err = tdb_handle->CreateEntry(key, entry, path)) rc = Failure(ShareLockFailure::kCreateEntry, err);
  } else {
    for (const auto& e : *entries) {
      if (e.pid != entry.pid) {
        rc = Failure(ShareLockFailure::kOtherEntry, base::Sprintf("%s is open in process %d", path, e.pid));
        break;
      }
    }
  }
  (void)tdb_handle->UnlockRecord(key);
  return rc;
}

}  // namespace

base::Error unlock_file(const char*, std::uint64_t dev, std::uint64_t ino) {
  if (!tdb_handle) return NotOpen();
  auto pid = static_cast<std::uint32_t>(getpid());
  ShareModeKey key{dev, ino, 0};
  if (auto err = tdb_handle->LockRecord(key)) return Failure(ShareLockFailure::kRecordLock, err);
  auto entries = tdb_handle->GetEntries(key);
  if (!entries) {
    (void)tdb_handle->UnlockRecord(key);
    return Failure(ShareLockFailure::kEntries, entries.error());
  }
  for (const auto& e : *entries) {
    if (e.pid != pid) continue;
    if (auto err = tdb_handle->DeleteEntry(key, e)) {
      (void)tdb_handle->UnlockRecord(key);
      return Failure(ShareLockFailure::kDeleteEntry, err);
    }
    break;
  }
  if (auto err = tdb_handle->UnlockRecord(key)) return Failure(ShareLockFailure::kReleaseRecord, err);
  return {};
}

}  // namespace agents
