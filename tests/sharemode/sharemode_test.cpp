// Share-mode locks against real tdb, with other processes as the CIFS server's stand-ins, and
// the files-in-use registry under contention.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "clients/jex/agents/platform/fileLocks.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "clients/jex/agents/platform/sharemodes.h"
#include "testbed/harness/process.h"

namespace {

using namespace agents;

// Reads `width` bytes of `s` from `off` as a little-endian unsigned number, shifting in the
// highest-addressed byte first; for example, bytes 03 00 00 00 with width 4 give 3. The caller
// must keep off + width within s.
std::uint64_t Le(const std::string& s, std::size_t off, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + i]);
  return v;
}

// A peer process running sharemode_peer; "ready" read before the constructor returns.
class Peer {
 public:
  // With as_pid 0 no PID argument is passed, so the peer writes its own process id into the entry.
  // If the spawn fails, a test failure is recorded and ready_ stays false.
  Peer(const std::string& db, const std::string& mode, const struct stat& st, pid_t as_pid = 0) {
    std::vector<std::string> argv = {SHAREMODE_PEER, db, mode, std::to_string(st.st_dev), std::to_string(st.st_ino)};
    if (as_pid) argv.push_back(std::to_string(as_pid));
    auto child = testbed::Child::Spawn({.argv = std::move(argv), .pipe_in = true, .pipe_out = true});
    EXPECT_TRUE(child) << child.error().Text();
    if (!child) return;
    child_ = std::move(*child);
    // Six bytes are "ready" plus the newline that std::endl adds. Ready() is true only if one read
    // returns all six and the first five match.
    char buf[6] = {};
    ready_ = read(child_.Out(), buf, 6) == 6 && std::string(buf, 5) == "ready";
  }
  // Releasing on destruction lets a scope like `{ Peer p(...); }` end the peer, and drop any chain
  // lock it holds, before the next statement.
  ~Peer() { Release(); }
  bool Ready() const { return ready_; }
  // Lets go and waits for the process; its exit status.
  int Release() {
    if (!child_.Running()) return -1;
    child_.CloseIn();
    child_.CloseOut();
    return child_.Wait();
  }

 private:
  testbed::Child child_;
  bool ready_ = false;
};

// Stdin comes from /dev/null, so a waiting mode would see end of input at once; the result is
// system()'s raw status, where 0 means the peer exited with 0.
int RunPeer(const std::string& db, const std::string& mode, const struct stat& st) {
  std::string cmd = std::string(SHAREMODE_PEER) + " " + db + " " + mode + " " + std::to_string(st.st_dev) + " " +
                    std::to_string(st.st_ino) + " </dev/null >/dev/null";
  return std::system(cmd.c_str());
}

// One stored record, with both key and value decoded back to raw bytes.
struct DumpRecord {
  std::string key, data;
};

// The database as tdbdump shows it.
std::vector<DumpRecord> Dump(const std::string& db, std::string* raw = nullptr) {
  // If popen fails, out stays empty and no records are returned, the same result as an empty
  // database.
  std::string cmd = "tdbdump " + db;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  if (raw) *raw = out;
  // Lines: key(N) = "..." and data(N) = "...", bytes outside the printable set as \XX.
  auto unquote = [](const std::string& line) {
    std::string v;
    std::size_t i = line.find('"') + 1, end = line.rfind('"');
    while (i < end) {
      if (line[i] == '\\') {
        v.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
        i += 3;
      } else {
        v.push_back(line[i++]);
      }
    }
    return v;
  };
  std::vector<DumpRecord> records;
  std::size_t pos = 0;
  // Each record is a key( line followed by a data( line; pos moves to the end of that data line,
  // so the next search finds the next record's key.
  while ((pos = out.find("key(", pos)) != std::string::npos) {
    std::size_t eol = out.find('\n', pos), data = out.find("data(", eol), deol = out.find('\n', data);
    records.push_back({unquote(out.substr(pos, eol - pos)), unquote(out.substr(data, deol - data))});
    pos = deol;
  }
  return records;
}

class ShareModeTest : public ::testing::Test {
 protected:
  // KIV_ROOT is set before locks_.Open(), because the open looks for var/lib/samba under it; the
  // database then lives at db_.
  void SetUp() override {
    char tmpl[] = "/tmp/sharemode-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/var/lib/samba");
    setenv("KIV_ROOT", root_.c_str(), 1);
    db_ = root_ + "/var/lib/samba/locking.tdb";
    ASSERT_FALSE(locks_.Open());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The file's content is its own name; when st is given, it receives the lstat dev and inode that
  // the share-mode key is built from.
  std::string NewFile(const std::string& name, struct stat* st = nullptr) {
    std::string path = root_ + "/" + name;
    std::ofstream(path) << name;
    if (st) lstat(path.c_str(), st);
    return path;
  }

  base::Error Lock(const std::string& path) { return locks_.Lock(path); }
  base::Error Unlock(const std::string& path, std::uint64_t dev, std::uint64_t ino) { return locks_.Unlock(path, dev, ino); }

  std::string root_, db_;
  ShareLocks locks_;
};

TEST_F(ShareModeTest, LockAddsOneAgentEntryKeyedByDeviceAndInode) {
  struct stat st;
  std::string f = NewFile("f", &st);
  auto before = std::chrono::system_clock::now();
  bool added = false;
  ASSERT_FALSE(locks_.Lock(f, &added));
  EXPECT_TRUE(added);
  // The second Lock finds the agent's own entry and reports added false, so a caller knows not to
  // delete an entry it did not add.
  ASSERT_FALSE(locks_.Lock(f, &added));  // again: already the agent's own, nothing added
  EXPECT_FALSE(added) << "the entry that stands is not this call's to delete";

  std::string raw;
  auto records = Dump(db_, &raw);
  ASSERT_EQ(records.size(), 1u) << raw;
  const std::string& key = records[0].key;
  // The key is 24 bytes: device, inode and a zero, each 8 bytes little-endian.
  ASSERT_EQ(key.size(), 24u);
  EXPECT_EQ(Le(key, 0, 8), st.st_dev);
  EXPECT_EQ(Le(key, 8, 8), st.st_ino);
  EXPECT_EQ(Le(key, 16, 8), 0u);

  const std::string& d = records[0].data;
  // The value is "SME1", a 4-byte entry count, then 72-byte entries from offset 8. Within an
  // entry, the offsets checked are dev 0, ino 8, share access 24, mask 28, seconds 32, low inode
  // bits 48, pid 56.
  ASSERT_EQ(d.substr(0, 4), "SME1");
  ASSERT_EQ(Le(d, 4, 4), 1u) << "exactly one entry";
  std::string e = d.substr(8, 72);
  EXPECT_EQ(Le(e, 0, 8), st.st_dev);
  EXPECT_EQ(Le(e, 8, 8), st.st_ino);
  EXPECT_EQ(Le(e, 24, 4), 0u);  // share access
  EXPECT_EQ(Le(e, 28, 4), 3u);  // access mask
  // The stored seconds must lie between the test's start and 60 seconds after it.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(static_cast<std::int64_t>(Le(e, 32, 8)), secs);
  EXPECT_LE(static_cast<std::int64_t>(Le(e, 32, 8)), secs + 60);
  EXPECT_EQ(Le(e, 40, 8), 0u);
  EXPECT_EQ(Le(e, 48, 4), static_cast<std::uint32_t>(st.st_ino));
  EXPECT_EQ(Le(e, 56, 4), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(Le(e, 60, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Le(e, 64, 8), ~std::uint64_t{0});
  // The first entry ends at byte 80; the path follows 4 further bytes that this test does not
  // check.
  EXPECT_EQ(d.substr(80 + 4), f) << "the entry's file name is the path";

  EXPECT_FALSE(Unlock(f, st.st_dev, st.st_ino));
  EXPECT_TRUE(Dump(db_).empty());
  // Once the record is gone, Unlock still succeeds.
  EXPECT_FALSE(Unlock(f, st.st_dev, st.st_ino));  // none left: nothing to do
}

// While the peer lives, its entry refuses the lock with kOtherEntry (-3) and Unlock leaves it
// alone. After the peer exits, its stored PID names no live process, so Lock replaces that entry:
// the count stays 1 and the pid becomes this process's.
TEST_F(ShareModeTest, AnotherProcessEntryBlocksUntilThatProcessIsGone) {
  struct stat st;
  std::string f = NewFile("f", &st);
  Peer peer(db_, "entry", st);
  ASSERT_TRUE(peer.Ready());
  const base::Error refused = Lock(f);
  EXPECT_EQ(ShareLockFailureOf(refused), ShareLockFailure::kOtherEntry);
  EXPECT_EQ(ShareLockCode(refused), -3);
  ASSERT_EQ(Dump(db_).size(), 1u);
  EXPECT_EQ(Le(Dump(db_)[0].data, 4, 4), 1u) << "nothing added";
  EXPECT_FALSE(Unlock(f, st.st_dev, st.st_ino));  // not ours: left alone
  EXPECT_EQ(Le(Dump(db_)[0].data, 4, 4), 1u);

  ASSERT_EQ(peer.Release(), 0);  // the peer ends; its entry stays stored
  EXPECT_FALSE(Lock(f));
  auto records = Dump(db_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Le(records[0].data, 4, 4), 1u);
  EXPECT_EQ(Le(records[0].data, 8 + 56, 4), static_cast<std::uint32_t>(getpid()));
}

// An ended process's id, taken again by a thread of another process (here: of this one),
// does not keep that process's entry alive.
TEST_F(ShareModeTest, EntryWhoseProcessIdNowNamesAThreadIsDropped) {
  struct stat st;
  std::string f = NewFile("f", &st);
  std::promise<pid_t> tid;
  std::promise<void> done;
  // The thread's id becomes the peer's recorded pid; `done` keeps the thread alive so the id stays
  // in use while Lock runs.
  std::thread thread([&] {
    tid.set_value(gettid());
    done.get_future().wait();
  });
  {
    Peer peer(db_, "entry", st, tid.get_future().get());
    ASSERT_TRUE(peer.Ready());
  }
  EXPECT_FALSE(Lock(f));
  auto records = Dump(db_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Le(records[0].data, 4, 4), 1u);
  EXPECT_EQ(Le(records[0].data, 8 + 56, 4), static_cast<std::uint32_t>(getpid()));
  done.set_value();
  thread.join();
}

TEST_F(ShareModeTest, RecordLockHeldByAnotherProcessDelaysLock) {
  struct stat st;
  std::string f = NewFile("f", &st);
  Peer peer(db_, "chainlock", st);
  ASSERT_TRUE(peer.Ready());
  // Lock runs on another thread because it must block on the peer's chain lock; it can complete
  // only after Release drops that lock.
  auto result = std::async(std::launch::async, [&] { return Lock(f); });
  // A window in which the lock must not get through; it can only show a fault, never a pass
  // that should have failed.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_EQ(peer.Release(), 0);
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(Unlock(f, st.st_dev, st.st_ino));
}

TEST_F(ShareModeTest, UnlockDeletesOnlyTheFirstAgentEntry) {
  struct stat st;
  std::string f = NewFile("f", &st);
  // Each peer adds an entry carrying this process's pid, so the agent counts both entries as its
  // own.
  for (int i = 0; i < 2; ++i) {
    Peer peer(db_, "entry", st, getpid());  // entries in the agent's name
    ASSERT_TRUE(peer.Ready());
  }
  ASSERT_EQ(Le(Dump(db_)[0].data, 4, 4), 2u);
  // One Unlock removes one of the two entries; the record stays with a count of 1.
  EXPECT_FALSE(Unlock(f, st.st_dev, st.st_ino));
  ASSERT_EQ(Dump(db_).size(), 1u);
  EXPECT_EQ(Le(Dump(db_)[0].data, 4, 4), 1u);
}

TEST_F(ShareModeTest, UndecodableRecordIsNeverOverwritten) {
  struct stat st;
  std::string f = NewFile("f", &st);
  // The garbage peer stores "junk" under the file's key. Lock then fails with kEntries and Unlock
  // with -6, and neither writes over the value.
  ASSERT_EQ(RunPeer(db_, "garbage", st), 0);
  EXPECT_EQ(ShareLockFailureOf(Lock(f)), ShareLockFailure::kEntries);
  EXPECT_EQ(ShareLockCode(Unlock(f, st.st_dev, st.st_ino)), -6);
  auto records = Dump(db_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data, "junk");
}

TEST_F(ShareModeTest, MissingPathGivesMinusOneWithTheReason) {
  const base::Error err = Lock(root_ + "/missing");
  EXPECT_EQ(ShareLockFailureOf(err), ShareLockFailure::kLinkStatus);
  EXPECT_EQ(ShareLockCode(err), -1);
  EXPECT_EQ(err.Text(), "lstat " + root_ + "/missing: no such file or directory");
  EXPECT_TRUE(Dump(db_).empty());
}

TEST_F(ShareModeTest, ManyThreadsLockAndUnlockDistinctFilesAndLeaveTheDatabaseEmpty) {
  // 32 threads run 20 rounds each, 640 lock/unlock pairs on distinct files; any failure counts,
  // and the database must end empty.
  constexpr int kThreads = 32, kRounds = 20;
  std::vector<std::string> files;
  std::vector<struct stat> stats(kThreads);
  for (int i = 0; i < kThreads; ++i) files.push_back(NewFile("t" + std::to_string(i), &stats[i]));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (Lock(files[t])) ++failures;
        if (Unlock(files[t], stats[t].st_dev, stats[t].st_ino)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Dump(db_).empty());
}

// Each context's handle is its own: one whose open failed refuses every operation with
// kNotOpen (-5) while another, open on a database, goes on locking.
TEST(ShareModeDbOpen, FailedOpenGivesTheOpenErrorAndLocksGiveMinusFive) {
  char good[] = "/tmp/sharemode-open-XXXXXX";
  ASSERT_NE(mkdtemp(good), nullptr);
  std::filesystem::create_directories(std::string(good) + "/var/lib/samba");
  setenv("KIV_ROOT", good, 1);
  // This object opens while KIV_ROOT still points to a root with var/lib/samba, so its handle
  // stays usable after the variable changes.
  ShareLocks open;
  ASSERT_FALSE(open.Open());

  char tmpl[] = "/tmp/sharemode-noopen-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("KIV_ROOT", tmpl, 1);  // no var/lib/samba below it
  ShareLocks failed;
  const base::Error opened = failed.Open();
  EXPECT_EQ(opened.Errno(), ENOENT);
  std::string f = std::string(tmpl) + "/f";
  std::ofstream(f) << "f";
  struct stat st;
  ASSERT_EQ(lstat(f.c_str(), &st), 0);
  EXPECT_EQ(ShareLockFailureOf(failed.Lock(f)), ShareLockFailure::kNotOpen);
  EXPECT_EQ(ShareLockCode(failed.Unlock(f, 1, 2)), -5);
  // A missing path also gives -5 instead of lstat's -1, so the not-open check comes before the
  // path is looked at.
  EXPECT_EQ(ShareLockCode(failed.Lock(std::string(tmpl) + "/missing")), -5);

  EXPECT_FALSE(open.Lock(f));
  EXPECT_FALSE(open.Unlock(f, st.st_dev, st.st_ino));
  std::filesystem::remove_all(tmpl);
  std::filesystem::remove_all(good);
}

TEST(FilesInUse, ClaimReleaseAndClaimAgain) {
  FilesInUse files;
  EXPECT_TRUE(files.Use("/VOL1/a"));
  EXPECT_FALSE(files.Use("/VOL1/a"));
  EXPECT_TRUE(files.Use("/VOL1/b"));
  files.Free("/VOL1/a");
  files.Free("/VOL1/never");
  EXPECT_TRUE(files.Use("/VOL1/a"));
}

// Two contexts' registries do not see each other's claims.
TEST(FilesInUse, EachRegistryHoldsItsOwnClaims) {
  FilesInUse one, other;
  EXPECT_TRUE(one.Use("/VOL1/a"));
  EXPECT_TRUE(other.Use("/VOL1/a"));
  EXPECT_FALSE(one.Use("/VOL1/a"));
  other.Free("/VOL1/a");
  EXPECT_FALSE(one.Use("/VOL1/a"));
}

TEST(FilesInUse, ExactlyOneOfManyThreadsWinsAPath) {
  constexpr int kThreads = 16;
  FilesInUse files;
  for (int round = 0; round < 20; ++round) {
    std::string path = "/VOL1/contended" + std::to_string(round);
    std::atomic<int> winners{0};
    // The latch releases all 16 threads into Use together; exactly one may win each round's path,
    // and Free clears it afterwards.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (files.Use(path)) ++winners;
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners.load(), 1);
    files.Free(path);
  }
}

}  // namespace
