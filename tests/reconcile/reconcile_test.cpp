// The reconciliation of a flip on wuqfs: shadow volume VOL1_PXT, secondary VOL1_KIV, primary
// VOL1, lmqsim answering the journal. A test thread stands in for the pxt-file workers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/stop_signal.h"
#include "clients/jex/agents/flip/metadata.h"
#include "clients/jex/agents/flip/movefile.h"
#include "clients/jex/agents/flip/sync.h"
#include "clients/jex/agents/flip/walks.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/volfmt/report.h"
#include "shared/qlog/qlog.h"
#include "tests/recall/recall_env.h"

namespace {

namespace fs = std::filesystem;
using recalltest::Slurp;

constexpr const char* kShadow = "VOL1_PXT";
constexpr const char* kForeignId = "11111111-2222-4333-8444-555555555555";

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void SetTimes(const std::string& path, std::int64_t atime, std::int64_t mtime) {
  const struct timespec ts[2] = {{atime, 123456789}, {mtime, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

struct timespec MTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

void SetXattr(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
}

std::string GetXattr(const std::string& path, const char* name) {
  char buf[4096];
  const ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
}

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What a test does at one step of a flip: on the n-th time the step comes (0: every time).
struct StepAction {
  agents::FlipStep step;
  int nth = 1;
  void (*act)(const std::string& path) = nullptr;
};
StepAction g_action;
int g_seen = 0;
std::string g_source;    // the shadow file a test's action writes to
std::string g_appended;  // what it appended

void OnStep(agents::FlipStep step, const std::string& path) {
  if (step != g_action.step) return;
  ++g_seen;
  if (g_action.nth == 0 || g_seen == g_action.nth) g_action.act(path);
}

class ScopedStepAction {
 public:
  explicit ScopedStepAction(StepAction a) {
    g_action = a;
    g_seen = 0;
    agents::SetFlipStepHook(&OnStep);
  }
  ~ScopedStepAction() { agents::SetFlipStepHook(nullptr); }
};

// A writer of the shadow file: appends a record and syncs it.
void Append(const std::string&) {
  const int fd = ::open(g_source.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << g_source;
  const std::string record = "appended record " + std::to_string(g_seen) + "\n";
  ASSERT_EQ(::write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  g_appended += record;
}

// Takes PxtFileQ's items the way the pxt-file workers do: removes the stub, counts down.
class StubRemover {
 public:
  StubRemover() {
    thread_ = std::thread([this] {
      agents::PXTFileRequest item;
      while (agents::PxtFileQ().Recv(item, stop_) == base::RecvStatus::kValue) {
        {
          std::lock_guard lock(mu_);
          seen_.push_back(item.File);
          dir_present_.push_back(fs::exists(fs::path(item.File).parent_path()));
        }
        ::unlink(item.File.c_str());
        item.Wg->Done();
      }
    });
  }
  ~StubRemover() {
    stop_.Close();
    thread_.join();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<bool> DirPresent() {
    std::lock_guard lock(mu_);
    return dir_present_;
  }

 private:
  base::StopSignal stop_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<bool> dir_present_;
  std::thread thread_;
};

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = recalltest::Env::Start();
    ASSERT_FALSE(env_->Fs().AddVolume(kShadow));
    std::ofstream(env_->PrimaryRoot() + "/._VELMARK/.vol.pxt") << "VOL1 VOL1_KIV\n";
    log_path_ = env_->Fs().Root() + "/flip.log";
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    qlog::QlogInit({log_fd_, "debug", ""});
    fs::create_directories(env_->Fs().Root() + "/var/opt/tolvar/log/kivagent");

    // The journal files what a migration of the shadow volume uploaded under its root.
    root_ = PutFolder(kShadow, "root");
    folder_a_ = PutFolder("a", root_);
    folder_b_ = PutFolder("b", root_);
    folder_f_ = PutFolder("f", root_);
  }
  void TearDown() override {
    qlog::QlogInit({-1, "error", ""});
    ::close(log_fd_);
    env_.reset();
  }

  std::string Sh(const std::string& rel) const { return env_->Fs().VolumePath(kShadow) + "/" + rel; }
  std::string C(const std::string& rel) const { return env_->S(rel); }
  std::string P(const std::string& rel) const { return env_->P(rel); }
  std::string Log() const { return Slurp(log_path_); }

  std::string PutFolder(const std::string& name, const std::string& parent) {
    auto [status, body] = recalltest::PlainPost(
        env_->Sim(), "/api/v1/objects/put_metadata",
        nlohmann::json{{"runid", 1}, {"tierid", 1},
                       {"entry", {{"fileid", ""}, {"parentid", parent}, {"name", name}, {"isfile", false}}}}
            .dump());
    if (status != 200) throw std::runtime_error("put_metadata: " + body);
    return nlohmann::json::parse(body)["fileid"];
  }
  void PutFile(const std::string& id, const std::string& name, const std::string& parent) {
    auto [status, body] = recalltest::PlainPost(
        env_->Sim(), "/api/v1/objects/put_metadata",
        nlohmann::json{{"runid", 1}, {"tierid", 1},
                       {"entry", {{"fileid", id}, {"parentid", parent}, {"name", name}, {"isfile", true}}}}
            .dump());
    if (status != 200) throw std::runtime_error("put_metadata: " + body);
  }
  // Files the stub's file in the journal as a migration of the shadow volume does: under the
  // folders of `rel` below the shadow volume's root.
  recalltest::Stub FromShadow(recalltest::Stub stub, const std::string& rel) {
    std::string parent = root_;
    std::size_t at = 0;
    for (std::size_t slash; (slash = rel.find('/', at)) != std::string::npos; at = slash + 1)
      parent = PutFolder(rel.substr(at, slash - at), parent);
    PutFile(stub.file_id, rel.substr(at), parent);
    return stub;
  }
  void SignDir(const std::string& dir, const std::string& folder) {
    fs::create_directories(dir);
    SetXattr(dir, agents::CbvSigXattr, agents::EncodeDirCbvSig(folder));
  }

  // A file migrated as a/old.bin (stub on the secondary, journal entry), then renamed on the
  // shadow volume to b/y.bin.
  recalltest::Stub MigratedThenRenamed(const std::string& content) {
    auto stub = env_->MakeStub("a/old.bin", content, {});
    PutFile(stub.file_id, "old.bin", folder_a_);
    SignDir(Sh("a"), folder_a_);
    SignDir(Sh("b"), folder_b_);
    Write(Sh("b/y.bin"), content);
    SetXattr(Sh("b/y.bin"), agents::CbvSigXattr,
             recalltest::EncodeRecord(stub.file_id, 1024, content.size(), stub.chunk_ids));
    SetTimes(Sh("b/y.bin"), 1'500'000'000, 1'500'000'500);
    return stub;
  }

  std::unique_ptr<recalltest::Env> env_;
  std::string log_path_;
  int log_fd_ = -1;
  std::string root_, folder_a_, folder_b_, folder_f_;
};

TEST_F(Reconcile, ShadowTreeEndsOnSecondaryAndPrimary) {
  const std::string content = recalltest::RandomBytes(3000, 1);
  auto renamed = MigratedThenRenamed(content);

  // Never migrated: moved to the primary with its times, attributes and attribute word (its
  // read-only bit makes the first removal from the shadow volume fail).
  Write(Sh("a/new.txt"), "never migrated");
  SetXattr(Sh("a/new.txt"), "user.tag", "kept");
  ASSERT_FALSE(agents::setStatXattr(Sh("a/new.txt").c_str(), 0x3));
  SetTimes(Sh("a/new.txt"), 1'400'000'000, 1'400'000'100);
  // Its place on the primary is taken by a live file: skipped, both left as they are.
  Write(Sh("a/taken.txt"), "shadow copy");
  Write(P("a/taken.txt"), "live primary data");
  // Signed, but the journal does not know it (404): moved to the primary.
  Write(Sh("b/z.bin"), "unknown to the journal");
  SetXattr(Sh("b/z.bin"), agents::CbvSigXattr, recalltest::EncodeRecord(kForeignId, 1024, 22, {kForeignId}));
  // A stub whose shadow file is gone, in a directory the shadow volume no longer has.
  auto gone = FromShadow(env_->MakeStub("c/gone.bin", "gone", {}), "c/gone.bin");
  // Special paths: never moved, renamed or deleted.
  Write(Sh("d/system.posix_acl_default"), "acl");
  auto special = env_->MakeStub("e/system.posix_x", "special", {});
  // On both sides, but the secondary copy carries no signature: residue.
  SignDir(Sh("f"), folder_f_);
  Write(Sh("f/both.txt"), "both");
  SetTimes(Sh("f/both.txt"), 1'300'000'000, 1'300'000'300);
  Write(C("f/both.txt"), "");
  // Empty directories missing on the shadow volume, removed deepest first.
  fs::create_directories(C("g/h"));

  StubRemover remover;
  agents::LeftOnShadow left;
  ASSERT_FALSE(agents::SyncWithoutEFL("VOL1", env_->Fs().VolumePath(kShadow), &left));
  const std::string log = Log();

  // Never migrated.
  EXPECT_FALSE(fs::exists(Sh("a/new.txt")));
  EXPECT_EQ(Slurp(P("a/new.txt")), "never migrated");
  EXPECT_EQ(GetXattr(P("a/new.txt"), "user.tag"), "kept");
  EXPECT_EQ(agents::GetExtendedAttributeValue(P("a/new.txt").c_str()) & 0x3, 0x3);
  EXPECT_EQ(MTime(P("a/new.txt")).tv_sec, 1'400'000'100);
  EXPECT_EQ(MTime(P("a/new.txt")).tv_nsec, 987654321);
  // The collision.
  EXPECT_EQ(Slurp(P("a/taken.txt")), "live primary data");
  EXPECT_EQ(Slurp(Sh("a/taken.txt")), "shadow copy");
  EXPECT_EQ(left, (agents::LeftOnShadow{{Sh("a/taken.txt"), agents::LeftBehind::kTaken}}));

  // Renamed on the shadow volume: the stub follows, and the journal with it.
  EXPECT_FALSE(fs::exists(C("a/old.bin")));
  ASSERT_TRUE(fs::exists(C("b/y.bin")));
  EXPECT_EQ(agents::GetFileID(C("b/y.bin")).value_or(""), renamed.file_id);
  EXPECT_TRUE(fs::exists(Sh("b/y.bin")));
  EXPECT_EQ(MTime(C("b/y.bin")).tv_sec, 1'500'000'500);
  EXPECT_TRUE(agents::GetExtendedAttributeValue(C("b/y.bin").c_str()) & agents::KbpstatAttributeBits::Migrated);
  auto journal = env_->Sim().Requests("/api/v1/metadata/updatemetadatapxt");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["body"].get<std::string>(),
            R"({"type":"y.bin","parentid":")" + folder_b_ + R"(","isfile":true,"fileid":")" + renamed.file_id + R"("})");
  auto lookups = env_->Sim().Requests("/api/v1/metadata/getfilepath");
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(nlohmann::json::parse(lookups[0]["body"].get<std::string>())["onlyVol"], false);
  // 404 from the journal: moved to the primary instead.
  EXPECT_EQ(Slurp(P("b/z.bin")), "unknown to the journal");
  EXPECT_FALSE(fs::exists(Sh("b/z.bin")));

  // The stub without shadow file was handed over, and its folder removed only afterwards.
  EXPECT_EQ(remover.Seen(), std::vector<std::string>{gone.path});
  EXPECT_EQ(remover.DirPresent(), std::vector<bool>{true});
  EXPECT_FALSE(fs::exists(C("c")));

  // Special paths and volume metadata untouched.
  EXPECT_TRUE(fs::exists(Sh("d/system.posix_acl_default")));
  EXPECT_FALSE(fs::exists(P("d/system.posix_acl_default")));
  EXPECT_TRUE(fs::exists(special.path));
  EXPECT_TRUE(fs::exists(C("._VELMARK")));
  EXPECT_TRUE(fs::exists(Sh("._VELMARK")));
  EXPECT_NE(log.find("Error while deleting directory " + C("e") + " in  CBV"), std::string::npos)
      << "a directory that still holds entries stays";

  // Deepest first.
  EXPECT_FALSE(fs::exists(C("g")));
  const auto inner = log.find(" Deleting dir  " + C("g/h") + " as it was not present inside shadow");
  const auto outer = log.find(" Deleting dir  " + C("g") + " as it was not present inside shadow", inner + 1);
  EXPECT_NE(inner, std::string::npos);
  EXPECT_NE(outer, std::string::npos);

  // Residue: migrated bit, the shadow's times, and the report.
  EXPECT_TRUE(agents::GetExtendedAttributeValue(C("f/both.txt").c_str()) & agents::KbpstatAttributeBits::Migrated);
  EXPECT_EQ(MTime(C("f/both.txt")).tv_sec, 1'300'000'300);
  const std::string dir = env_->Fs().Root() + "/var/opt/tolvar/log/kivagent";
  std::vector<std::string> reports;
  for (const auto& e : fs::directory_iterator(dir)) reports.push_back(e.path().string());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(fs::path(reports[0]).filename().string().starts_with("verify-VOL1-report-")) << reports[0];
  volfmt::ReportStore report;
  ASSERT_FALSE(report.Load(reports[0]));
  EXPECT_EQ(report.Entries(), (std::map<std::string, std::string>{{folder_f_, C("f")}}));
  EXPECT_NE(log.find("Run following command to recover: kivutil --recover-files -c ConfigFile> -f " + reports[0] +
                     " -kivcheck"),
            std::string::npos);
  EXPECT_NE(log.find("Sync Completed without epoch."), std::string::npos);

  // The rename replay sends the same journal rename, the entry's id read from the stub.
  auto wg = std::make_shared<base::WaitGroup>();
  wg->Add(1);
  agents::RenameFileEFL item{.NewFilePath = "/b/y.bin", .OldFilePath = "/a/old.bin",
                             .CBVMountPath = env_->SecondaryRoot(), .ShadownMountPath = Sh(""), .Wg = wg};
  agents::RenameFileEFLFunc(item);
  EXPECT_EQ(wg->Count(), 0);
  journal = env_->Sim().Requests("/api/v1/metadata/updatemetadatapxt");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["body"], journal[0]["body"]);
}

TEST_F(Reconcile, JournalFailuresOfARenamedFile) {
  struct Case {
    const char* name;
    const char* path;  // the request scripted
    int status;
    bool flipFails;
  };
  const Case cases[] = {
      {"lookup unavailable", "/api/v1/metadata/getfilepath", 503, true},
      {"rename refused", "/api/v1/metadata/updatemetadatapxt", 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string content = recalltest::RandomBytes(2000, 2);
    MigratedThenRenamed(content);
    env_->Sim().Script(c.path, {{{"status", c.status}, {"count", 1000}}});
    StubRemover remover;
    auto err = agents::SyncWithoutEFL("VOL1", env_->Fs().VolumePath(kShadow));
    if (c.flipFails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), agents::kMetadataServiceUnavailable);
      EXPECT_TRUE(fs::exists(Sh("b/y.bin")));
      EXPECT_TRUE(fs::exists(C("a/old.bin")));
      EXPECT_FALSE(fs::exists(P("b/y.bin")));
    } else {
      ASSERT_FALSE(err) << err.Text();
      // The rename the journal refused is undone; the file's data goes to the primary and
      // the stub left at its old place is handed over for removal.
      EXPECT_FALSE(fs::exists(C("b/y.bin")));
      EXPECT_EQ(Slurp(P("b/y.bin")), content);
      EXPECT_FALSE(fs::exists(Sh("b/y.bin")));
      EXPECT_EQ(remover.Seen(), std::vector<std::string>{C("a/old.bin")});
      EXPECT_NE(Log().find("Failed to update metadata journal with status code 500 "), std::string::npos);
    }
  }
}

// A stub put at a renamed entry's new place on the secondary after the walk found it free
// (a newer migration's) is not replaced by the stub moved from the old place: the journal
// keeps its entry, the file goes to the primary instead.
TEST_F(Reconcile, ARenamedStubNeverReplacesWhatTookItsNewPlace) {
  const std::string content = recalltest::RandomBytes(2000, 6);
  MigratedThenRenamed(content);
  static std::string s_newer;
  s_newer = recalltest::EncodeRecord(kForeignId, 1024, 8, {kForeignId});
  StubRemover remover;
  {
    ScopedStepAction arrive({agents::FlipStep::kStubRenaming, 1, [](const std::string& c) {
                               Write(c, "");
                               SetXattr(c, agents::CbvSigXattr, s_newer);
                             }});
    ASSERT_FALSE(agents::SyncWithoutEFL("VOL1", Sh("")));
  }
  EXPECT_TRUE(env_->Sim().Requests("/api/v1/metadata/updatemetadatapxt").empty());
  EXPECT_EQ(Slurp(P("b/y.bin")), content);
  // The old stub, its shadow file gone, is handed over whole; the newer one, which the
  // journal does not file under the shadow volume, stays as it came: not overwritten.
  EXPECT_EQ(remover.Seen(), (std::vector<std::string>{C("a/old.bin")}));
  EXPECT_EQ(GetXattr(C("b/y.bin"), agents::CbvSigXattr), s_newer);
  EXPECT_NE(Log().find("Error while renaming file from " + C("a/old.bin") + " to " + C("b/y.bin")), std::string::npos);
}

TEST_F(Reconcile, JournalAnswersOfALookup) {
  Write(Sh("q/x.bin"), "x");
  SetXattr(Sh("q/x.bin"), agents::CbvSigXattr, recalltest::EncodeRecord(kForeignId, 1024, 1, {kForeignId}));
  env_->Sim().Script("/api/v1/metadata/getfilepath",
                     {{{"status", 404}}, {{"status", 503}}, {{"status", 200}, {"body", R"({"filepath":["a","b c"]})"}},
                      {{"status", 200}, {"body", "<html>"}}});
  struct Case {
    const char* name;
    std::string path, error;  // error: its text, empty for none
  };
  const Case cases[] = {
      {"404", "", "Error while retrieving from metadata"},
      {"503", "", agents::kMetadataServiceUnavailable},
      {"200", "a/b c", ""},
      {"not JSON", "", "invalid character '<' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    auto id = agents::GetEntryId(Sh("q/x.bin"));
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(*id, kForeignId) << c.name;
    auto path = agents::GetRecordedPath(Sh("q/x.bin"), *id);
    EXPECT_EQ(path.value_or(""), c.path) << c.name;
    EXPECT_EQ(path ? "" : path.error().Text(), c.error) << c.name;
  }
  EXPECT_EQ(env_->Sim().Requests("/api/v1/metadata/getfilepath")[0]["body"].get<std::string>(),
            std::string(R"({"fileid":")") + kForeignId + R"(","onlyVol":false})");

  // A parent without signature fails; one with an empty folder id has nothing to record the
  // entry under: nothing is sent.
  EXPECT_TRUE(agents::RenameFileInMetadata("/q/x.bin", env_->SecondaryRoot(), Sh(""), kForeignId));
  SignDir(Sh("q"), "");
  EXPECT_FALSE(agents::RenameFileInMetadata("/q/x.bin", env_->SecondaryRoot(), Sh(""), kForeignId));
  EXPECT_TRUE(env_->Sim().Requests("/api/v1/metadata/updatemetadatapxt").empty());
}

TEST_F(Reconcile, MoveNeverOverwritesALiveFile) {
  Write(Sh("m/src.txt"), "shadow bytes");
  Write(P("m/live.txt"), "live bytes");
  ASSERT_EQ(::link(P("m/live.txt").c_str(), P("m/hard.txt").c_str()), 0);

  struct Case {
    const char* name;
    std::string from, to;
  };
  const Case cases[] = {
      {"destination taken", Sh("m/src.txt"), P("m/live.txt")},
      {"the same path", P("m/live.txt"), P("m/live.txt")},
      {"the same file under another name", P("m/hard.txt"), P("m/live.txt")},
  };
  agents::PrimaryCopies copies(P(""));
  for (const Case& c : cases) {
    auto err = agents::MoveFile(c.from, c.to, copies);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(agents::IsMoveCollision(err)) << c.name << ": " << err.Text();
    EXPECT_EQ(Slurp(P("m/live.txt")), "live bytes") << c.name;
    EXPECT_EQ(Slurp(c.from), c.from == Sh("m/src.txt") ? "shadow bytes" : "live bytes") << c.name;
  }

  // A failing copy leaves no partial destination and keeps the source.
  SetXattr(Sh("m/src.txt"), "user.other", "x");
  env_->Control("fail setxattr /VOL1/n/.kivflip.src.txt EIO");
  auto err = agents::MoveFile(Sh("m/src.txt"), P("n/src.txt"), copies);
  env_->Control("clear");
  ASSERT_TRUE(err);
  EXPECT_FALSE(agents::IsMoveCollision(err));
  EXPECT_FALSE(fs::exists(P("n/src.txt")));
  EXPECT_EQ(Slurp(Sh("m/src.txt")), "shadow bytes");
  EXPECT_TRUE(fs::is_directory(P("n"))) << "missing parents are made";
}

// A kill at each step of a move leaves the file whole on one side or the other, never a part
// of it under its name on the primary; the next reconciliation removes what the kill left
// and finishes the move.
TEST_F(Reconcile, AKillAtEachStepOfAMoveLosesNothing) {
  struct Case {
    const char* name;
    agents::FlipStep step;
    int nth;
    std::string file = "big.bin";
    std::string rule = "";  // when set, the volume kills the move at this operation instead
  };
  const std::string longName = std::string(250, 'n') + ".bin";  // its temporary name is hashed
  const Case cases[] = {
      {"copy created, not yet marked", {}, 0, "big.bin", "kill setxattr * name=.kivflip count=1"},
      {"copy created, not yet marked, long name", {}, 0, longName, "kill setxattr * name=.kivflip count=1"},
      {"copy marked, not yet given its temporary name", {}, 0, "big.bin", "kill rename /VOL1/._VELMARK/* count=1"},
      {"in the middle of the copy", agents::FlipStep::kMoveCopying, 2},
      {"copy whole, not yet in place", agents::FlipStep::kMoveCopied, 1},
      {"copy in place, its attribute word not yet written", agents::FlipStep::kMovePlaced, 1},
      {"source renamed aside, not yet checked", agents::FlipStep::kMoveAside, 1},
      {"source renamed aside, long name", agents::FlipStep::kMoveAside, 1, longName},
      {"source checked, not yet removed", agents::FlipStep::kMoveChecked, 1},
      {"source removed", agents::FlipStep::kMoveSourceRemoved, 1},
  };
  const std::string content = recalltest::RandomBytes((4 << 20) + 12345, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Write(Sh("k/" + c.file), content);
    SetXattr(Sh("k/" + c.file), "user.tag", "kept");
    ASSERT_FALSE(agents::setStatXattr(Sh("k/" + c.file).c_str(), 0x3));
    SetTimes(Sh("k/" + c.file), 1'400'000'000, 1'400'000'100);

    if (!c.rule.empty()) env_->Control(c.rule);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_action = {c.step, c.nth, [](const std::string&) { ::raise(SIGKILL); }};
      g_seen = 0;  // whatever an earlier test counted
      if (c.rule.empty()) agents::SetFlipStepHook(&OnStep);
      (void)agents::WalkDirShadow(Sh(""), Sh(""), C(""), P(""));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    env_->Control("clear");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the move ended before its step";

    const bool onPrimary = fs::exists(P("k/" + c.file)), onShadow = fs::exists(Sh("k/" + c.file));
    EXPECT_TRUE(onPrimary || onShadow);
    if (onPrimary) {
      EXPECT_TRUE(Slurp(P("k/" + c.file)) == content) << "a part of the file under its name";
    }
    if (onShadow) {
      EXPECT_TRUE(Slurp(Sh("k/" + c.file)) == content);
    }

    StubRemover remover;
    agents::LeftOnShadow left;
    ASSERT_FALSE(agents::SyncWithoutEFL("VOL1", Sh(""), &left));
    EXPECT_TRUE(left.empty()) << left.front().path;
    EXPECT_TRUE(Slurp(P("k/" + c.file)) == content);
    EXPECT_FALSE(fs::exists(Sh("k/" + c.file)));
    EXPECT_EQ(Names(P("k")), std::vector<std::string>{c.file}) << "no leftover beside it";
    for (const std::string& n : Names(P("._VELMARK"))) EXPECT_FALSE(n.starts_with(".kivflip")) << "a leftover of the flip: " << n;
    EXPECT_TRUE(!fs::exists(Sh("k")) || Names(Sh("k")).empty()) << "nothing left on the shadow";
    EXPECT_EQ(GetXattr(P("k/" + c.file), "user.tag"), "kept");
    EXPECT_EQ(agents::GetExtendedAttributeValue(P("k/" + c.file).c_str()) & 0x3, 0x3);
    EXPECT_EQ(MTime(P("k/" + c.file)).tv_sec, 1'400'000'100);
    EXPECT_EQ(MTime(P("k/" + c.file)).tv_nsec, 987654321);
  }
}

// A shadow file changed after the walk read its times is moved with its own modification time
// (the walk's access time, from before the copy read it): the copy is the file as it was when
// copied, so a kill before the source is removed leaves a copy that the next move knows as whole.
TEST_F(Reconcile, AShadowFileChangedSinceTheWalkKeepsItsOwnModificationTime) {
  const std::string content = recalltest::RandomBytes(70000, 11);
  Write(Sh("k/late.bin"), content.substr(0, 50000));
  SetTimes(Sh("k/late.bin"), 1'400'000'000, 1'400'000'100);
  struct stat walked {};
  ASSERT_EQ(::lstat(Sh("k/late.bin").c_str(), &walked), 0);
  const shared::TimeStampPair walkTimes = agents::StatTimes(walked);
  Write(Sh("k/late.bin"), content);  // written again after the walk
  SetTimes(Sh("k/late.bin"), 1'400'000'000, 1'400'000'200);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // killed once the copy is in place, its source not yet removed
    g_action = {agents::FlipStep::kMoveAside, 1, [](const std::string&) { ::raise(SIGKILL); }};
    g_seen = 0;
    agents::SetFlipStepHook(&OnStep);
    agents::PrimaryCopies copies(P(""));
    (void)agents::MoveFile(Sh("k/late.bin"), P("k/late.bin"), copies, &walkTimes);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the move ended before its step";
  EXPECT_EQ(MTime(P("k/late.bin")).tv_sec, 1'400'000'200) << "the copy in place has the source's time";

  // The next flip knows the copy in place for the whole copy of the source it set aside.
  StubRemover remover;
  agents::LeftOnShadow left;
  ASSERT_FALSE(agents::SyncWithoutEFL("VOL1", Sh(""), &left));
  EXPECT_TRUE(left.empty()) << left.front().path;
  EXPECT_TRUE(!fs::exists(Sh("k")) || Names(Sh("k")).empty()) << "nothing left on the shadow";
  EXPECT_TRUE(Slurp(P("k/late.bin")) == content);
  EXPECT_EQ(MTime(P("k/late.bin")).tv_sec, 1'400'000'200);
}

// A shadow file written to while it is moved is never removed with bytes its copy lacks: it
// is copied again, or left on the shadow volume (its copy removed) for the next flip.
TEST_F(Reconcile, AShadowFileWrittenDuringItsMoveKeepsEveryByte) {
  struct Case {
    const char* name;
    agents::FlipStep step;
    int nth;
    bool moved;  // by this reconciliation, else left for the next
  };
  const Case cases[] = {
      {"written once while copied", agents::FlipStep::kMoveCopied, 1, true},
      {"written during every copy", agents::FlipStep::kMoveCopied, 0, false},
      {"written once its copy is in place", agents::FlipStep::kMovePlaced, 1, false},
  };
  const std::string content = recalltest::RandomBytes((2 << 20) + 7, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    g_source = Sh("w/log.txt");
    g_appended.clear();
    Write(g_source, content);
    ASSERT_FALSE(agents::setStatXattr(g_source.c_str(), 0x2));
    agents::LeftOnShadow left;
    {
      StubRemover remover;
      ScopedStepAction writer({c.step, c.nth, &Append});
      const auto err = agents::SyncWithoutEFL("VOL1", Sh(""), &left);
      ASSERT_FALSE(err) << err.Text();
    }
    const std::string written = content + g_appended;
    ASSERT_FALSE(g_appended.empty());
    EXPECT_TRUE(Slurp(fs::exists(g_source) ? g_source : P("w/log.txt")) == written) << "every acknowledged byte";
    if (c.moved) {
      EXPECT_TRUE(left.empty());
      EXPECT_FALSE(fs::exists(g_source));
      EXPECT_EQ(Names(P("w")), std::vector<std::string>{"log.txt"});
      continue;
    }
    EXPECT_EQ(left, (agents::LeftOnShadow{{g_source, agents::LeftBehind::kChanging}}));
    EXPECT_FALSE(fs::exists(P("w/log.txt"))) << "the copy that lacks the newest bytes is removed";
    EXPECT_EQ(Names(Sh("w")), std::vector<std::string>{"log.txt"});
    EXPECT_EQ(agents::GetExtendedAttributeValue(g_source.c_str()) & 0x2, 0x2) << "the source keeps its attribute word";

    // The next reconciliation, without a writer, moves it whole.
    StubRemover remover;
    left.clear();
    ASSERT_FALSE(agents::SyncWithoutEFL("VOL1", Sh(""), &left));
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(Slurp(P("w/log.txt")) == written);
    EXPECT_FALSE(fs::exists(g_source));
    EXPECT_EQ(agents::GetExtendedAttributeValue(P("w/log.txt").c_str()) & 0x2, 0x2);
  }
}

// A writer holding the shadow file open, or opening it by its name while it goes.
agents::FlipStep g_opensAt;
int g_fd = -1;
int g_openErrno = 0;
void HoldThenWrite(agents::FlipStep step, const std::string&) {
  if (step == g_opensAt && g_fd < 0 && g_openErrno == 0) {
    g_fd = ::open(g_source.c_str(), O_WRONLY | O_APPEND);
    if (g_fd < 0) g_openErrno = errno;
  }
  if (step == agents::FlipStep::kMoveChecked && g_fd >= 0) {
    const std::string record = "written through a descriptor held open\n";
    ASSERT_EQ(::write(g_fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    ASSERT_EQ(::fsync(g_fd), 0);
    g_appended += record;
  }
}

// A shadow file is never removed under a writer: one held open elsewhere stays on the shadow
// volume (its copy removed) until a flip finds it closed, and once its name is gone nobody
// opens it by that name to write bytes that would go with it.
TEST_F(Reconcile, AShadowFileOpenElsewhereIsNotRemovedUnderItsWriter) {
  struct Case {
    const char* name;
    agents::FlipStep opensAt;
    bool moved;  // by the first reconciliation
  };
  const Case cases[] = {
      {"opened once its copy is in place, written after the last check", agents::FlipStep::kMovePlaced, false},
      {"opened by its name once the name went", agents::FlipStep::kMoveAside, true},
  };
  const std::string content = recalltest::RandomBytes((1 << 20) + 3, 13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    g_source = Sh("o/log.txt");
    g_appended.clear();
    g_fd = -1;
    g_openErrno = 0;
    g_opensAt = c.opensAt;
    Write(g_source, content);
    agents::LeftOnShadow left;
    {
      StubRemover remover;
      agents::SetFlipStepHook(&HoldThenWrite);
      const auto err = agents::SyncWithoutEFL("VOL1", Sh(""), &left);
      agents::SetFlipStepHook(nullptr);
      ASSERT_FALSE(err) << err.Text();
    }
    if (g_fd >= 0) ::close(g_fd);
    const std::string written = content + g_appended;
    EXPECT_TRUE(Slurp(fs::exists(g_source) ? g_source : P("o/log.txt")) == written) << "every acknowledged byte";
    if (c.moved) {
      EXPECT_EQ(g_openErrno, ENOENT);
      EXPECT_TRUE(left.empty());
      EXPECT_FALSE(fs::exists(g_source));
      continue;
    }
    EXPECT_EQ(left, (agents::LeftOnShadow{{g_source, agents::LeftBehind::kChanging}}));
    EXPECT_FALSE(fs::exists(P("o/log.txt"))) << "the copy is removed";
    EXPECT_EQ(Names(Sh("o")), std::vector<std::string>{"log.txt"});

    // Closed, it moves whole with the next reconciliation.
    StubRemover remover;
    left.clear();
    ASSERT_FALSE(agents::SyncWithoutEFL("VOL1", Sh(""), &left));
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(Slurp(P("o/log.txt")) == written);
    EXPECT_FALSE(fs::exists(g_source));
  }
}

// Nothing on the shadow volume is followed: a link is made again as the same link, what it
// names is never read, written or moved, and a pipe is left where it is.
TEST_F(Reconcile, LinksOnTheShadowAreNotFollowed) {
  const std::string outside = env_->Fs().Root() + "/outside";
  Write(outside + "/secret.txt", "outside bytes");
  Write(outside + "/dir/inner.txt", "inner bytes");
  fs::create_directories(Sh("l"));
  fs::create_directories(C("l"));
  struct Link {
    const char* name;
    std::string target;
  };
  const Link links[] = {
      {"file-link", outside + "/secret.txt"},
      {"dir-link", outside + "/dir"},
      {"dangling", "no/such/file"},
  };
  for (const Link& l : links) {
    ASSERT_EQ(::symlink(l.target.c_str(), Sh(std::string("l/") + l.name).c_str()), 0) << l.name;
    const struct timespec ts[2] = {{1'300'000'000, 0}, {1'300'000'050, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Sh(std::string("l/") + l.name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  ASSERT_EQ(::mkfifo(Sh("l/pipe").c_str(), 0644), 0);
  // A link on the secondary where the shadow volume has a file: not a stub, never marked.
  Write(Sh("l/plain.txt"), "plain");
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), C("l/plain.txt").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat((outside + "/secret.txt").c_str(), &before), 0);

  StubRemover remover;
  agents::LeftOnShadow left;
  const auto err = agents::SyncWithoutEFL("VOL1", Sh(""), &left);
  ASSERT_FALSE(err) << err.Text();

  for (const Link& l : links) {
    SCOPED_TRACE(l.name);
    const std::string p = P(std::string("l/") + l.name);
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(p).string(), l.target);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'300'000'050);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Sh(std::string("l/") + l.name))));
  }
  EXPECT_EQ(left, (agents::LeftOnShadow{{Sh("l/pipe"), agents::LeftBehind::kNotRegular}}));
  EXPECT_TRUE(fs::is_fifo(Sh("l/pipe")));
  EXPECT_EQ(Slurp(outside + "/secret.txt"), "outside bytes");
  EXPECT_EQ(Slurp(outside + "/dir/inner.txt"), "inner bytes");
  struct stat after {};
  ASSERT_EQ(::stat((outside + "/secret.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "nothing was written to what a link names";
  EXPECT_TRUE(fs::is_symlink(C("l/plain.txt")));
}

// A path from the journal that would lead out of the volume fails its entry: the file goes
// to the primary as any file the journal cannot place, and nothing is renamed.
TEST_F(Reconcile, JournalPathsThatLeaveTheVolumeFailTheirEntry) {
  struct Case {
    const char* name;
    nlohmann::json filepath;
  };
  const Case cases[] = {
      {"up and into the primary", {"..", "VOL1", "victim.txt"}},
      {"a dot", {"a", ".", "old.bin"}},
      {"an empty element", {"a", "", "old.bin"}},
      {"an element with a slash", {"a/old.bin"}},
      {"an element with a NUL", {std::string("a\0b", 3)}},
      {"no element at all", nlohmann::json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string content = recalltest::RandomBytes(1500, 3);
    const auto stub = MigratedThenRenamed(content);
    Write(P("victim.txt"), "victim");
    env_->Sim().Script("/api/v1/metadata/getfilepath",
                       {{{"status", 200}, {"count", 10}, {"body", nlohmann::json{{"filepath", c.filepath}}.dump()}}});

    auto id = agents::GetEntryId(Sh("b/y.bin"));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, stub.file_id);
    EXPECT_FALSE(agents::GetRecordedPath(Sh("b/y.bin"), *id));

    StubRemover remover;
    ASSERT_FALSE(agents::SyncWithoutEFL("VOL1", Sh("")));
    EXPECT_EQ(Slurp(P("b/y.bin")), content) << "moved to the primary instead";
    EXPECT_EQ(Slurp(P("victim.txt")), "victim");
    EXPECT_EQ(Log().find(" Renaming file from"), std::string::npos);
    EXPECT_TRUE(env_->Sim().Requests("/api/v1/metadata/updatemetadatapxt").empty());
  }

  // The rename replay's paths too.
  auto wg = std::make_shared<base::WaitGroup>();
  wg->Add(1);
  agents::RenameFileEFL item{.NewFilePath = "/../VOL1/victim.txt", .OldFilePath = "/a/old.bin",
                             .CBVMountPath = env_->SecondaryRoot(), .ShadownMountPath = Sh(""), .Wg = wg};
  agents::RenameFileEFLFunc(item);
  EXPECT_EQ(wg->Count(), 0);
  EXPECT_TRUE(env_->Sim().Requests("/api/v1/metadata/updatemetadatapxt").empty());
}

// A shadow volume taken away after its walk makes every stub look orphaned: nothing is
// deleted, and the reconciliation fails.
TEST_F(Reconcile, AShadowVolumeGoneBeforeTheDeletionsDeletesNothing) {
  struct Case {
    const char* name;
    bool folderInItsPlace;  // an empty folder where the volume was mounted
  };
  const Case cases[] = {{"volume gone", false}, {"another folder in its place", true}};
  static bool s_folder = false;
  static std::string s_backing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::vector<recalltest::Stub> stubs;
    for (const char* rel : {"v/one.bin", "v/two.bin", "v/w/three.bin"}) {
      stubs.push_back(env_->MakeStub(rel, recalltest::RandomBytes(1200, 5), {}));
      Write(Sh(rel), "");
      SetXattr(Sh(rel), agents::CbvSigXattr, GetXattr(stubs.back().path, agents::CbvSigXattr));
    }
    const auto orphan = FromShadow(env_->MakeStub("v/orphan.bin", "orphan", {}), "v/orphan.bin");
    Write(C("v/stray.txt"), "unsigned");
    fs::create_directories(C("gone/deeper"));

    s_folder = c.folderInItsPlace;
    s_backing = env_->Fs().Backing() + "/" + kShadow;
    StubRemover remover;
    {
      ScopedStepAction vanish({agents::FlipStep::kShadowWalked, 1, [](const std::string&) {
                                 fs::rename(s_backing, s_backing + ".gone");
                                 if (s_folder) fs::create_directory(s_backing);
                               }});
      const auto err = agents::SyncWithoutEFL("VOL1", Sh(""));
      EXPECT_NE(err.Text().find("nothing on " + env_->SecondaryRoot() + " is deleted"), std::string::npos) << err.Text();
    }
    EXPECT_EQ(remover.Seen(), std::vector<std::string>{});
    for (const auto& stub : stubs) EXPECT_TRUE(fs::exists(stub.path)) << stub.path;
    EXPECT_TRUE(fs::exists(orphan.path));
    EXPECT_TRUE(fs::exists(C("v/stray.txt")));
    EXPECT_TRUE(fs::exists(C("gone/deeper")));
    fs::remove_all(s_backing);
    fs::rename(s_backing + ".gone", s_backing);
  }
}

// The secondary walk judges a stub or a stray file orphaned when it passes it; the deletions
// come after the whole walk. What changed in between, or got its shadow file back, stays.
TEST_F(Reconcile, AnOrphanChangedAfterTheSecondaryWalkIsNotDeleted) {
  static std::string s_entry, s_shadow;
  struct Change {
    static void Grow(const std::string&) { std::ofstream(s_entry, std::ios::app) << " and more"; }
    static void Replace(const std::string&) {
      Write(s_entry + ".new", "a file put in its place");
      fs::rename(s_entry + ".new", s_entry);
    }
    static void Sign(const std::string&) {
      SetXattr(s_entry, agents::CbvSigXattr, recalltest::EncodeRecord(kForeignId, 1024, 8, {kForeignId}));
    }
    static void ShadowBack(const std::string&) { Write(s_shadow, "back"); }
  };
  struct Case {
    const char* name;
    bool stub;  // a signed stub, else an unsigned stray
    void (*act)(const std::string&);
  };
  const Case cases[] = {
      {"stray written to", false, &Change::Grow},   {"stray replaced", false, &Change::Replace},
      {"stray signed", false, &Change::Sign},       {"stray's shadow file back", false, &Change::ShadowBack},
      {"stub replaced", true, &Change::Replace},    {"stub re-signed", true, &Change::Sign},
      {"stub's shadow file back", true, &Change::ShadowBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fs::create_directories(Sh("v"));
    if (c.stub) {
      s_entry = FromShadow(env_->MakeStub("v/orphan.bin", "orphan", {}), "v/orphan.bin").path;
    } else {
      s_entry = C("v/orphan.bin");
      Write(s_entry, "unsigned");
    }
    s_shadow = Sh("v/orphan.bin");
    // Untouched orphans of both kinds beside it still go.
    const auto other = FromShadow(env_->MakeStub("v/other.bin", "other", {}), "v/other.bin");
    Write(C("v/stray.txt"), "unsigned");

    StubRemover remover;
    {
      ScopedStepAction change({agents::FlipStep::kSecondaryWalked, 1, c.act});
      ASSERT_FALSE(agents::SyncWithoutEFL("VOL1", Sh("")));
    }
    EXPECT_EQ(remover.Seen(), std::vector<std::string>{other.path});
    EXPECT_TRUE(fs::exists(s_entry));
    EXPECT_FALSE(fs::exists(C("v/stray.txt")));
    EXPECT_NE(Log().find("Keeping " + s_entry + ": it changed"), std::string::npos);
  }
}

}  // namespace

// A stub whose shadow file is gone goes with its server data only when the journal files its
// file under the shadow volume: a stub a migration of the primary made, and one the journal
// does not know, stay. The temporary stubs of the agent and of kivutil are neither stubs nor
// strays, even with a signature the journal files under the shadow volume. A journal that
// cannot be reached fails the reconciliation before anything is handed over.
TEST_F(Reconcile, OnlyTheShadowVolumesOwnStubsGoWithTheirShadowFiles) {
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "journal reachable" : "journal unavailable");
    TearDown();
    SetUp();
    fs::create_directories(Sh("v"));
    const auto shadows = FromShadow(env_->MakeStub("v/shadow.bin", "shadow's", {}), "v/shadow.bin");
    const auto primarys = env_->MakeStub("v/primary.bin", "primary's", {});
    PutFile(primarys.file_id, "primary.bin", PutFolder("v", PutFolder("VOL1", "root")));
    const auto unknown = env_->MakeStub("v/unknown.bin", "unknown", {});
    const auto util = FromShadow(env_->MakeStub("v/.kivutil-stub-77-1", "kivutil's", {}), "v/u.bin");
    Write(C("v/.kivutil-stub-78-1"), "");
    auto agent = FromShadow(env_->MakeStub("v/agent", "agent's", {}), "v/a.bin");
    const std::string agentTemp = C("v/." + agent.file_id + ".kivstub");
    fs::rename(agent.path, agentTemp);
    if (!reachable) env_->Sim().Script("/api/v1/metadata/getfilepath", nlohmann::json::array({{{"status", 503}, {"count", 100}}}));

    StubRemover remover;
    const base::Error err = agents::SyncWithoutEFL("VOL1", Sh(""));
    EXPECT_EQ(static_cast<bool>(err), !reachable) << (err ? err.Text() : "");
    EXPECT_EQ(remover.Seen(), reachable ? std::vector<std::string>{shadows.path} : std::vector<std::string>{});
    for (const std::string& kept : {primarys.path, unknown.path, util.path, C("v/.kivutil-stub-78-1"), agentTemp})
      EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

// The flip takes a file for its temporary only with its mark: the file's own inode and a name
// whose temporary name is the file's. Copies of a marked file, marks naming another name, and
// entries that are not regular files are users' entries.
TEST_F(Reconcile, TheFlipsMarkProvesItsTemporary) {
  fs::create_directories(Sh("m"));
  auto mark = [](const std::string& path, const std::string& value) { SetXattr(path, agents::kFlipMarkXattr, value); };
  auto ino = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return std::to_string(st.st_ino);
  };
  const std::string longName(250, 'L');
  struct Case {
    const char* name;
    std::string entry;                 // below m/
    std::function<void(const std::string&)> make;
    std::optional<std::string> own;    // what the mark proves, nullopt: not the flip's
  };
  const Case cases[] = {
      {"marked by the flip", ".kivflip.a.txt",
       [&](const std::string& p) { Write(p, "x"); mark(p, ino(p) + "/a.txt"); }, "a.txt"},
      {"a long name's hashed form", agents::FlipTemporaryNameOf(longName),
       [&](const std::string& p) { Write(p, "x"); mark(p, ino(p) + "/" + longName); }, longName},
      {"no mark", ".kivflip.b.txt", [&](const std::string& p) { Write(p, "x"); }, std::nullopt},
      {"another file's inode", ".kivflip.c.txt",
       [&](const std::string& p) { Write(p, "x"); mark(p, std::to_string(std::stoull(ino(p)) + 1) + "/c.txt"); }, std::nullopt},
      {"another name", ".kivflip.d.txt",
       [&](const std::string& p) { Write(p, "x"); mark(p, ino(p) + "/other.txt"); }, std::nullopt},
      {"a name that leaves its folder", ".kivflip.e",
       [&](const std::string& p) { Write(p, "x"); mark(p, ino(p) + "/../e"); }, std::nullopt},
      {"a folder", ".kivflip.f", [&](const std::string& p) { fs::create_directory(p); mark(p, ino(p) + "/f"); }, std::nullopt},
      {"not the temporary form", "g.txt", [&](const std::string& p) { Write(p, "x"); mark(p, ino(p) + "/g.txt"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Sh("m/" + c.entry);
    c.make(path);
    EXPECT_EQ(agents::FlipTemporaryOwnName(AT_FDCWD, path), c.own);
    EXPECT_EQ(agents::IsVolumeTemporary(path), c.own.has_value());
    const int dir = ::open(Sh("m").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(agents::IsFlipTemporaryAt(dir, c.entry), c.own.has_value());
    ::close(dir);
  }
}

// A copy a killed flip left in a primary folder whose whole shadow folder was deleted since is
// removed by the next flip, which no walk of the shadow volume leads to; a user's file named
// like a copy stays, and so does the user's folder.
TEST_F(Reconcile, ACopyInAFolderTheShadowNoLongerHasIsRemoved) {
  const std::string content = recalltest::RandomBytes((4 << 20) + 5, 17);
  Write(Sh("gone/deeper/big.bin"), content);
  Write(Sh("kept/small.txt"), "small");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_action = {agents::FlipStep::kMoveCopying, 2, [](const std::string&) { ::raise(SIGKILL); }};
    g_seen = 0;
    agents::SetFlipStepHook(&OnStep);
    (void)agents::WalkDirShadow(Sh(""), Sh(""), C(""), P(""));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the move ended before its step";
  ASSERT_EQ(Names(P("gone/deeper")), std::vector<std::string>{".kivflip.big.bin"}) << "the killed copy";

  fs::remove_all(Sh("gone"));
  Write(P("gone/deeper/.kivflip.mine.txt"), "the user's own");
  StubRemover remover;
  agents::LeftOnShadow left;
  ASSERT_FALSE(agents::SyncWithoutEFL("VOL1", Sh(""), &left));
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(Names(P("gone/deeper")), std::vector<std::string>{".kivflip.mine.txt"});
  EXPECT_EQ(Slurp(P("gone/deeper/.kivflip.mine.txt")), "the user's own");
  EXPECT_EQ(Slurp(P("kept/small.txt")), "small");
  for (const std::string& n : Names(P("._VELMARK"))) EXPECT_FALSE(n.starts_with(".kivflip")) << "a leftover of the flip: " << n;
}

// A never-migrated shadow file whose place on the secondary holds a stub (a migration of the
// primary made it, of a copy a killed flip had put there) keeps its newest bytes: when the
// stub stands for other bytes (another size or modification time) the file goes to the
// primary beside it, and the stub stays; a stub of the same bytes keeps its place and the
// file stays on the shadow as before. A primary place taken by another file leaves it behind.
TEST_F(Reconcile, AShadowFileNewerThanTheStubAtItsPlaceReachesThePrimary) {
  struct Case {
    const char* name;
    std::string shadow;         // the shadow file's bytes; the stub's are "copied bytes"
    bool sameTime;              // the shadow file has the stub's modification time
    bool primaryTaken = false;  // a user's file holds its place on the primary
    bool moved;
  };
  const Case cases[] = {
      {"the stub's bytes and time", "copied bytes", true, false, false},
      {"bytes appended since", "copied bytes and more", true, false, true},
      {"written since, same size", "copied BYTES", false, false, true},
      {"appended since, its primary place taken", "copied bytes and more", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto stub = env_->MakeStub("n/x.bin", "copied bytes", {});
    PutFile(stub.file_id, "x.bin", PutFolder("n", PutFolder("VOL1", "root")));
    Write(Sh("n/x.bin"), c.shadow);
    if (c.sameTime) {
      const struct timespec m = MTime(stub.path);
      const struct timespec ts[2] = {m, m};
      ASSERT_EQ(::utimensat(AT_FDCWD, Sh("n/x.bin").c_str(), ts, 0), 0);
    } else {
      SetTimes(Sh("n/x.bin"), 1'700'000'000, 1'700'000'000);
    }
    if (c.primaryTaken) Write(P("n/x.bin"), "the user's");

    StubRemover remover;
    agents::LeftOnShadow left;
    ASSERT_FALSE(agents::SyncWithoutEFL("VOL1", Sh(""), &left));
    EXPECT_TRUE(remover.Seen().empty()) << "the stub of the primary's migration stays";
    EXPECT_TRUE(fs::exists(stub.path));
    if (c.moved) {
      EXPECT_EQ(Slurp(P("n/x.bin")), c.shadow);
      EXPECT_FALSE(fs::exists(Sh("n/x.bin")));
      EXPECT_TRUE(left.empty());
    } else {
      EXPECT_EQ(Slurp(Sh("n/x.bin")), c.shadow);
      EXPECT_EQ(fs::exists(P("n/x.bin")), c.primaryTaken);
      const agents::LeftOnShadow want =
          c.primaryTaken ? agents::LeftOnShadow{{Sh("n/x.bin"), agents::LeftBehind::kTaken}} : agents::LeftOnShadow{};
      EXPECT_EQ(left, want);
    }
  }
}
