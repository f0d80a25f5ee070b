// kivutil's processors against a wuqfs primary/secondary pair and the test MariaDB: verify,
// break, repair; the primary's directory signatures; the signature walk; hostile journal
// names and report entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/gofmt.h"
#include "clients/jex/kivutil/cli/entry.h"
#include "clients/jex/kivutil/config/base64.h"
#include "clients/jex/kivutil/config/parse.h"
#include "clients/jex/kivutil/config/crypt.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/kivutil/primary/primary.h"
#include "clients/jex/kivutil/secondary/engine.h"
#include "clients/jex/kivutil/stub/stub.h"
#include "clients/jex/kivutil/walk/run.h"
#include "clients/jex/volfmt/attrib.h"
#include "clients/jex/volfmt/cbvsig.h"
#include "clients/jex/volfmt/xattr_io.h"
#include "testbed/mariadb/harness.h"
#include "wuqfs_mount.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAgent = "agent-0001";
constexpr const char* kFdn = "CN=fs1.OU=sys.O=org";
constexpr const char* kRoot = "e0000000-0000-0000-0000-000000000000";

std::string Id(int n) { return base::Sprintf("e0000000-0000-0000-0000-%012d", n); }

std::string Xattr(const std::string& path, const char* name) {
  auto v = volfmt::ReadXattr(path, name);
  return v ? *v : std::string("<none>");
}

// A journal entry and, for a file, the stub the migration left for it.
struct Entry {
  int id;
  int parent;  // 0: the root
  std::string name;
  bool file;
  std::string cbvsig;     // files: the CbvSig record
  std::string metadata2;  // files
  std::uint64_t size = 0;
  int time = 100;  // the journal's order: the newest row has the largest time
};

class Engine : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto mount = wuqfs::testing::WuqfsMount::Start({.volumes = {"PRI", "SEC", "SEC2"}});
    ASSERT_TRUE(mount) << mount.error().Text();
    mount_ = mount->release();
    ::setenv("KIV_ROOT", mount_->Root().c_str(), 1);
    std::ofstream(mount_->VolumePath("PRI") + "/._VELMARK/.vol.kiv") << "PRI SEC\n";
    db_ = mariadbtest::Server::Start().release();
    // KIVUTIL_TEST_LOG keeps the tool's log after the run, to read what a failed case did.
    log_ = std::getenv("KIVUTIL_TEST_LOG") ? std::getenv("KIVUTIL_TEST_LOG") : mount_->Root() + "/kivutil.log";
    log_fd_ = ::open(log_.c_str(), O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, 0644);
    util::SetLogOutput(log_fd_);
    db_->Sql(base::Sprintf(
        "INSERT INTO policy_tiers VALUES (10, 'PRI', '%s');"
        "INSERT INTO core_metadata_journal (fileid, name, metadata, isfile, parentid, time, SOURCE) VALUES "
        "('%s', 'old-name', '{}', 0, 'root', 1, 10);",
        kAgent, kRoot));
  }
  static void TearDownTestSuite() {
    delete db_;
    delete mount_;
  }

  void SetUp() override {
    // Each test has its own tree: the secondary and primary folders and journal rows of the
    // last test are removed.
    for (const char* v : {"PRI", "SEC", "SEC2"})
      for (const auto& e : fs::directory_iterator(mount_->VolumePath(v)))
        if (e.path().filename() != "._VELMARK") fs::remove_all(e.path());
    db_->Sql(base::Sprintf("DELETE FROM core_metadata_journal WHERE SOURCE = 10 AND fileid != '%s';", kRoot));
    ResetCounters();
  }

  void ResetCounters() { last_ = {}; }

  // Keeps the summary of an action and returns its status.
  int Keep(processors::Summary summary) {
    const int status = summary.Status();
    last_ = std::move(summary);
    return status;
  }

  // The console an action prints to; what it printed so far is Printed().
  const processors::Console& console() {
    if (!console_) {
      out_stream_ = ::open_memstream(&out_, &out_size_);
      console_.emplace(out_stream_, out_stream_);
    }
    return *console_;
  }
  std::string Printed() {
    if (!out_stream_) return "";
    std::fflush(out_stream_);
    return std::string(out_, out_size_);
  }
  void TearDown() override {
    if (out_stream_) std::fclose(out_stream_);
    std::free(out_);
    out_stream_ = nullptr;
    out_ = nullptr;
    console_.reset();
  }

  model::Config Config(bool restoreLost = true) {
    model::Config c;
    c.VolumeName = "PRI";
    c.FDN = kFdn;
    c.Database.Type = "mysql";
    c.Database.Host = db_->Host();
    c.Database.User = db_->User();
    c.Database.Password = *processors::encrypt(db_->Password());
    c.Database.Secure = "yes";
    c.Database.ClientCaPath = db_->CertsDir() + "/ca.pem";
    c.Database.ClientCertPath = db_->CertsDir() + "/client.pem";
    c.Database.ClientKeyPath = db_->CertsDir() + "/client.key";
    c.Database.DBTimeout = 10;
    c.Options.RestoreLostFiles = restoreLost ? "yes" : "";
    c.Options.Workers = 4;
    return c;
  }

  static std::string Sec() { return mount_->VolumePath("SEC"); }
  static std::string Pri() { return mount_->VolumePath("PRI"); }

  static Entry File(int id, int parent, std::string name, std::uint64_t size) {
    volfmt::CbvSig sig;
    sig.FileId = *shared::UUID::Parse(Id(id));
    sig.ModifiedTime = 1700000000 + id;
    sig.Blob.ChunkSize = 1 << 20;
    sig.Blob.FileSize = size;
    sig.Blob.FileID = sig.FileId;
    sig.ChunkIds.resize((size + (1 << 20) - 1) >> 20);
    for (std::size_t i = 0; i < sig.ChunkIds.size(); ++i) sig.ChunkIds[i].bytes[15] = static_cast<std::uint8_t>(i + 1);
    return {id, parent, std::move(name), true, volfmt::EncodeCbvSig(sig), std::string(296, char('A' + id % 26)), size};
  }
  static Entry Folder(int id, int parent, std::string name) { return {id, parent, std::move(name), false, "", "", 0}; }

  // The journal rows of the entries, as the server keeps them.
  static void Journal(const std::vector<Entry>& entries) {
    std::string sql = "INSERT INTO core_metadata_journal (fileid, name, metadata, isfile, parentid, time, SOURCE) VALUES ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      std::string meta = "{}";
      if (e.file)
        meta = base::Sprintf(R"({".cbvsig":"%s","velmark.metadata2":"%s"})",
                             util::Base64Encode(e.cbvsig, util::Base64Alphabet::kStd),
                             util::Base64Encode(e.metadata2, util::Base64Alphabet::kStd));
      sql += base::Sprintf("%s('%s', '%s', '%s', %d, '%s', %d, 10)", i ? "," : "", Id(e.id), e.name, meta,
                           e.file ? 1 : 0, e.parent ? Id(e.parent) : std::string(kRoot), e.time);
    }
    db_->Sql(sql + ";");
  }

  // The stub the agent leaves: a sparse file with the CbvSig, metadata2 and the migrated bit.
  static void Stub(const std::string& path, const Entry& e) {
    { std::ofstream(path).flush(); }
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(e.size)), 0) << path;
    ASSERT_FALSE(volfmt::WriteXattr(path, ".cbvsig", e.cbvsig.data(), e.cbvsig.size()));
    ASSERT_FALSE(volfmt::WriteXattr(path, "velmark.metadata2", e.metadata2.data(), e.metadata2.size()));
    ASSERT_FALSE(volfmt::SetMigrateBit(path, true));
  }

  // Runs --recover-files on a report of one entry and returns its status.
  int RestoreEntry(const std::string& folderId, const std::string& directory, bool kivcheck) {
    last_.report.Add(folderId, directory);
    const std::string report = mount_->Root() + "/one-entry.log";
    if (base::Error err = last_.report.Save(report)) {
      ADD_FAILURE() << err.Text();
      return -1;
    }
    last_.report.Reset();
    return Keep(processors::RestoreFiles(console(), Config(), report, kivcheck));
  }

  static bool MigratedBit(const std::string& path) {
    auto rec = volfmt::ReadXattr(path, volfmt::KbpstatXattr);
    if (!rec) return false;
    auto v = volfmt::DecodeKbpstatV1({reinterpret_cast<const std::uint8_t*>(rec->data()), rec->size()});
    return v && (static_cast<std::uint64_t>(v->Vkx_file_attributes) & volfmt::KbpstatAttributeBits::Migrated);
  }

  static std::string LogText() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The standard tree: a/ (four stubs), a/b/ (one stub), c/ (one stub).
  std::vector<Entry> Tree() {
    std::vector<Entry> t = {Folder(1, 0, "a"),          Folder(2, 1, "b"),           Folder(3, 0, "c"),
                            File(11, 1, "a1.dat", 5000), File(12, 1, "a2.dat", 3 << 20), File(13, 1, "a3.dat", 1),
                            File(14, 1, "a4.dat", 70),   File(21, 2, "b1.dat", 4096),  File(31, 3, "c1.dat", 10)};
    Journal(t);
    std::map<int, std::string> dirs = {{0, Sec()}};
    for (const Entry& e : t) {
      const std::string path = dirs[e.parent] + "/" + e.name;
      if (e.file) {
        Stub(path, e);
      } else {
        fs::create_directory(path);
        dirs[e.id] = path;
      }
    }
    return t;
  }

  processors::Summary last_;  // of the last action
  std::FILE* out_stream_ = nullptr;
  char* out_ = nullptr;
  std::size_t out_size_ = 0;
  std::optional<processors::Console> console_;

  static wuqfs::testing::WuqfsMount* mount_;
  static mariadbtest::Server* db_;
  static std::string log_;
  static int log_fd_;
};
wuqfs::testing::WuqfsMount* Engine::mount_ = nullptr;
mariadbtest::Server* Engine::db_ = nullptr;
std::string Engine::log_;
int Engine::log_fd_ = -1;

TEST_F(Engine, VerifyBreakRepairRoundTrip) {
  auto tree = Tree();
  ASSERT_EQ(Keep(processors::VerifyKivSecondary(console(), Config(), false)), 0);
  EXPECT_EQ(last_.processed, 0u);
  EXPECT_FALSE(last_.report.HasValues());

  const std::string a = Sec() + "/a";
  struct stat before{};
  ASSERT_EQ(::stat((a + "/a3.dat").c_str(), &before), 0);
  fs::remove(a + "/a1.dat");                                                 // removed
  std::string wrong = tree[4].cbvsig;
  wrong[40] ^= 0x5a;
  ASSERT_FALSE(volfmt::WriteXattr(a + "/a2.dat", ".cbvsig", wrong.data(), wrong.size()));  // wrong
  ASSERT_FALSE(volfmt::WriteXattr(a + "/a3.dat", ".cbvsig", tree[5].cbvsig.data(), 100));  // truncated
  // Back-date a3 so that keeping its times shows.
  const struct timespec old[2] = {{1600000000, 5}, {1600000001, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (a + "/a3.dat").c_str(), old, 0), 0);

  ResetCounters();
  ASSERT_EQ(Keep(processors::VerifyKivSecondary(console(), Config(), false)), 0);
  EXPECT_EQ(last_.processed, 3u);
  EXPECT_EQ(last_.report.Entries(), (std::map<std::string, std::string>{{Id(1), a + "/"}}));
  const std::string report = mount_->Root() + "/report.log";
  ASSERT_FALSE(last_.report.Save(report));
  const std::string log = LogText();
  EXPECT_NE(log.find("File not found.  " + a + "/a1.dat"), std::string::npos);
  EXPECT_NE(log.find("File attributes mismatched.  " + a + "/a2.dat"), std::string::npos);
  EXPECT_NE(log.find("File attributes mismatched.  " + a + "/a3.dat"), std::string::npos);

  ResetCounters();
  ASSERT_EQ(Keep(processors::RestoreFiles(console(), Config(), report, false)), 0);
  EXPECT_EQ(last_.processed, 3u);
  for (int i : {3, 4, 5}) {
    const std::string path = a + "/" + tree[i].name;
    EXPECT_EQ(Xattr(path, ".cbvsig"), tree[i].cbvsig) << path;
    EXPECT_EQ(Xattr(path, "velmark.metadata2"), tree[i].metadata2) << path;
    EXPECT_EQ(fs::file_size(path), tree[i].size) << path;
    EXPECT_TRUE(MigratedBit(path)) << path;
  }
  struct stat after{};
  ASSERT_EQ(::stat((a + "/a3.dat").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1600000001);
  EXPECT_EQ(after.st_atim.tv_sec, 1600000000);
  for (const auto& e : fs::directory_iterator(a))  // no temporary file is left behind
    EXPECT_FALSE(e.path().filename().string().starts_with(".kivutil")) << e.path();

  ResetCounters();
  ASSERT_EQ(Keep(processors::VerifyKivSecondary(console(), Config(), false)), 0);
  EXPECT_EQ(last_.processed, 0u);
}

TEST_F(Engine, MissingStubsCountOnlyWithRestoreLost) {
  Tree();
  fs::remove(Sec() + "/a/a1.dat");
  ASSERT_EQ(Keep(processors::VerifyKivSecondary(console(), Config(false), false)), 0);
  EXPECT_EQ(last_.processed, 0u);
  ASSERT_EQ(Keep(processors::GenerateKivSecondary(console(), Config(false), false)), 0);
  EXPECT_FALSE(fs::exists(Sec() + "/a/a1.dat"));
  ASSERT_EQ(Keep(processors::GenerateKivSecondary(console(), Config(true), false)), 0);
  EXPECT_EQ(last_.processed, 1u);
  EXPECT_TRUE(fs::exists(Sec() + "/a/a1.dat"));
}

TEST_F(Engine, MissingSecondaryDirectoryIsReportedAndRestored) {
  auto tree = Tree();
  fs::remove_all(Sec() + "/a");  // a/ and a/b/ with five stubs
  ASSERT_EQ(Keep(processors::VerifyKivSecondary(console(), Config(), false)), 0);
  EXPECT_EQ(last_.report.Entries(), (std::map<std::string, std::string>{{Id(1), Sec() + "/a/"}}));
  EXPECT_NE(LogText().find("Directory not found in CBV " + Sec() + "/a"), std::string::npos);

  ResetCounters();
  ASSERT_EQ(Keep(processors::GenerateKivSecondary(console(), Config(), false)), 0);
  EXPECT_EQ(last_.processed, 5u);
  EXPECT_EQ(Xattr(Sec() + "/a/b/b1.dat", ".cbvsig"), tree[7].cbvsig);

  // Without restore-lost the folder is logged and left alone.
  fs::remove_all(Sec() + "/c");
  ResetCounters();
  ASSERT_EQ(Keep(processors::GenerateKivSecondary(console(), Config(false), false)), 0);
  EXPECT_FALSE(fs::exists(Sec() + "/c"));
}

// A row whose metadata is NULL is reported and skipped: the rest of its folder, and the
// folders below it, are verified and repaired as always.
TEST_F(Engine, ARowWithNullMetadataIsSkippedAndItsFolderStillWalked) {
  auto tree = Tree();
  Journal({File(15, 1, "null-metadata.dat", 10)});
  db_->Sql(base::Sprintf("UPDATE core_metadata_journal SET metadata = NULL WHERE fileid = '%s';", Id(15)));
  std::string wrong = tree[4].cbvsig;
  wrong[40] ^= 0x5a;
  for (const char* stub : {"/a/a2.dat", "/a/b/b1.dat"})
    ASSERT_FALSE(volfmt::WriteXattr(Sec() + stub, ".cbvsig", wrong.data(), wrong.size()));

  for (bool repair : {false, true}) {
    ResetCounters();
    const int status = repair ? Keep(processors::GenerateKivSecondary(console(), Config(), false))
                              : Keep(processors::VerifyKivSecondary(console(), Config(), false));
    EXPECT_EQ(status, 1) << "the skipped row is a failure of the walk; repair " << repair;
    EXPECT_EQ(last_.failed, 1u) << repair;
    EXPECT_EQ(last_.processed, 2u) << "a2 and b1 are found, and repaired; repair " << repair;
  }
  EXPECT_EQ(Xattr(Sec() + "/a/a2.dat", ".cbvsig"), tree[4].cbvsig);
  EXPECT_EQ(Xattr(Sec() + "/a/b/b1.dat", ".cbvsig"), tree[7].cbvsig);
  EXPECT_FALSE(fs::exists(Sec() + "/a/null-metadata.dat"));
  EXPECT_NE(LogText().find(R"(Skipped journal entry "null-metadata.dat" ()" + Id(15) + ") of folder " + Id(1) +
                           R"(: sql: Scan error on column "metadata": converting NULL to string is unsupported)"),
            std::string::npos);
}

TEST_F(Engine, KivcheckRewritesOnlyWhatIsMissing) {
  auto tree = Tree();
  const std::string path = Sec() + "/a/a1.dat";
  ASSERT_EQ(::removexattr(path.c_str(), ".cbvsig"), 0);
  ASSERT_FALSE(volfmt::WriteXattr(path, "velmark.metadata2", "local", 5));
  ASSERT_EQ(Keep(processors::VerifyKivSecondaryDirectory(console(), Config(), Pri() + "/a", true)), 1);  // no signature on PRI/a yet
  fs::create_directories(Pri() + "/a");
  const std::string sig = volfmt::EncodeDirCbvSig(Id(1));
  ASSERT_FALSE(volfmt::WriteXattr(Pri() + "/a", ".cbvsig", sig.data(), sig.size()));
  ResetCounters();
  ASSERT_EQ(Keep(processors::GenerateKivSecondaryDirectory(console(), Config(), Pri() + "/a", true)), 0);
  EXPECT_EQ(last_.processed, 1u);
  EXPECT_EQ(Xattr(path, ".cbvsig"), tree[3].cbvsig);
  EXPECT_EQ(Xattr(path, "velmark.metadata2"), "local");  // existing attributes keep their values
}

TEST_F(Engine, RepairWithAnInvalidRowLeavesTheStubAlone) {
  auto tree = Tree();
  const std::string path = Sec() + "/a/a1.dat";
  ASSERT_FALSE(volfmt::WriteXattr(path, ".cbvsig", "stale", 5));
  for (const char* bad : {"AAAA", ""}) {  // a 3-byte record; no .cbvsig at all
    db_->Sql(base::Sprintf("UPDATE core_metadata_journal SET metadata = '%s' WHERE fileid = '%s';",
                           *bad ? R"({".cbvsig":"AAAA"})" : "{}", Id(11)));
    for (bool kivcheck : {false, true}) {
      ResetCounters();
      ASSERT_EQ(Keep(processors::GenerateKivSecondary(console(), Config(), kivcheck)), 0);
      EXPECT_EQ(Xattr(path, ".cbvsig"), "stale") << bad << kivcheck;
      EXPECT_EQ(Xattr(path, "velmark.metadata2"), tree[3].metadata2);
      EXPECT_EQ(fs::file_size(path), 5000u);
    }
  }
}

// Two journal rows of one folder share the name a2.dat: a2's own (id 12) and an older one that
// carries a3's metadata, with an id below or above it. Whatever the stub's state and however
// many workers, only a2's row is used, once; verify is clean afterwards.
TEST_F(Engine, RowsThatShareANameAreChosenOncePerPath) {
  enum Stub { kSound, kRemoved, kWrongSig, kNoSig };
  struct Case {
    int other_id;  // the older row's id: below 12 or above it
    int workers;
    Stub stub;
    std::uint64_t broken;  // what verify counts, and a repair re-creates
  } cases[] = {{5, 1, kSound, 0},   {50, 4, kSound, 0},   {5, 4, kRemoved, 1}, {50, 1, kRemoved, 1},
               {5, 1, kWrongSig, 1}, {50, 4, kWrongSig, 1}, {5, 4, kNoSig, 1},  {50, 1, kNoSig, 1}};
  for (const Case& c : cases) {
    SetUp();
    auto tree = Tree();
    const Entry& a2 = tree[4];
    Entry other = tree[5];  // a3's metadata under a2's name
    other.id = c.other_id;
    other.name = a2.name;
    other.time = 50;
    Journal({other});
    const std::string path = Sec() + "/a/a2.dat";
    std::string wrong = a2.cbvsig;
    wrong[40] ^= 0x5a;  // the file id (bytes 0-15) still names a2's row
    switch (c.stub) {
      case kSound: break;
      case kRemoved: fs::remove(path); break;
      case kWrongSig: ASSERT_FALSE(volfmt::WriteXattr(path, ".cbvsig", wrong.data(), wrong.size())); break;
      case kNoSig: ASSERT_EQ(::removexattr(path.c_str(), ".cbvsig"), 0); break;
    }
    const std::string at = base::Sprintf("other id %d, %d workers, stub %d", c.other_id, c.workers, int(c.stub));
    model::Config config = Config();
    config.Options.Workers = c.workers;

    ASSERT_EQ(Keep(processors::VerifyKivSecondary(console(), config, false)), 0) << at;
    EXPECT_EQ(last_.processed, c.broken) << at;
    ResetCounters();
    ASSERT_EQ(Keep(processors::GenerateKivSecondary(console(), config, false)), 0) << at;
    EXPECT_EQ(last_.processed, c.broken) << at;  // rewritten at most once
    EXPECT_EQ(Xattr(path, ".cbvsig"), a2.cbvsig) << at;
    EXPECT_EQ(Xattr(path, "velmark.metadata2"), a2.metadata2) << at;
    EXPECT_EQ(fs::file_size(path), a2.size) << at;
    ResetCounters();
    ASSERT_EQ(Keep(processors::VerifyKivSecondary(console(), config, false)), 0) << at;
    EXPECT_EQ(last_.processed, 0u) << at;
    EXPECT_NE(LogText().find(base::Sprintf("share the name \"a2.dat\"; %s, ", Id(12))), std::string::npos) << at;
  }
}

// Only a stub (the migrated bit) is ever replaced. A user's file in a stub's place, with no
// .cbvsig or with one copied onto it, survives every repair action, with and without
// -kivcheck, and verify does not count it.
TEST_F(Engine, AFileThatIsNotAStubIsLeftAsItIs) {
  enum Action { kVolume, kDirectory, kFiles };
  for (Action action : {kVolume, kDirectory, kFiles}) {
    for (bool with_sig : {false, true}) {
      for (bool kivcheck : {false, true}) {
        SetUp();
        auto tree = Tree();
        fs::create_directories(Pri() + "/a");
        const std::string dir_sig = volfmt::EncodeDirCbvSig(Id(1));
        ASSERT_FALSE(volfmt::WriteXattr(Pri() + "/a", ".cbvsig", dir_sig.data(), dir_sig.size()));
        const std::string path = Sec() + "/a/a1.dat";
        fs::remove(path);
        const std::string user = "a user's own 32 bytes, not data!";
        { std::ofstream(path) << user; }
        if (with_sig) {
          ASSERT_FALSE(volfmt::WriteXattr(path, ".cbvsig", "copied", 6));
        }
        struct stat before{};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        const std::string at = base::Sprintf("action %d, .cbvsig %t, kivcheck %t", int(action), with_sig, kivcheck);

        ASSERT_EQ(Keep(processors::VerifyKivSecondary(console(), Config(), false)), 0) << at;
        EXPECT_EQ(last_.processed, 0u) << at;
        ResetCounters();
        int status = 1;
        switch (action) {
          case kVolume: status = Keep(processors::GenerateKivSecondary(console(), Config(), kivcheck)); break;
          case kDirectory: status = Keep(processors::GenerateKivSecondaryDirectory(console(), Config(), Pri() + "/a", kivcheck)); break;
          case kFiles: status = RestoreEntry(Id(1), Sec() + "/a/", kivcheck); break;
        }
        EXPECT_EQ(status, 0) << at;
        EXPECT_EQ(last_.processed, 0u) << at;
        std::ifstream in(path);
        std::stringstream now;
        now << in.rdbuf();
        EXPECT_EQ(now.str(), user) << at;
        struct stat after{};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << at;
        EXPECT_EQ(Xattr(path, ".cbvsig"), with_sig ? "copied" : "<none>") << at;
        EXPECT_FALSE(MigratedBit(path)) << at;
        EXPECT_NE(LogText().find(path + " is not a stub, left as it is"), std::string::npos) << at;
      }
    }
  }
}

// The stub a repair examined is replaced only while it is still that file: one swapped for a
// user's file, or written to, after the examination is left as it is.
TEST_F(Engine, AStubIsReplacedOnlyWhileItIsTheFileExamined) {
  auto tree = Tree();
  model::MetadataInfo row;
  row.FileID = Id(11);
  row.Name = tree[3].name;
  row.Metadata = {{".cbvsig", tree[3].cbvsig}, {"velmark.metadata2", tree[3].metadata2}};
  const std::string path = Sec() + "/a/a1.dat";
  auto folder = processors::Folder::Open(Sec(), "a");
  ASSERT_TRUE(folder) << folder.error().Text();
  enum Change { kNone, kSwapped, kWritten, kRemoved };
  for (Change change : {kSwapped, kWritten, kRemoved, kNone}) {
    ASSERT_FALSE(volfmt::WriteXattr(path, ".cbvsig", "stale", 5));
    const auto place = processors::examineStubPlace(*folder, row.Name);
    ASSERT_TRUE(place) << place.error().Text();
    ASSERT_EQ(place->kind, processors::StubPlace::kStub);
    if (change == kSwapped) {
      fs::remove(path);
      std::ofstream(path) << "user";
    }
    if (change == kWritten) std::ofstream(path, std::ios::app) << "more";
    if (change == kRemoved) fs::remove(path);
    base::Error err = processors::createStub(*folder, row.Name, row, &*place);
    EXPECT_EQ(!err, change == kNone) << change;
    switch (change) {
      case kSwapped:
        EXPECT_EQ(fs::file_size(path), 4u);
        EXPECT_EQ(Xattr(path, ".cbvsig"), "<none>");
        fs::remove(path);
        break;
      case kWritten: EXPECT_EQ(Xattr(path, ".cbvsig"), "stale"); break;
      case kRemoved: EXPECT_FALSE(fs::exists(path)); break;
      case kNone: EXPECT_EQ(Xattr(path, ".cbvsig"), tree[3].cbvsig); break;
    }
    if (change != kNone) Stub(path, tree[3]);
    for (const auto& e : fs::directory_iterator(Sec() + "/a"))  // nothing is left under a temporary name
      EXPECT_FALSE(e.path().filename().string().starts_with(".kivutil")) << e.path() << change;
  }
}

// A repair killed on its way leaves a stub under its temporary name: the new one before it
// was moved into place, or the old one on its way out. The next repair removes such stubs of
// a process that has ended; anything else under such a name stays.
TEST_F(Engine, ARepairRemovesTheStubsAKilledRepairLeft) {
  auto tree = Tree();
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string dir = Sec() + "/a/";
  const std::string built = dir + base::Sprintf(".kivutil-stub-%d-0", dead);
  const std::string plain = dir + base::Sprintf(".kivutil-stub-%d-1", dead);
  const std::string running = dir + base::Sprintf(".kivutil-stub-%d-2", ::getppid());
  Stub(built, tree[3]);
  Stub(running, tree[3]);
  std::ofstream(plain) << "not a stub";
  ASSERT_EQ(Keep(processors::VerifyKivSecondary(console(), Config(), false)), 0);  // verify changes nothing
  EXPECT_TRUE(fs::exists(built));
  ASSERT_EQ(Keep(processors::GenerateKivSecondary(console(), Config(), false)), 0);
  EXPECT_FALSE(fs::exists(built));
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_EQ(last_.processed, 0u);
  for (std::size_t i : {3u, 4u, 5u, 6u}) EXPECT_EQ(Xattr(dir + tree[i].name, ".cbvsig"), tree[i].cbvsig);
}

// A repair killed at any step of a stub's build (a missing stub restored, or a broken one
// replaced) leaves the stub as it was and a file under its temporary name, which may carry
// the row's .cbvsig without the migrated bit. Nothing takes that file for a stub: the
// signature walk passes it over. The next repair removes it and builds the stub whole.
TEST_F(Engine, ARepairKilledAtEachStepOfAStubBuildIsMendedByTheNext) {
  const struct Case {
    const char* step;
    bool replace;
  } cases[] = {
      {"size", false},      {"attributes", false}, {"migrated", false}, {"sync", false},  {"place", false},
      {"size", true},       {"attributes", true},  {"migrated", true},  {"times", true},  {"sync", true},
      {"place", true},      {"remove", true},  // the old stub, exchanged out, on its way out
  };
  auto leftovers = [] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Sec() + "/a"))
      if (e.path().filename().string().starts_with(".kivutil-stub-")) names.push_back(e.path());
    return names;
  };
  for (const Case& c : cases) {
    SetUp();
    const auto tree = Tree();
    const std::string stub = Sec() + "/a/a1.dat";
    const std::string at = base::Sprintf("step %s, %s", c.step, c.replace ? "replace" : "restore");
    if (c.replace) ASSERT_FALSE(volfmt::WriteXattr(stub, ".cbvsig", "stale", 5));
    else fs::remove(stub);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // the repair, killed right before the step
      processors::SetStepHook([&](std::string_view step, const std::string&) {
        if (step == c.step) ::_exit(0);
      });
      processors::GenerateKivSecondary(console(), Config(), false);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << at << ": the step was never reached";
    const auto left = leftovers();
    ASSERT_EQ(left.size(), 1u) << at;
    EXPECT_EQ(fs::exists(stub), c.replace) << at;

    ResetCounters();
    EXPECT_EQ(Keep(processors::FileWalkAttrib(console(), Config(), Sec() + "/a")), 0) << at;
    EXPECT_FALSE(last_.report.HasValues()) << at;
    EXPECT_EQ(LogText().find(left[0]), std::string::npos) << at;
    ResetCounters();
    Keep(processors::GenerateKivSecondary(console(), Config(), false));
    EXPECT_TRUE(leftovers().empty()) << at;
    EXPECT_EQ(Xattr(stub, ".cbvsig"), tree[3].cbvsig) << at;
    EXPECT_TRUE(MigratedBit(stub)) << at;
    EXPECT_EQ(fs::file_size(stub), tree[3].size) << at;
  }
}

// Every step that changes a stub, a repair's leftover or a primary directory acts on the file
// it examined. The name, swapped between the examination and the step for a link to a file
// outside the volume or for another file, still holds that link or file afterwards, and the
// file outside and the other file keep their content, signature and times.
TEST_F(Engine, EachStepActsOnlyOnTheFileItExamined) {
  enum Action { kRepair, kKivcheck, kLeftover, kSignPrimary };
  const struct Case {
    const char* step;
    Action action;
  } cases[] = {
      {"place", kRepair},      // the new stub takes the broken one's place
      {"times", kRepair},      // the new stub gets the broken one's times
      {"remove", kRepair},     // the broken stub, exchanged out, is removed
      {"rewrite", kKivcheck},  // the stub's signature is rewritten in place
      {"times", kKivcheck},    // and its times put back
      {"remove", kLeftover},   // a stub that a killed repair left is removed
      {"sign", kSignPrimary},  // a primary directory gets its signature
  };
  auto content = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto mtime = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
  };
  auto set_times = [](const std::string& path, time_t t) {
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  constexpr time_t kExamined = 1600000000, kOwn = 1500000000;
  enum Swap { kLink, kOther };
  for (const Case& c : cases) {
    for (Swap swap : {kLink, kOther}) {
      SetUp();
      auto tree = Tree();
      const bool dir = c.action == kSignPrimary;
      std::string target;  // the name swapped; the first one the step reaches when empty
      switch (c.action) {
        case kRepair:
        case kKivcheck:
          ASSERT_FALSE(volfmt::WriteXattr(Sec() + "/a/a1.dat", ".cbvsig", "stale", 5));
          set_times(Sec() + "/a/a1.dat", kExamined);
          break;
        case kLeftover: {
          const pid_t dead = ::fork();
          if (dead == 0) ::_exit(0);
          ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
          target = Sec() + base::Sprintf("/a/.kivutil-stub-%d-0", dead);
          Stub(target, tree[3]);
          break;
        }
        case kSignPrimary:
          target = Pri() + "/c";
          fs::create_directories(target);
          set_times(target, kExamined);
          break;
      }
      const std::string outside = mount_->Root() + (dir ? "/outside-dir" : "/outside.dat");
      fs::remove_all(outside);
      if (dir) fs::create_directory(outside);
      else std::ofstream(outside) << "outside";
      set_times(outside, kOwn);
      std::string swapped;  // where the link or the other file was put
      std::mutex swapping;  // the steps of a walk's workers reach the hook side by side
      processors::SetStepHook([&](std::string_view step, const std::string& path) {
        const std::lock_guard hold(swapping);
        if (!swapped.empty() || step != c.step || (!target.empty() && path != target)) return;
        swapped = path;
        const std::string other = path.substr(0, path.rfind('/')) + "/other";
        if (swap == kLink) {
          fs::remove(path);
          fs::create_symlink(outside, path);
          return;
        }
        if (dir) {
          fs::create_directory(other);
          std::ofstream(other + "/inside") << "another file";
        } else {
          std::ofstream(other) << "another file";
        }
        set_times(other, kOwn);
        fs::rename(other, path);
      });
      ResetCounters();
      switch (c.action) {
        case kRepair: Keep(processors::GenerateKivSecondary(console(), Config(), false)); break;
        case kKivcheck: Keep(processors::GenerateKivSecondary(console(), Config(), true)); break;
        case kLeftover: Keep(processors::GenerateKivSecondary(console(), Config(), false)); break;
        case kSignPrimary: Keep(processors::VerifyPrimaryVol(console(), Config())); break;
      }
      processors::SetStepHook(nullptr);
      const std::string at = base::Sprintf("step %s, action %d, %s", c.step, int(c.action), swap == kLink ? "link" : "other file");
      ASSERT_FALSE(swapped.empty()) << at << ": the step was never reached";
      if (swap == kLink) {
        EXPECT_TRUE(fs::is_symlink(swapped)) << at;
        EXPECT_EQ(mtime(outside), kOwn) << at;
        if (!dir) {
          EXPECT_EQ(content(outside), "outside") << at;
        }
      } else {
        EXPECT_EQ(content(dir ? swapped + "/inside" : swapped), "another file") << at;
        EXPECT_EQ(mtime(swapped), kOwn) << at;
        EXPECT_EQ(Xattr(swapped, ".cbvsig"), "<none>") << at;
        EXPECT_FALSE(MigratedBit(swapped)) << at;
      }
    }
  }
}

// A primary folder copied with its signature names the original's folder id; a repair of the
// copy never makes a second copy of the original's stubs on the secondary. The original's own
// missing folder is still restored.
TEST_F(Engine, ACopiedDirectorySignatureMakesNoSecondCopy) {
  Tree();
  const std::string sig = volfmt::EncodeDirCbvSig(Id(1));
  for (const char* d : {"a", "acopy"}) {
    fs::create_directories(Pri() + "/" + d);
    ASSERT_FALSE(volfmt::WriteXattr(Pri() + "/" + d, ".cbvsig", sig.data(), sig.size()));
  }
  EXPECT_EQ(Keep(processors::GenerateKivSecondaryDirectory(console(), Config(false), Pri() + "/acopy", false)), 0);
  EXPECT_EQ(Keep(processors::GenerateKivSecondaryDirectory(console(), Config(true), Pri() + "/acopy", false)), 1);
  EXPECT_EQ(Keep(processors::VerifyKivSecondaryDirectory(console(), Config(true), Pri() + "/acopy", false)), 1);
  EXPECT_FALSE(last_.report.HasValues());
  last_.report.Add(Id(1), Sec() + "/acopy/");  // a report entry that names the copy
  const std::string report = mount_->Root() + "/copy.log";
  ASSERT_FALSE(last_.report.Save(report));
  last_.report.Reset();
  EXPECT_EQ(Keep(processors::RestoreFiles(console(), Config(true), report, false)), 1);
  EXPECT_FALSE(fs::exists(Sec() + "/acopy"));
  EXPECT_EQ(last_.processed, 0u);
  EXPECT_NE(LogText().find(base::Sprintf("Directory %s/acopy is left out: folder %s of the journal is not at that path",
                                         Sec(), Id(1))),
            std::string::npos);

  ResetCounters();
  fs::remove_all(Sec() + "/a");
  EXPECT_EQ(Keep(processors::GenerateKivSecondaryDirectory(console(), Config(true), Pri() + "/a", false)), 0);
  EXPECT_EQ(last_.processed, 5u);
  EXPECT_TRUE(fs::exists(Sec() + "/a/b/b1.dat"));
}

// A recalled file has its primary and no stub: no repair makes a stub beside it, nor rewrites
// a broken stub that has its primary beside it, and verify counts neither.
TEST_F(Engine, NoStubIsMadeBesideItsPrimary) {
  auto tree = Tree();
  fs::create_directories(Pri() + "/a");
  fs::remove(Sec() + "/a/a1.dat");
  std::ofstream(Pri() + "/a/a1.dat") << "recalled";
  std::ofstream(Pri() + "/a/a2.dat") << "recalled too";
  ASSERT_FALSE(volfmt::WriteXattr(Sec() + "/a/a2.dat", ".cbvsig", "stale", 5));
  for (bool kivcheck : {false, true}) {
    ResetCounters();
    ASSERT_EQ(Keep(processors::VerifyKivSecondary(console(), Config(), false)), 0);
    EXPECT_EQ(last_.processed, 0u);
    ASSERT_EQ(Keep(processors::GenerateKivSecondary(console(), Config(), kivcheck)), 0);
    EXPECT_EQ(last_.processed, 0u);
    EXPECT_FALSE(fs::exists(Sec() + "/a/a1.dat"));
    EXPECT_EQ(Xattr(Sec() + "/a/a2.dat", ".cbvsig"), "stale");
  }
  EXPECT_NE(LogText().find("Primary file " + Pri() + "/a/a1.dat exists"), std::string::npos);
}

// Two tiers of two agents share the volume name: with an FDN every action finds the volume of
// its own agent's tier; without one the name alone cannot say which.
TEST_F(Engine, TwoTiersWithOneVolumeNameAreToldApartByTheAgent) {
  Tree();
  db_->Sql(
      "INSERT INTO policy_tiers VALUES (11, 'PRI', 'agent-0002');"
      "INSERT INTO core_metadata_journal (fileid, name, metadata, isfile, parentid, time, SOURCE) VALUES "
      "('e1000000-0000-0000-0000-000000000000', 'PRI', '{}', 0, 'root', 1, 11);");
  fs::remove(Sec() + "/a/a1.dat");
  fs::create_directories(Pri() + "/a");
  EXPECT_EQ(Keep(processors::GenerateKivSecondary(console(), Config(), false)), 0);
  EXPECT_EQ(last_.processed, 1u);
  ResetCounters();
  EXPECT_EQ(Keep(processors::VerifyPrimaryVol(console(), Config())), 0);
  EXPECT_EQ(Xattr(Pri() + "/a", ".cbvsig"), R"({"fileid":")" + Id(1) + R"("})");
  model::Config no_fdn = Config();
  no_fdn.FDN.clear();
  EXPECT_EQ(Keep(processors::GenerateKivSecondary(console(), no_fdn, false)), 1);
  EXPECT_EQ(Keep(processors::VerifyPrimaryVol(console(), no_fdn)), 1);
  db_->Sql("DELETE FROM policy_tiers WHERE id = 11; DELETE FROM core_metadata_journal WHERE SOURCE = 11;");
  ::removexattr(Pri().c_str(), ".cbvsig");  // the volume's root keeps its attributes from test to test
}

TEST_F(Engine, HostileJournalNamesAreRefused) {
  Tree();
  fs::create_directories(Sec() + "/a/b/x");
  // Rows that would lead a repair out of its folder, or onto the folder itself.
  struct Row {
    int id;
    int parent;
    const char* name;
    bool file;
  } rows[] = {{91, 1, "..", true}, {92, 1, "b/x", true}, {93, 1, "", true}, {94, 1, ".", true},
              {95, 0, "..", false}, {96, 2, "../../../SEC2", false}};
  std::vector<Entry> entries;
  for (const Row& r : rows) entries.push_back(r.file ? File(r.id, r.parent, r.name, 10) : Folder(r.id, r.parent, r.name));
  entries.push_back(File(97, 96, "escaped.dat", 10));
  Journal(entries);
  const auto sec2_before = fs::directory_iterator(mount_->VolumePath("SEC2")) == fs::directory_iterator();
  for (bool repair : {false, true}) {
    ResetCounters();
    const int status = repair ? Keep(processors::GenerateKivSecondary(console(), Config(), false))
                              : Keep(processors::VerifyKivSecondary(console(), Config(), false));
    EXPECT_EQ(status, 1) << repair;
    EXPECT_EQ(last_.failed, 6u) << repair;
  }
  EXPECT_TRUE(fs::is_directory(Sec() + "/a/b/x"));
  EXPECT_TRUE(fs::is_directory(Sec() + "/a"));
  EXPECT_FALSE(fs::exists(mount_->MountPoint() + "/escaped.dat"));
  EXPECT_FALSE(fs::exists(mount_->VolumePath("SEC2") + "/escaped.dat"));
  EXPECT_EQ(sec2_before, fs::directory_iterator(mount_->VolumePath("SEC2")) == fs::directory_iterator());
  EXPECT_NE(LogText().find(R"(Refused journal entry ".." ()" + Id(91)), std::string::npos);
}

TEST_F(Engine, HostileReportEntriesAreRefused) {
  auto tree = Tree();
  const std::string sec2 = mount_->VolumePath("SEC2");
  fs::create_directories(sec2 + "/a");
  Stub(sec2 + "/a/a1.dat", tree[3]);
  ASSERT_FALSE(volfmt::WriteXattr(sec2 + "/a/a1.dat", ".cbvsig", "keep", 4));
  ASSERT_FALSE(volfmt::WriteXattr(Sec() + "/a/a1.dat", ".cbvsig", "fix", 3));
  struct Case {
    std::string path;
  } cases[] = {{sec2 + "/a/"}, {Sec() + "/../SEC2/a/"}, {"/etc/"}, {Sec() + "/a/../../SEC2/a"}, {"a/"}, {""}};
  for (const Case& c : cases) {
    ResetCounters();
    last_.report.Add(Id(1), c.path);
    const std::string report = mount_->Root() + "/hostile.log";
    ASSERT_FALSE(last_.report.Save(report));
    last_.report.Reset();
    EXPECT_EQ(Keep(processors::RestoreFiles(console(), Config(), report, false)), 1) << c.path;
    EXPECT_EQ(last_.failed, 1u) << c.path;
    EXPECT_EQ(last_.processed, 0u) << c.path;
    EXPECT_EQ(Xattr(sec2 + "/a/a1.dat", ".cbvsig"), "keep") << c.path;
    EXPECT_EQ(Xattr(Sec() + "/a/a1.dat", ".cbvsig"), "fix") << c.path;
  }
  // One good entry beside a bad one: the good folder is repaired, the status is still 1.
  ResetCounters();
  last_.report.Add(Id(1), Sec() + "/a/");
  last_.report.Add(Id(3), sec2 + "/c/");
  const std::string report = mount_->Root() + "/mixed.log";
  ASSERT_FALSE(last_.report.Save(report));
  last_.report.Reset();
  EXPECT_EQ(Keep(processors::RestoreFiles(console(), Config(), report, false)), 1);
  EXPECT_EQ(last_.processed, 1u);
  EXPECT_EQ(Xattr(Sec() + "/a/a1.dat", ".cbvsig"), tree[3].cbvsig);
}

// The agent writes its residue report after a flip with the same store, but its map type has
// the id its process gave it (here 70: the agent has encoded other types first) and its
// paths carry no trailing "/".
TEST_F(Engine, RecoverFilesFromAnAgentResidueReport) {
  auto tree = Tree();
  fs::remove(Sec() + "/a/b/b1.dat");
  ASSERT_FALSE(volfmt::WriteXattr(Sec() + "/c/c1.dat", ".cbvsig", "old", 3));
  auto uint = [](std::size_t n) {  // gob's unsigned integer
    if (n < 128) return std::string(1, static_cast<char>(n));
    std::string be;
    for (; n; n >>= 8) be.insert(be.begin(), static_cast<char>(n & 0xff));
    return static_cast<char>(-static_cast<int>(be.size())) + be;
  };
  auto text = [&](const std::string& v) { return uint(v.size()) + v; };
  const std::string b = Sec() + "/a/b", c = Sec() + "/c";
  ASSERT_LT(b.size(), 128u);
  std::string value = std::string("\xff\x8c\x00\x02", 4) + text(Id(2)) + text(b) + text(Id(3)) + text(c);
  std::string report = std::string("\x0e\xff\x8b\x04\x01\x02\xff\x8c\x00\x01\x0c\x01\x0c\x00\x00", 15) +
                       uint(value.size()) + value;
  const std::string path = mount_->Root() + "/residue.log";
  std::ofstream(path, std::ios::binary) << report;
  ASSERT_EQ(Keep(processors::RestoreFiles(console(), Config(), path, false)), 0);
  EXPECT_EQ(last_.processed, 2u);
  EXPECT_EQ(Xattr(b + "/b1.dat", ".cbvsig"), tree[7].cbvsig);
  EXPECT_EQ(Xattr(c + "/c1.dat", ".cbvsig"), tree[8].cbvsig);
  EXPECT_EQ(Xattr(Sec() + "/a/a1.dat", ".cbvsig"), tree[3].cbvsig);  // not in the report, untouched
}

// A report names a folder whose directory is missing without looking below it: recover-files
// restores that folder whole, and walks parents before the folders below them whatever the
// order of their ids.
TEST_F(Engine, RecoverFilesRestoresEveryLevelOfAMissingFolder) {
  // c/d/e/e1.dat, whose deeper folder has the smaller id: the store lists it first.
  const std::vector<Entry> deep = {Folder(9, 3, "d"), Folder(8, 9, "e"), File(81, 8, "e1.dat", 3 << 20)};
  struct Case {
    const char* name;
    bool from_verify;  // the report of a verify run; else the two folders' entries
  } cases[] = {{"the report of a verify run", true}, {"a folder and one below it, the lower id first", false}};
  for (const Case& c : cases) {
    SetUp();
    auto tree = Tree();
    Journal(deep);
    fs::create_directories(Sec() + "/c/d/e");
    Stub(Sec() + "/c/d/e/e1.dat", deep[2]);
    fs::remove_all(Sec() + "/c/d");
    if (c.from_verify) {
      ASSERT_EQ(Keep(processors::VerifyKivSecondary(console(), Config(), false)), 0) << c.name;
      EXPECT_EQ(last_.report.Entries(), (std::map<std::string, std::string>{{Id(9), Sec() + "/c/d/"}})) << c.name;
    } else {
      last_.report.Add(Id(8), Sec() + "/c/d/e/");
      last_.report.Add(Id(9), Sec() + "/c/d/");
    }
    const std::string report = mount_->Root() + "/levels.log";
    ASSERT_FALSE(last_.report.Save(report));
    ResetCounters();
    EXPECT_EQ(Keep(processors::RestoreFiles(console(), Config(), report, false)), 0) << c.name;
    EXPECT_EQ(last_.failed, 0u) << c.name;
    EXPECT_EQ(last_.processed, 1u) << c.name;
    const std::string e1 = Sec() + "/c/d/e/e1.dat";
    EXPECT_EQ(Xattr(e1, ".cbvsig"), deep[2].cbvsig) << c.name;
    EXPECT_TRUE(MigratedBit(e1)) << c.name;
    ResetCounters();
    ASSERT_EQ(Keep(processors::VerifyKivSecondary(console(), Config(), false)), 0) << c.name;
    EXPECT_EQ(last_.processed, 0u) << c.name << ": verify is clean after the repair";
  }
}

TEST_F(Engine, RecoverPrimaryGivesEachFolderItsSignature) {
  Tree();
  for (const char* d : {"a", "a/b", "c"}) fs::create_directories(Pri() + "/" + d);
  const std::string sig_c = volfmt::EncodeDirCbvSig(Id(3));
  ASSERT_FALSE(volfmt::WriteXattr(Pri() + "/c", ".cbvsig", sig_c.data(), sig_c.size()));  // already signed
  ASSERT_FALSE(volfmt::WriteXattr(Pri() + "/a", ".cbvsig", "", 0));                       // empty: signed anew
  const struct timespec old[2] = {{1600000000, 0}, {1600000100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (Pri() + "/a/b").c_str(), old, 0), 0);

  ASSERT_EQ(Keep(processors::VerifyPrimaryVol(console(), Config())), 0);
  EXPECT_EQ(last_.processed, 3u);  // root, a, a/b
  EXPECT_EQ(Xattr(Pri(), ".cbvsig"), R"({"fileid":")" + std::string(kRoot) + R"("})");
  EXPECT_EQ(Xattr(Pri() + "/a", ".cbvsig"), R"({"fileid":")" + Id(1) + R"("})");
  EXPECT_EQ(Xattr(Pri() + "/a/b", ".cbvsig"), R"({"fileid":")" + Id(2) + R"("})");
  EXPECT_EQ(Xattr(Pri() + "/c", ".cbvsig"), sig_c);
  struct stat st{};
  ASSERT_EQ(::stat((Pri() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000100);
  EXPECT_EQ(db_->Sql(base::Sprintf("SELECT name FROM core_metadata_journal WHERE fileid = '%s';", kRoot)), "name\nPRI\n");

  ResetCounters();  // a second run finds every folder signed
  ASSERT_EQ(Keep(processors::VerifyPrimaryVol(console(), Config())), 0);
  EXPECT_EQ(last_.processed, 0u);
}

// A folder replaced by a symbolic link leads nowhere: nothing behind the link (here on
// another volume) is repaired, restored or signed, whether the walk reaches the link from the
// volume's root or starts below it.
TEST_F(Engine, AWalkNeverFollowsALinkOutOfItsVolume) {
  const std::string sec2 = mount_->VolumePath("SEC2");
  enum Start { kVolume, kReportEntry, kPrimary };
  for (Start start : {kVolume, kReportEntry, kPrimary}) {
    SetUp();
    auto tree = Tree();
    fs::create_directories(sec2 + "/a/b");
    fs::create_directories(Pri() + "/c");
    for (std::size_t i : {3u, 7u}) {  // a/a1.dat, a/b/b1.dat, their signatures stale
      const std::string there = sec2 + (i == 3 ? "/a/" : "/a/b/") + tree[i].name;
      Stub(there, tree[i]);
      ASSERT_FALSE(volfmt::WriteXattr(there, ".cbvsig", "keep", 4));
    }
    fs::remove_all(Sec() + "/a");
    fs::create_directory_symlink(sec2 + "/a", Sec() + "/a");
    if (start == kPrimary) fs::create_directory_symlink(sec2 + "/a", Pri() + "/a");
    ResetCounters();
    int status = 0;
    switch (start) {
      case kVolume: status = Keep(processors::GenerateKivSecondary(console(), Config(), false)); break;
      case kReportEntry: status = RestoreEntry(Id(2), Sec() + "/a/b/", false); break;
      case kPrimary: status = Keep(processors::VerifyPrimaryVol(console(), Config())); break;
    }
    EXPECT_EQ(status, 1) << start;
    EXPECT_EQ(Xattr(sec2 + "/a/a1.dat", ".cbvsig"), "keep") << start;
    EXPECT_EQ(Xattr(sec2 + "/a/b/b1.dat", ".cbvsig"), "keep") << start;
    EXPECT_FALSE(fs::exists(sec2 + "/a/a2.dat")) << start;
    EXPECT_EQ(Xattr(sec2 + "/a/b", ".cbvsig"), "<none>") << start;
    EXPECT_TRUE(fs::is_symlink(Sec() + "/a")) << start;
    EXPECT_NE(LogText().find(" is a symbolic link"), std::string::npos) << start;
    fs::remove_all(sec2 + "/a");
  }
}

TEST_F(Engine, VerifyCbvsigReportsFoldersOfUnsignedFiles) {
  Tree();
  ASSERT_EQ(::removexattr((Sec() + "/a/b/b1.dat").c_str(), ".cbvsig"), 0);
  ASSERT_EQ(::removexattr((Sec() + "/a/a2.dat").c_str(), ".cbvsig"), 0);
  ASSERT_EQ(::removexattr((Sec() + "/a/a3.dat").c_str(), ".cbvsig"), 0);
  { std::ofstream(Sec() + "/c/no-row.dat") << "x"; }          // no journal row, alone in c/
  { std::ofstream(Sec() + "/a/a9.dat") << "x"; }              // no row, in a folder already resolved
  { std::ofstream(Sec() + "/a/.DS_Store") << "x"; }           // skipped
  { std::ofstream(Sec() + "/c/system.posix_acl") << "x"; }    // skipped

  ASSERT_EQ(Keep(processors::FileWalkAttrib(console(), Config(), "")), 0);
  // a2, a3 and a9 (the folder's id comes from the cache once a2 resolved it) and b1; the
  // file of c/ without a row is logged and neither counted nor reported.
  EXPECT_EQ(last_.processed, 4u);
  EXPECT_EQ(last_.report.Entries(),
            (std::map<std::string, std::string>{{Id(1), Sec() + "/a"}, {Id(2), Sec() + "/a/b"}}));
  const std::string log = LogText();
  EXPECT_NE(log.find("Unable to find file for name no-row.dat with parentid " + Id(3)), std::string::npos);
  EXPECT_NE(log.find("Unable to fetch parentid for file " + Sec() + "/c/no-row.dat"), std::string::npos);
  EXPECT_EQ(log.find(".DS_Store"), std::string::npos);

  ResetCounters();  // -d below the volume, and a sibling volume that only shares the prefix
  ASSERT_EQ(Keep(processors::FileWalkAttrib(console(), Config(), Sec() + "/a/b")), 0);
  EXPECT_EQ(last_.processed, 1u);
  ResetCounters();
  EXPECT_EQ(Keep(processors::FileWalkAttrib(console(), Config(), mount_->VolumePath("SEC2"))), 1);
  EXPECT_EQ(last_.processed, 0u);
  EXPECT_TRUE(Printed().ends_with("\nSecondary Volume " + Sec() + "\nDirectory Path " + mount_->VolumePath("SEC2") +
                                  " is not part of the given Volume " + Sec() + " "))
      << Printed();
}

// The command line runs --verify-cbvsig: the walk's line naming the secondary reaches the
// output stream Main is handed, between the scanning lines and the Done text, and its report
// is announced on Main's error stream.
TEST_F(Engine, VerifyCbvsigPrintsThroughMainsStreams) {
  Tree();
  ASSERT_EQ(::removexattr((Sec() + "/a/a2.dat").c_str(), ".cbvsig"), 0);
  const std::string config = mount_->Root() + "/verify-cbvsig.json";
  std::ofstream(config) << util::MarshalKivUtilsConfig(Config());
  const std::string logs = mount_->Root() + "/var/opt/tolvar/log/kivagent";
  fs::create_directories(logs);
  kivutil::Processors p;
  p.FileWalkAttrib = processors::FileWalkAttrib;

  char *out = nullptr, *err = nullptr;
  std::size_t out_n = 0, err_n = 0;
  std::FILE* o = ::open_memstream(&out, &out_n);
  std::FILE* e = ::open_memstream(&err, &err_n);
  const int status = kivutil::Main({"--verify-cbvsig", "-c", config}, p, o, e);
  std::fclose(o);
  std::fclose(e);
  const std::string printed(out, out_n), errors(err, err_n);
  std::free(out);
  std::free(err);
  util::SetLogOutput(log_fd_);  // Main directed the log to the tool's own file

  EXPECT_EQ(status, 0) << errors;
  EXPECT_EQ(printed, "Scanning volume 'PRI'\nLog file location '" + logs + "/kivutil.log'\nSecondary Volume " + Sec() +
                         "\n\n\nDone.\n'1' files without cbvsig in CBV.\n");
  EXPECT_TRUE(errors.starts_with("\n\nRun following command to recover:\n./kivutil --recover-files -c " + config +
                                 " -f " + mount_->Root() + "/var/opt/tolvar/log/kiv/verify-PRI-report-"))
      << errors;
  fs::remove_all(mount_->Root() + "/var");
}

}  // namespace
