/*
 * Stores the agent's share-mode entries as tdb records, each keyed by a file's device, inode and
 * extended id, with a value that holds the entries and one file name for each. Every ShareModeDb
 * operation encodes the key, reads the whole record through Load, changes the decoded Record and
 * writes it back through Save, keeping names paired with entries by index. Only the chain lock
 * from LockRecord keeps another process's write from landing between one operation's read and its
 * write, and nothing here takes that lock for the caller. GetEntries also drops entries whose
 * process has ended, judged through kill and /proc.
 */
#include "clients/jex/agents/platform/sharemodes.h"

#include <fcntl.h>
#include <signal.h>
#include <tdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace agents {
namespace {

// The first four bytes of every value; Decode refuses any value that does not start with them, so
// a record in another format is never read or overwritten.
constexpr char kMagic[4] = {'S', 'M', 'E', '1'};

// Appends the low `width` bytes of v, lowest first; higher bytes are dropped, so width 4 keeps
// only the low 32 bits.
void Put(std::string& s, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// Starts from the highest of the `width` bytes so each shift makes room for the next lower one,
// giving a little-endian read.
std::uint64_t Get(const std::string& s, std::size_t off, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + i]);
  return v;
}

// Follows the layout EncodeShareModeEntry writes; the alignment bytes 52 to 55 are skipped, so pid
// comes from 56.
ShareModeEntry DecodeEntry(const std::string& s, std::size_t off) {
  ShareModeEntry e;
  e.dev = Get(s, off + 0, 8);
  e.ino = Get(s, off + 8, 8);
  e.extid = Get(s, off + 16, 8);
  e.share_access = static_cast<std::uint32_t>(Get(s, off + 24, 4));
  e.access_mask = static_cast<std::uint32_t>(Get(s, off + 28, 4));
  e.open_time_sec = static_cast<std::int64_t>(Get(s, off + 32, 8));
  e.open_time_usec = static_cast<std::int64_t>(Get(s, off + 40, 8));
  e.file_id = static_cast<std::uint32_t>(Get(s, off + 48, 4));
  e.pid = static_cast<std::uint32_t>(Get(s, off + 56, 4));
  e.cluster_node = static_cast<std::uint32_t>(Get(s, off + 60, 4));
  e.unique_id = Get(s, off + 64, 8);
  return e;
}

struct Record {
  std::vector<ShareModeEntry> entries;
  std::vector<std::string> names;
};

// nullopt when `value` is not exactly a record of the stored format.
std::optional<Record> Decode(const std::string& value) {
  if (value.size() < 8 || std::memcmp(value.data(), kMagic, 4) != 0) return std::nullopt;
  std::uint64_t n = Get(value, 4, 4);
  // Dividing rather than multiplying n by 72 keeps a huge count from overflowing: a value of 80
  // bytes gives (80 - 8) / 72 = 1, so n = 1 passes and n = 2 is refused.
  if ((value.size() - 8) / kShareModeEntrySize < n) return std::nullopt;
  Record r;
  std::size_t pos = 8;
  for (std::uint64_t i = 0; i < n; ++i, pos += kShareModeEntrySize) r.entries.push_back(DecodeEntry(value, pos));
  for (std::uint64_t i = 0; i < n; ++i) {
    // pos never passes size, so these subtractions cannot wrap; a name length that runs past the
    // end refuses the whole value.
    if (value.size() - pos < 4) return std::nullopt;
    std::uint64_t len = Get(value, pos, 4);
    pos += 4;
    if (value.size() - pos < len) return std::nullopt;
    r.names.push_back(value.substr(pos, len));
    pos += len;
  }
  if (pos != value.size()) return std::nullopt;
  return r;
}

std::string Encode(const Record& r) {
  std::string s(kMagic, 4);
  Put(s, r.entries.size(), 4);
  for (const auto& e : r.entries) s += EncodeShareModeEntry(e);
  for (const auto& n : r.names) {
    Put(s, n.size(), 4);
    s += n;
  }
  return s;
}

// Borrows s's bytes without copying them: s must outlive the call that gets the result and stay
// unchanged during it.
TDB_DATA Data(const std::string& s) {
  return TDB_DATA{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), s.size()};
}

enum class Fetch { kAbsent, kFound, kUndecodable };

Fetch Load(tdb_context* tdb, const std::string& key, Record& out) {
  TDB_DATA v = tdb_fetch(tdb, Data(key));
  // tdb_fetch gives a null pointer both when the key is missing and when the fetch fails; either
  // way the record reads as absent and `out` is left untouched.
  if (!v.dptr) return Fetch::kAbsent;
  std::string value(reinterpret_cast<const char*>(v.dptr), v.dsize);
  // The fetched bytes are a malloc'd copy owned by the caller, so they are freed once they have
  // been copied.
  std::free(v.dptr);
  auto r = Decode(value);
  if (!r) return Fetch::kUndecodable;
  out = std::move(*r);
  return Fetch::kFound;
}

// "<op>: <the database's reason>".
base::Error TdbError(tdb_context* tdb, std::string_view op) {
  return base::Error::New(std::string(op) + ": " + tdb_errorstr(tdb));
}

base::Error Undecodable() { return base::Error::New("share-mode record cannot be decoded"); }

base::Error Save(tdb_context* tdb, const std::string& key, const Record& r) {
  if (r.entries.empty()) {
    // A record with no entries is removed instead of stored; a record that is already gone counts
    // as removed.
    if (tdb_delete(tdb, Data(key)) == 0 || tdb_error(tdb) == TDB_ERR_NOEXIST) return {};
    return TdbError(tdb, "tdb_delete");
  }
  std::string value = Encode(r);
  if (tdb_store(tdb, Data(key), Data(value), TDB_REPLACE) == 0) return {};
  return TdbError(tdb, "tdb_store");
}

// True when the task with this id is a thread inside another process. Processes and threads
// draw their ids from one space, so the id of an ended process is soon taken again, on a busy
// server most often by a thread of some other process; the id an entry records is always a
// process's own. Unreadable: false.
bool IsThreadOfAnotherProcess(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* tgid = std::strstr(buf, "\nTgid:");
  if (!tgid) return false;
  char* end = nullptr;
  const unsigned long group = std::strtoul(tgid + 6, &end, 10);
  // Example: task 4242 whose status shows Tgid 4100 gives true; Tgid 4242 means the task leads its
  // own process and gives false.
  return end != tgid + 6 && group != pid;
}

// The process that made an entry has ended: no task has its id, or a thread of another
// process has it now. This process's own entries are live without asking.
bool ProcessGone(std::uint32_t pid) {
  if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) return false;
  // Signal 0 only probes: ESRCH means no task has the id, and any other failure, such as EPERM,
  // means the task exists.
  if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  return IsThreadOfAnotherProcess(pid);
}

}  // namespace

std::string EncodeShareModeKey(const ShareModeKey& key) {
  std::string s;
  Put(s, key.dev, 8);
  Put(s, key.ino, 8);
  Put(s, key.extid, 8);
  return s;
}

std::string EncodeShareModeEntry(const ShareModeEntry& e) {
  std::string s;
  Put(s, e.dev, 8);
  Put(s, e.ino, 8);
  Put(s, e.extid, 8);
  Put(s, e.share_access, 4);
  Put(s, e.access_mask, 4);
  Put(s, static_cast<std::uint64_t>(e.open_time_sec), 8);
  Put(s, static_cast<std::uint64_t>(e.open_time_usec), 8);
  Put(s, e.file_id, 4);
  // The ids end at 24, the masks at 32, the open time at 48 and file_id at 52; this padding moves
  // pid to 56, and the entry ends at 72.
  Put(s, 0, 4);  // alignment
  Put(s, e.pid, 4);
  Put(s, e.cluster_node, 4);
  Put(s, e.unique_id, 8);
  return s;
}

base::Result<std::unique_ptr<ShareModeDb>> ShareModeDb::Open(const std::string& path) {
  tdb_context* tdb = tdb_open(path.c_str(), 0, TDB_DEFAULT, O_RDWR | O_CREAT, 0644);
  if (!tdb) return base::Fail(base::Error::FromErrno(errno, "open", path));
  return std::unique_ptr<ShareModeDb>(new ShareModeDb(tdb));
}

ShareModeDb::~ShareModeDb() { tdb_close(tdb_); }

base::Error ShareModeDb::LockRecord(const ShareModeKey& key) {
  std::string k = EncodeShareModeKey(key);
  if (tdb_chainlock(tdb_, Data(k)) == 0) return {};
  return TdbError(tdb_, "tdb_chainlock");
}

base::Error ShareModeDb::UnlockRecord(const ShareModeKey& key) {
  std::string k = EncodeShareModeKey(key);
  if (tdb_chainunlock(tdb_, Data(k)) == 0) return {};
  return TdbError(tdb_, "tdb_chainunlock");
}

base::Result<std::vector<ShareModeEntry>> ShareModeDb::GetEntries(const ShareModeKey& key) {
  std::string k = EncodeShareModeKey(key);
  Record r;
  switch (Load(tdb_, k, r)) {
    case Fetch::kAbsent: return std::vector<ShareModeEntry>{};
    case Fetch::kUndecodable: return base::Fail(Undecodable());
    case Fetch::kFound: break;
  }
  Record live;
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    if (ProcessGone(r.entries[i].pid)) continue;
    live.entries.push_back(r.entries[i]);
    // Each name is copied at the same index as its entry, so the kept entries stay paired with
    // their names.
    live.names.push_back(r.names[i]);
  }
  // Entries of ended processes go; a failed rewrite leaves them stored but still ignored.
  if (live.entries.size() != r.entries.size()) (void)Save(tdb_, k, live);
  return std::move(live.entries);
}

base::Error ShareModeDb::CreateEntry(const ShareModeKey& key, const ShareModeEntry& entry, const std::string& filename) {
  std::string k = EncodeShareModeKey(key);
  Record r;
  // On absent, Load leaves r empty, so this entry starts a new record; there is no duplicate
  // check, so an equal entry can be stored twice.
  if (Load(tdb_, k, r) == Fetch::kUndecodable) return Undecodable();
  r.entries.push_back(entry);
  r.names.push_back(filename);
  return Save(tdb_, k, r);
}

base::Error ShareModeDb::DeleteEntry(const ShareModeKey& key, const ShareModeEntry& entry) {
  std::string k = EncodeShareModeKey(key);
  Record r;
  switch (Load(tdb_, k, r)) {
    case Fetch::kAbsent: return base::Error::New("share-mode entry not found");
    case Fetch::kUndecodable: return Undecodable();
    case Fetch::kFound: break;
  }
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    // Equality covers every field, including the open times and unique_id, so only an entry
    // identical to the created one matches.
    if (!(r.entries[i] == entry)) continue;
    r.entries.erase(r.entries.begin() + static_cast<std::ptrdiff_t>(i));
    r.names.erase(r.names.begin() + static_cast<std::ptrdiff_t>(i));
    return Save(tdb_, k, r);
  }
  return base::Error::New("share-mode entry not found");
}

}  // namespace agents
