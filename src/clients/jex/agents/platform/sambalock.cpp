#include "clients/jex/agents/platform/sambalock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/clock.h"
#include "base/system_path.h"
#include "clients/jex/agents/platform/sharemodes.h"

namespace agents {
namespace {

std::unique_ptr<ShareModeDb> tdb_handle;

constexpr std::uint32_t kAccessMask = 3;
constexpr std::uint32_t kLocalNode = 0xFFFFFFFF;

// lock_file's database part for the file whose link status is st.
int LockEntry(const char* path, const struct stat& st);

}  // namespace

std::mutex SambaMutex;

int samba_db_open() {
  auto db = ShareModeDb::Open(base::SystemPath("/var/lib/samba/locking.tdb"));
  std::lock_guard lock(SambaMutex);
  tdb_handle = std::move(db);
  return tdb_handle ? 0 : -1;
}

int LockFile(const std::string& path) {
  // The file's status is read before the lock: only the database work waits for it.
  struct stat st;
  const bool found = lstat(path.c_str(), &st) == 0;
  std::lock_guard lock(SambaMutex);
  if (!found) return tdb_handle ? -1 : -5;
  return LockEntry(path.c_str(), st);
}

int UnlockFile(const std::string& path, std::uint64_t dev, std::uint64_t ino) {
  std::lock_guard lock(SambaMutex);
  return unlock_file(path.c_str(), dev, ino);
}

int lock_file(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return tdb_handle ? -1 : -5;
  return LockEntry(path, st);
}

namespace {

int LockEntry(const char* path, const struct stat& st) {
  if (!tdb_handle) return -5;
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

  if (tdb_handle->LockRecord(key) != 0) return -2;
  std::vector<ShareModeEntry> entries;
  int count = tdb_handle->GetEntries(key, entries);
  int rc = 0;
  if (count == 0) {
    rc = tdb_handle->CreateEntry(key, entry, path) == 0 ? 0 : -4;
  } else if (count < 0) {
    rc = -6;
  } else {
    for (const auto& e : entries) {
      if (e.pid != entry.pid) {
        rc = -3;
        break;
      }
    }
  }
  tdb_handle->UnlockRecord(key);
  return rc;
}

}  // namespace

int unlock_file(const char*, std::uint64_t dev, std::uint64_t ino) {
  if (!tdb_handle) return -5;
  auto pid = static_cast<std::uint32_t>(getpid());
  ShareModeKey key{dev, ino, 0};
  if (tdb_handle->LockRecord(key) != 0) return -2;
  std::vector<ShareModeEntry> entries;
  int count = tdb_handle->GetEntries(key, entries);
  if (count < 0) {
    tdb_handle->UnlockRecord(key);
    return -6;
  }
  for (const auto& e : entries) {
    if (e.pid != pid) continue;
    if (tdb_handle->DeleteEntry(key, e) != 0) {
      tdb_handle->UnlockRecord(key);
      return -3;
    }
    break;
  }
  return tdb_handle->UnlockRecord(key) == 0 ? 0 : -4;
}

}  // namespace agents
