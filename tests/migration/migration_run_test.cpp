// Whole migration runs on wuqfs and lmqsim: the walk, the file and chunk workers, commits,
// signatures, metadata, stubs and primary deletion, and the run's final report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/jobctl/jobrun.h"
#include "clients/jex/agents/migrate/data_step.h"
#include "clients/jex/agents/platform/attrib.h"
#include "clients/jex/agents/platform/cbvsig.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "clients/jex/shared/timestamps.h"
#include <fcntl.h>
#include "tests/migration/migration_env.h"

namespace agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MigrationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = migtest::Env::Start();
    fs::create_directories(env_->Fs().Root() + "/var/lib/samba");
    ASSERT_EQ(samba_db_open(), 0);
    pools_ = std::make_unique<migtest::RunPools>();
  }
  void TearDown() override { pools_.reset(); }

  // Runs a migration of the primary with `policy_json` and returns the run's status report.
  json Run(std::uint64_t run_id, const std::string& policy_json = R"({"components":null})") {
    policyrules::Policy policy;
    EXPECT_FALSE(policy.UnmarshalJSON(policy_json));
    AdditionalInfo extras;
    extras.PolicyType = RecallTypeMigrate;
    MigrateFilesForVolumePath(3, run_id, 1, env_->PrimaryRoot(), policy, &pools_->Dispatcher().FileQ(), extras);
    auto notices = env_->Sim().State()["notices"];
    for (const auto& n : notices)
      if (n["path"] == "policy/jobs/agent_update_job_status" && n["body"]["id"] == run_id) return n["body"];
    return json();
  }

  std::unique_ptr<migtest::Env> env_;
  std::unique_ptr<migtest::RunPools> pools_;
};

std::string GetX(const std::string& path, const char* name) {
  std::string v(8192, '\0');
  ssize_t n = lgetxattr(path.c_str(), name, v.data(), v.size());
  if (n < 0) return "<none>";
  v.resize(static_cast<std::size_t>(n));
  return v;
}

TEST_F(MigrationRun, SelectedFilesEndUpOnTheServerWithStubsInTheirPlace) {
  struct File {
    std::string rel;
    std::size_t size;
  };
  std::vector<File> files = {{"one-byte", 1},        {"exact-chunk", 1024},      {"chunk-plus-one", 1025},
                             {"sixty/chunks.bin", 60 * 1024}, {"deep/a/b/c/mixed.dat", 5000},
                             {"special name é & <x>.txt", 3000}};
  for (int i = 0; i < 200; ++i) files.push_back({"many/f" + std::to_string(i), static_cast<std::size_t>(100 + 37 * i)});
  std::map<std::string, std::string> content;
  std::map<std::string, shared::TimeStampPair> times;
  std::map<std::string, std::string> md2;
  for (const auto& f : files) {
    env_->WriteRandom(f.rel, f.size);
    content[f.rel] = migtest::Slurp(env_->P(f.rel));
    struct timespec ts[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, env_->P(f.rel).c_str(), ts, 0), 0);
    ASSERT_FALSE(shared::GetFileTimeStamps(env_->P(f.rel), times[f.rel]));
    md2[f.rel] = GetX(env_->P(f.rel), Metadata2Xattr);
  }
  // Files that must stay: empty, hard-linked, migrate-inhibited, special, a stub already.
  env_->Write("empty", "");
  env_->Write("linked", "xyz");
  ASSERT_EQ(link(env_->P("linked").c_str(), env_->P("linked2").c_str()), 0);
  env_->Write("inhibited", "keep me");
  ASSERT_EQ(setStatXattr(env_->P("inhibited").c_str(), 0x800000), 0);
  env_->Write("Thumbs.db", "thumbs");
  env_->Write("sparse-stub", "");
  ASSERT_EQ(truncate(env_->P("sparse-stub").c_str(), 1 << 20), 0);

  json report = Run(41);
  EXPECT_EQ(report["status"], "completed") << report.dump();
  EXPECT_EQ(report["ErrorDetails"], "");

  auto state = env_->Sim().State();
  std::map<std::string, json> journal;
  for (const auto& e : state["journal"]) journal[e["fileid"]] = e;
  std::size_t migrated = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.rel);
    EXPECT_FALSE(fs::exists(env_->P(f.rel))) << "primary removed";
    const std::string stub = env_->S(f.rel);
    struct stat st {};
    ASSERT_EQ(stat(stub.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), f.size);
    EXPECT_LE(st.st_blocks, 8);
    shared::TimeStampPair stub_times;
    ASSERT_FALSE(shared::GetFileTimeStamps(stub, stub_times));
    EXPECT_EQ(stub_times, times[f.rel]);
    EXPECT_EQ(GetExtendedAttributeValue(stub.c_str()) & 0x400000, 0x400000);
    EXPECT_EQ(GetX(stub, Metadata2Xattr), md2[f.rel]);
    const std::string sig = GetX(stub, CbvSigXattr);
    auto decoded = DecodeCbvSig(std::span(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()));
    ASSERT_TRUE(decoded);
    const std::size_t chunks = (f.size + 1023) / 1024;
    EXPECT_EQ(sig.size(), 132 + 16 * std::min<std::size_t>(chunks, 50));
    EXPECT_EQ(decoded->Blob.FileSize, f.size);
    EXPECT_EQ(decoded->Blob.ChunkSize, 1024u);
    EXPECT_EQ(decoded->Blob.FileID, decoded->FileId);
    EXPECT_EQ(decoded->ModifiedTime, *reinterpret_cast<const std::uint64_t*>(md2[f.rel].data() + 48));
    const std::string id = UuidText(decoded->FileId);
    EXPECT_EQ(migtest::DownloadFile(env_->Sim(), id), content[f.rel]);
    ASSERT_TRUE(journal.count(id));
    EXPECT_EQ(journal[id]["name"], fs::path(f.rel).filename().string());
    ++migrated;
  }
  EXPECT_EQ(migrated, files.size());
  EXPECT_EQ(state["files"].size(), files.size());
  // Directories carry their folder ids.
  for (const char* d : {"", "/many", "/deep/a/b/c"}) {
    auto id = GetFileIdFromCbvsig(env_->PrimaryRoot() + d);
    ASSERT_TRUE(id) << d;
    EXPECT_TRUE(journal.count(*id)) << d;
  }
  // The others are untouched.
  for (const char* keep : {"empty", "linked", "linked2", "inhibited", "Thumbs.db", "sparse-stub"}) {
    EXPECT_TRUE(fs::exists(env_->P(keep))) << keep;
    EXPECT_FALSE(fs::exists(env_->S(keep))) << keep;
  }
  EXPECT_EQ(migtest::Slurp(env_->P("inhibited")), "keep me");
}

TEST_F(MigrationRun, FailureTable) {
  migtest::ScopedInstantClock clock;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string status;
    std::size_t chunks_left;
    bool deleted_file;
  } cases[] = {
      {"chunk 503 until the limit pauses the run",
       [&] {
         env_->Sim().Script("/api/v1/objects/upload_chunk",
                            json::array({json::object(), {{"status", 503}, {"count", 24}}}));
       },
       "paused", 0, false},
      {"commit -1 pauses the run",
       [&] { env_->Sim().Script("/api/v1/objects/upload_chunk/commit_db", json::array({{{"status", 500}}})); },
       "paused", 0, false},
      {"metadata refused keeps the file",
       [&] {
         env_->Sim().Script("/api/v1/objects/put_metadata", json::array({json::object(), {{"status", 400}}}));
       },
       "completed with errors", 3, true},
      {"no space on the secondary",
       [&] { env_->Control("freespace VOL1_KIV 16384"); },
       "failed", 0, false},
  };
  std::uint64_t run = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Sim().Reset();
    env_->Control("clear");
    const std::string f = env_->WriteRandom("victim.bin", 2500);
    const std::string before = migtest::Slurp(f);
    struct timespec ts[2] = {{1600000000, 5}, {1500000000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
    shared::TimeStampPair t0;
    ASSERT_FALSE(shared::GetFileTimeStamps(f, t0));
    c.arrange();
    json report = Run(++run);
    EXPECT_EQ(report["status"], c.status) << report.dump();
    auto state = env_->Sim().State();
    EXPECT_EQ(state["chunks"].size(), c.chunks_left);
    EXPECT_TRUE(state["files"].empty());
    if (c.deleted_file) {
      EXPECT_FALSE(env_->Sim().Requests("/api/v1/objects/delete").empty());
    }
    shared::TimeStampPair t1;
    ASSERT_FALSE(shared::GetFileTimeStamps(f, t1));
    EXPECT_EQ(t1, t0);
    EXPECT_EQ(migtest::Slurp(f), before);
    EXPECT_FALSE(fs::exists(env_->S("victim.bin")));
    for (const char* p : {"/api/v1/objects/upload_chunk", "/api/v1/objects/upload_chunk/commit_db",
                          "/api/v1/objects/put_metadata"})
      env_->Sim().Script(p, json::array());
    fs::remove(f);
    for (const char* d : {"", "/"}) removexattr((env_->PrimaryRoot() + d).c_str(), ".cbvsig");
  }
}

TEST_F(MigrationRun, FileAppendedDuringItsUploadIsNotStubbed) {
  const std::string f = env_->WriteRandom("growing.bin", 8 * 1024);
  env_->Sim().Script("/api/v1/objects/upload_chunk", json::array({{{"delayMs", 1500}, {"count", 8}}}));
  std::thread writer([&] {
    env_->Sim().AwaitRequests("/api/v1/objects/upload_chunk", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ofstream(f, std::ios::app) << "appended";
  });
  json report = Run(7);
  writer.join();
  EXPECT_EQ(report["status"], "completed with errors") << report.dump();
  EXPECT_TRUE(fs::exists(f));
  EXPECT_FALSE(fs::exists(env_->S("growing.bin")));
  EXPECT_EQ(fs::file_size(f), 8 * 1024 + 8u);
  EXPECT_TRUE(env_->Sim().State()["chunks"].empty());
  EXPECT_TRUE(env_->Sim().State()["files"].empty());
}

}  // namespace
}  // namespace agents
