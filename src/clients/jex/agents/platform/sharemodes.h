// agents/platform/sharemodes.h: the share-mode database shared with the CIFS server, a thin layer of
// our own over tdb.
//
// Seven operations: open (ShareModeDb::Open), lock a file's record (LockRecord), get its
// entries (GetEntries), create an entry (CreateEntry), delete an entry (DeleteEntry), unlock
// the record (UnlockRecord) and free the database handle (the destructor); entry lists are
// plain vectors.
//
// Stored format. Key: 24 bytes, device u64, inode u64, extended id u64, little-endian.
// Value: "SME1", entry count n u32, then n entries of 72 bytes (ShareModeEntry, little-endian,
// in field order), then n file names, each a u32 length and its bytes. A value that does not
// decode exactly is never overwritten: operations on it fail and leave it as it is.
//
// The record lock is tdb's chain lock: it excludes other processes; within one process the
// callers serialise (ShareLocks, sambalock.h). Entries of processes that no longer exist do not count:
// GetEntries drops them (and rewrites the record without them).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct tdb_context;

namespace agents {

struct ShareModeKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t extid = 0;
};

struct ShareModeEntry {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t extid = 0;
  std::uint32_t share_access = 0;
  std::uint32_t access_mask = 0;
  std::int64_t open_time_sec = 0;
  std::int64_t open_time_usec = 0;
  std::uint32_t file_id = 0;
  std::uint32_t pid = 0;           // after 4 bytes of alignment
  std::uint32_t cluster_node = 0;
  std::uint64_t unique_id = 0;
  bool operator==(const ShareModeEntry&) const = default;
};

inline constexpr std::size_t kShareModeEntrySize = 72;
inline constexpr std::size_t kShareModeKeySize = 24;

class ShareModeDb {
 public:
  // Opens (creating when missing) the database at `path`; the open's errno on failure.
  static base::Result<std::unique_ptr<ShareModeDb>> Open(const std::string& path);
  ~ShareModeDb();
  ShareModeDb(const ShareModeDb&) = delete;
  ShareModeDb& operator=(const ShareModeDb&) = delete;

  // Takes the record lock (waits while another process holds it) and releases it.
  base::Error LockRecord(const ShareModeKey& key);
  base::Error UnlockRecord(const ShareModeKey& key);
  // The live entries; an error when the record cannot be read or decoded.
  base::Result<std::vector<ShareModeEntry>> GetEntries(const ShareModeKey& key);
  // Appends `entry` with `filename`.
  base::Error CreateEntry(const ShareModeKey& key, const ShareModeEntry& entry, const std::string& filename);
  // Removes the first entry equal to `entry`; an error when none is equal or the write fails.
  base::Error DeleteEntry(const ShareModeKey& key, const ShareModeEntry& entry);

 private:
  explicit ShareModeDb(tdb_context* tdb) : tdb_(tdb) {}
  tdb_context* tdb_;
};

// Encoding of the key and of one entry (exposed for tests and tools).
std::string EncodeShareModeKey(const ShareModeKey& key);
std::string EncodeShareModeEntry(const ShareModeEntry& e);

}  // namespace agents
