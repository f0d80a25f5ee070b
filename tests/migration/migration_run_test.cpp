// Whole migration runs on wuqfs and lmqsim: the walk, the file and chunk workers, commits,
// signatures, metadata, stubs and primary deletion, and the run's final report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <thread>

#include "base/gofmt.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/jobctl/jobrun.h"
#include "clients/jex/agents/migrate/run.h"
#include "clients/jex/agents/recall/run.h"
#include "clients/jex/agents/migrate/data_step.h"
#include "clients/jex/agents/migrate/put_metadata.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/recall/recalldispatcher.h"
#include "clients/jex/agents/recall/recallworker.h"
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
    ASSERT_FALSE(CurrentEnv().share_locks.Open());
    pools_ = std::make_unique<migtest::RunPools>();
  }
  void TearDown() override { pools_.reset(); }

  // Runs a migration of the primary with `policy_json` and returns the run's status report.
  json Run(std::uint64_t run_id, const std::string& policy_json = R"({"components":null})") {
    policyrules::Policy policy;
    EXPECT_FALSE(policy.UnmarshalJSON(policy_json));
    AdditionalInfo extras;
    extras.PolicyType = RecallTypeMigrate;
    MigrateFilesForVolumePath(CurrentEnv(), {3, run_id, 1}, env_->PrimaryRoot(), policy, &pools_->Dispatcher().FileQ(), extras, nullptr);
    auto notices = env_->Sim().State()["notices"];
    for (const auto& n : notices)
      if (n["path"] == "policy/jobs/agent_update_job_status" && n["body"]["id"] == run_id) return n["body"];
    return json();
  }

  // Runs a migration while the volume holds the operation that `hold` (a "hold ... <gate>"
  // control) picks, changing the primary `rel` by `change` (its path on the volume and in the
  // volume's backing folder) meanwhile. Returns the run's report; `expected` is what the file
  // held right after the change.
  json RunChanging(std::uint64_t run_id, const std::string& hold, const std::string& gate, const std::string& rel,
                   const std::function<void(const std::string&, const std::string&)>& change, std::string& expected);

  std::unique_ptr<migtest::Env> env_;
  std::unique_ptr<migtest::RunPools> pools_;
};

using migtest::GetX;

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
  ASSERT_FALSE(setStatXattr(env_->P("inhibited").c_str(), 0x800000));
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
    const std::string id = decoded->FileId.String();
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

// The job's key reaches every server call of the run: each chunk, each metadata entry (the
// files' and the directories') and the status report name the run and its tier.
TEST_F(MigrationRun, EveryServerCallOfTheRunNamesItsKey) {
  env_->WriteRandom("k/one.bin", 3000);  // three chunks
  env_->WriteRandom("k/two.bin", 10);
  policyrules::Policy policy;
  ASSERT_FALSE(policy.UnmarshalJSON(R"({"components":null})"));
  AdditionalInfo extras{.PolicyType = RecallTypeMigrate};
  env_->Sim().ClearRequests();
  MigrateFilesForVolumePath(CurrentEnv(), {.TierId = 8, .RunId = 4242, .Instance = 6}, env_->PrimaryRoot(), policy,
                            &pools_->Dispatcher().FileQ(), extras, nullptr);

  const json chunks = env_->Sim().Requests("/api/v1/objects/upload_chunk");
  EXPECT_EQ(chunks.size(), 4u);
  for (const auto& r : chunks) {
    const json arg = json::parse(r["headers"]["Lmq-Arg"][0].get<std::string>());
    EXPECT_EQ(arg["runid"], 4242);
    EXPECT_EQ(arg["tierid"], 8);
  }
  const json entries = env_->Sim().Requests("/api/v1/objects/put_metadata");
  EXPECT_GE(entries.size(), 4u);  // the root, k/ and the two files
  for (const auto& r : entries) {
    const json body = json::parse(r["body"].get<std::string>());
    EXPECT_EQ(body["runid"], 4242);
    EXPECT_EQ(body["tierid"], 8);
  }
  const json reports = env_->Sim().Requests("/api/v1/policy/jobs/agent_update_job_status");
  ASSERT_EQ(reports.size(), 1u);
  const json report = json::parse(reports[0]["body"].get<std::string>());
  EXPECT_EQ(report["status"], "completed");
  EXPECT_EQ(report["tierId"], 8);
  EXPECT_EQ(report["id"], 4242);
  EXPECT_EQ(report["instance"], 6);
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

// Makes `change` while the server holds the n-th request to `path` (scripted with
// {"hold": gate}), then lets that request go on.
void ChangeWhileHeld(const lmqsim::Sim& sim, const std::string& path, std::size_t n, const std::string& gate,
                     const std::function<void()>& change) {
  try {
    sim.AwaitReceived(path, n);
    change();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  sim.OpenGate(gate);
}

// Makes `change` while the volume holds an operation at `gate` (a "hold" control), then lets
// that operation go on.
void ChangeWhileVolumeHolds(migtest::Env& env, const std::string& gate, const std::function<void()>& change) {
  bool held = false;
  for (int i = 0; i < 3000 && !held; ++i) {
    auto state = env.Fs().ControlState();
    held = state && state->find("held " + gate + "\n") != std::string::npos;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(held) << "nothing reached " << gate;
  if (held) change();
  env.Control("open " + gate);
}

json MigrationRun::RunChanging(std::uint64_t run_id, const std::string& hold, const std::string& gate,
                              const std::string& rel,
                              const std::function<void(const std::string&, const std::string&)>& change,
                              std::string& expected) {
  env_->Control(hold);
  const std::string f = env_->P(rel);
  std::thread writer([&] {
    ChangeWhileVolumeHolds(*env_, gate, [&] {
      change(f, env_->Fs().Backing() + "/" + migtest::kPrimary + "/" + rel);
      expected = migtest::Slurp(f);
    });
  });
  json report = Run(run_id);
  writer.join();
  env_->Control("clear");
  return report;
}

// Puts a file of the same size in place of the volume's backing file `backing`.
void ReplaceBySameSize(const std::string& backing) {
  const std::string other = backing + ".new";
  std::ofstream(other, std::ios::binary) << std::string(fs::file_size(backing), 'r');
  ASSERT_EQ(::rename(other.c_str(), backing.c_str()), 0);
}

TEST_F(MigrationRun, FileAppendedDuringItsUploadIsNotStubbed) {
  const std::string f = env_->WriteRandom("growing.bin", 8 * 1024);
  // The first chunk's upload is held until the file has grown: its data was read by then.
  env_->Sim().Script("/api/v1/objects/upload_chunk", json::array({{{"hold", "appended"}}}));
  std::thread writer([&] {
    ChangeWhileHeld(env_->Sim(), "/api/v1/objects/upload_chunk", 1, "appended",
                    [&] { std::ofstream(f, std::ios::app) << "appended"; });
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

// A file removed after it was examined and before the migration opened it (a recall's
// temporary file that the run itself removed with the stub it was left by, or a user's file) is
// passed over as one removed before its examination: the run completes without errors.
TEST_F(MigrationRun, FileRemovedBetweenItsExaminationAndItsOpeningIsPassedOver) {
  const std::string f = env_->WriteRandom("removed.bin", 2500);
  std::string expected;
  json report = RunChanging(
      320, "hold open /VOL1/removed.bin opened", "opened", "removed.bin",
      [](const std::string&, const std::string& backing) { ASSERT_EQ(::unlink(backing.c_str()), 0); }, expected);
  EXPECT_EQ(report["status"], "completed") << report.dump();
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(fs::exists(env_->S("removed.bin")));
  auto state = env_->Sim().State();
  EXPECT_TRUE(state["files"].empty()) << state["files"].dump();
  EXPECT_TRUE(state["chunks"].empty()) << state["chunks"].size();
}

// A file that grew, shrank or was replaced after it was examined and before the migration
// opened it is not sent: what the server would hold (and the stub stand for) is not the
// file's data. The primary keeps exactly what it holds after the change.
TEST_F(MigrationRun, FileChangedBetweenItsExaminationAndItsOpeningIsNotSent) {
  // A change gets the file's path on the volume and in the volume's backing folder (where a
  // file put in its place is not held up by the open the volume holds).
  using Change = std::function<void(const std::string&, const std::string&)>;
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      {"appended", [](const std::string& f, const std::string&) { std::ofstream(f, std::ios::app) << "appended"; }},
      {"grown past a chunk",
       [](const std::string& f, const std::string&) { std::ofstream(f, std::ios::app) << std::string(3000, 'g'); }},
      {"replaced by a file of the same size", [](const std::string&, const std::string& backing) { ReplaceBySameSize(backing); }},
  };
  std::uint64_t run = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Sim().Reset();
    const std::string f = env_->WriteRandom("examined.bin", 2500);
    std::string expected;
    json report = RunChanging(++run, "hold open /VOL1/examined.bin opened", "opened", "examined.bin", c.change, expected);
    EXPECT_EQ(report["status"], "completed with errors") << report.dump();
    ASSERT_TRUE(fs::exists(f));
    EXPECT_EQ(migtest::Slurp(f), expected);
    EXPECT_FALSE(fs::exists(env_->S("examined.bin")));
    auto state = env_->Sim().State();
    EXPECT_TRUE(state["files"].empty()) << state["files"].dump();
    EXPECT_TRUE(state["chunks"].empty()) << state["chunks"].size();
    fs::remove(f);
    for (const char* d : {"", "/"}) removexattr((env_->PrimaryRoot() + d).c_str(), ".cbvsig");
  }
}

// A primary that changes while its stub is put in place, in the stub's folder that the run
// holds open, is kept as it now is: its stub goes, and the run leaves no folder of the
// secondary open. The files before it in the folder keep their stubs.
TEST_F(MigrationRun, FileChangedWhileItsStubIsPutInPlaceIsKept) {
  using Change = std::function<void(const std::string&, const std::string&)>;
  struct Case {
    const char* name;
    const char* op;  // the step of the stub's build that waits for the change
    Change change;
  } cases[] = {
      {"appended while the stub is renamed", "rename",
       [](const std::string& f, const std::string&) { std::ofstream(f, std::ios::app) << "appended"; }},
      {"replaced while the stub is synced", "fsync",
       [](const std::string&, const std::string& backing) { ReplaceBySameSize(backing); }},
  };
  std::uint64_t run = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Sim().Reset();
    const std::string before = env_->WriteRandom("folder/a.bin", 2500);
    ASSERT_EQ(Run(++run)["status"], "completed");
    ASSERT_TRUE(fs::exists(env_->S("folder/a.bin")));
    const std::string f = env_->WriteRandom("folder/changing.bin", 2500);
    std::string expected;
    json report = RunChanging(++run, std::string("hold ") + c.op + " /" + migtest::kSecondary + "/folder/.*.kivstub placed",
                              "placed", "folder/changing.bin", c.change, expected);
    EXPECT_EQ(report["status"], "completed with errors") << report.dump();
    ASSERT_TRUE(fs::exists(f));
    EXPECT_EQ(migtest::Slurp(f), expected);
    EXPECT_FALSE(fs::exists(env_->S("folder/changing.bin")));
    EXPECT_TRUE(fs::exists(env_->S("folder/a.bin")));
    EXPECT_TRUE(env_->Sim().State()["files"].size() == 1) << env_->Sim().State()["files"].dump();
    EXPECT_EQ(migtest::OpenUnder(env_->SecondaryRoot()), std::vector<std::string>{});
    fs::remove(f);
    ASSERT_FALSE(RemoveStubFile(env_->S("folder/a.bin")));
    for (const char* d : {"", "/", "/folder"}) removexattr((env_->PrimaryRoot() + d).c_str(), ".cbvsig");
  }
}

// The uploads of a file's chunks in flight keep to the bound in bytes of pooled buffers,
// however many chunk workers are idle, and the file still arrives whole.
TEST_F(MigrationRun, ChunkUploadsInFlightKeepToTheirBound) {
  AgentEnv& agent = CurrentEnv();
  const std::int64_t bound_before = agent.upload_bytes_in_flight;
  agent.upload_bytes_in_flight = 3 * ChunkBytes();  // three slots; the pool has eight chunk workers
  const std::size_t made_before = ChunkBufferPool().Made();
  const std::string f = env_->WriteRandom("many.bin", 24 * 1024 + 100);  // 25 chunks
  const std::string data = migtest::Slurp(f);
  const std::string path = "/api/v1/objects/upload_chunk";
  env_->Sim().Script(path, json::array({{{"hold", "bound"}, {"count", 3}}}));
  std::size_t held = 0;
  std::thread server([&] {
    try {
      env_->Sim().AwaitReceived(path, 3);
      // A fourth upload would be on its way by now, were the bound not kept.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      held = env_->Sim().Requests(path).size();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    env_->Sim().OpenGate("bound");
  });
  json report = Run(9);
  server.join();
  agent.upload_bytes_in_flight = bound_before;

  EXPECT_EQ(held, 3u);
  EXPECT_EQ(report["status"], "completed") << report.dump();
  EXPECT_EQ(env_->Sim().Requests(path).size(), 25u);
  EXPECT_LE(ChunkBufferPool().Made() - made_before, 3u);
  EXPECT_EQ(agent.upload_slots.Taken(), 0u);
  const std::string sig = GetX(env_->S("many.bin"), CbvSigXattr);
  auto decoded = DecodeCbvSig(std::span(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(migtest::DownloadFile(env_->Sim(), decoded->FileId.String()), data);
}

// A file of one chunk does not wait for a chunk worker: while every chunk worker is held in an
// upload of a large file, a small file is uploaded, committed and described all the same.
TEST_F(MigrationRun, FileOfOneChunkMigratesWhileEveryChunkWorkerIsBusy) {
  const std::string f = env_->WriteRandom("big.bin", 20 * 1024);  // 20 chunks, 8 chunk workers
  const std::string path = "/api/v1/objects/upload_chunk";
  env_->Sim().Script(path, json::array({{{"hold", "busy"}, {"count", 8}}}));
  std::thread big([&] { Run(21); });
  std::string small_path;
  base::Result<MigratedData> small = base::Fail("not run");
  try {
    env_->Sim().AwaitReceived(path, 8);
    // The walk has listed the root by now: this folder and its file are not part of the run.
    small_path = env_->WriteRandom("late/one.txt", 700);
    struct stat st {};
    auto dir = UploadDirMetadata(CurrentEnv().Clock(), {3, 21, 1}, env_->P("late"), env_->PrimaryRoot(), false);
    if (!dir) {
      small = base::Fail(dir.error());
    } else if (::stat(small_path.c_str(), &st) != 0) {
      small = base::Fail(base::Error::FromErrno(errno, "stat", small_path));
    } else {
      small = SendFileData(CurrentEnv(), migtest::kPrimary, small_path, st, 1, {3, 21, 1}, nullptr, AdditionalInfo{});
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // Each held upload is still unanswered: the small file's did not take a chunk worker's turn.
  std::size_t answered = 0;
  for (const auto& r : env_->Sim().Requests(path)) answered += r["status"].get<int>() != 0 ? 1 : 0;
  env_->Sim().OpenGate("busy");
  big.join();
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(answered, 1u);  // the small file's own
  EXPECT_EQ(migtest::DownloadFile(env_->Sim(), small->file_id), migtest::Slurp(small_path));
  EXPECT_EQ(env_->Sim().Requests(path).size(), 21u);
}

// A change made after the last chunk was read, while the server holds the commit or the
// metadata, keeps the primary with its new content and leaves nothing on the server.
TEST_F(MigrationRun, FileChangedBetweenLastReadAndDeleteIsKept) {
  using Change = std::function<void(const std::string&)>;
  const Change append = [](const std::string& f) { std::ofstream(f, std::ios::app) << "appended"; };
  const Change truncate = [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), 100), 0); };
  const Change overwrite = [](const std::string& f) {
    const int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "OVERWRITTEN", 11, 0), 11);
    ::close(fd);
  };
  // Changes that leave the size and the modification time as they were: only the change
  // time tells them.
  const Change overwrite_keeping_times = [&](const std::string& f) {
    struct stat before {};
    ASSERT_EQ(::lstat(f.c_str(), &before), 0);
    overwrite(f);
    const struct timespec ts[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  const Change attribute = [](const std::string& f) {
    ASSERT_EQ(::setxattr(f.c_str(), "user.label", "kept", 4, 0), 0) << strerror(errno);
  };
  const Change mode = [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0600), 0); };
  struct Case {
    const char* name;
    const char* held;        // the server holds the file's request (its first, or the
                             // second after the folder's metadata) until the change is made
    Change change;
    bool data = true;        // whether the change is to the file's data
  } cases[] = {
      {"append while the commit is held", "/api/v1/objects/upload_chunk/commit_db", append},
      {"overwrite while the commit is held", "/api/v1/objects/upload_chunk/commit_db", overwrite},
      {"overwrite with its times put back while the commit is held", "/api/v1/objects/upload_chunk/commit_db",
       overwrite_keeping_times},
      {"attribute written while the commit is held", "/api/v1/objects/upload_chunk/commit_db", attribute, false},
      {"mode changed while the commit is held", "/api/v1/objects/upload_chunk/commit_db", mode, false},
      {"truncate while the metadata is held", "/api/v1/objects/put_metadata", truncate},
      {"overwrite while the metadata is held", "/api/v1/objects/put_metadata", overwrite},
      {"overwrite with its times put back while the metadata is held", "/api/v1/objects/put_metadata",
       overwrite_keeping_times},
      {"attribute written while the metadata is held", "/api/v1/objects/put_metadata", attribute, false},
  };
  std::uint64_t run = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Sim().Reset();
    const std::string f = env_->WriteRandom("changing.bin", 2500);
    const bool after_folder = std::string_view(c.held) == "/api/v1/objects/put_metadata";
    const std::string gate = std::string("changed ") + c.name;
    env_->Sim().Script(c.held, after_folder ? json::array({json::object(), {{"hold", gate}}})
                                            : json::array({{{"hold", gate}}}));
    std::thread writer([&] { ChangeWhileHeld(env_->Sim(), c.held, after_folder ? 2 : 1, gate, [&] { c.change(f); }); });
    const std::string before = migtest::Slurp(f);
    json report = Run(++run);
    writer.join();
    // The primary holds exactly the changed content.
    const std::string expected = ::testing::TempDir() + "/changed-" + std::to_string(::getpid()) + ".bin";
    std::ofstream(expected, std::ios::binary) << before;
    if (c.data) c.change(expected);
    EXPECT_TRUE(fs::exists(f)) << "the primary is gone";
    EXPECT_TRUE(migtest::Slurp(f) == migtest::Slurp(expected)) << "the primary does not hold the changed data";
    fs::remove(expected);
    EXPECT_EQ(report["status"], "completed with errors") << report.dump();
    EXPECT_FALSE(fs::exists(env_->S("changing.bin")));
    // Nor is what the change wrote beside the data lost.
    const std::string_view name(c.name);
    if (name.starts_with("attribute")) {
      EXPECT_EQ(::getxattr(f.c_str(), "user.label", nullptr, 0), 4);
    }
    struct stat now {};
    if (name.starts_with("mode")) {
      EXPECT_TRUE(::lstat(f.c_str(), &now) == 0 && (now.st_mode & 07777) == 0600);
    }
    // The committed file is deleted (the server drops its chunks with it).
    auto state = env_->Sim().State();
    EXPECT_TRUE(state["files"].empty()) << state["files"].dump();
    env_->Sim().Script(c.held, json::array());
    fs::remove(f);
    (void)RemoveStubFile(env_->S("changing.bin"));
    for (const char* d : {"", "/"}) removexattr((env_->PrimaryRoot() + d).c_str(), ".cbvsig");
  }
}

// A read-only primary whose migration fails after its signature was written keeps its data
// and its attribute word, read-only bits included, whichever later step failed. The volume
// refuses the first signature write as a real volume does on a read-only file, so the bits
// are cleared for the second one.
TEST_F(MigrationRun, ReadOnlyPrimaryKeepsItsBitsWhenItsMigrationFailsLate) {
  const std::string held = "/api/v1/objects/put_metadata";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool touch = false;  // the primary's modification time moves while its metadata is held
  } cases[] = {
      {"metadata refused", [&] { env_->Sim().Script(held, json::array({json::object(), {{"status", 400}}})); }},
      {"stub not made", [&] { env_->Control("fail create /VOL1_KIV/.*.kivstub EIO"); }},
      {"primary changed before its stub",
       [&] { env_->Sim().Script(held, json::array({json::object(), {{"hold", "touched"}}})); }, true},
      {"primary not deleted", [&] { env_->Control("fail unlink /VOL1/ro.bin EBUSY"); }},
  };
  const std::uint32_t word = 0x1 | 0x40000 | 0x20;
  std::uint64_t run = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Sim().Reset();
    env_->Control("clear");
    const std::string f = env_->WriteRandom("ro.bin", 2500);
    const std::string before = migtest::Slurp(f);
    ASSERT_FALSE(setStatXattr(f.c_str(), static_cast<std::int32_t>(word)));
    env_->Control("fail setxattr /VOL1/ro.bin EACCES name=.cbvsig count=1");
    c.arrange();
    std::thread toucher;
    if (c.touch) {
      toucher = std::thread([&] {
        ChangeWhileHeld(env_->Sim(), held, 2, "touched", [&] {
          const struct timespec ts[2] = {{0, UTIME_OMIT}, {1400000000, 0}};
          ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
        });
      });
    }
    json report = Run(++run);
    if (toucher.joinable()) toucher.join();
    EXPECT_EQ(report["status"], "completed with errors") << report.dump();
    EXPECT_TRUE(env_->Sim().State()["files"].empty());
    EXPECT_FALSE(fs::exists(env_->S("ro.bin")));
    EXPECT_EQ(migtest::Slurp(f), before);
    EXPECT_EQ(static_cast<std::uint32_t>(GetExtendedAttributeValue(f.c_str())), word);
    env_->Sim().Script(held, json::array());
    env_->Control("clear");
    ASSERT_FALSE(setStatXattr(f.c_str(), 0));
    fs::remove(f);
    for (const char* d : {"", "/"}) removexattr((env_->PrimaryRoot() + d).c_str(), ".cbvsig");
  }
}

// The recall pools, for tests that recall what they migrated.
struct RecallPools {
  RecallPools() { InitRecallDispatcher(CurrentEnv().recall_pools); }
  ~RecallPools() { StopRecallDispatcher(CurrentEnv().recall_pools); }
};

// Migration then recall gives back the file whole, under its own name whatever its length,
// with its owner, group and mode.
TEST_F(MigrationRun, RoundTripKeepsLongNamesOwnerGroupAndMode) {
  RecallPools recall;
  struct Case {
    std::string rel;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  } cases[] = {
      {"long/" + std::string(255, 'n'), 0, 0, 0644},
      {"long/" + std::string(247, 'm'), 0, 0, 0640},
      {"long/" + std::string(246, 'k'), 0, 0, 0644},
      {"private.bin", 1000, 1000, 0600},
      {"group/shared.bin", 0, 1000, 02750},
  };
  std::vector<std::string> contents;
  for (const auto& c : cases) {
    const std::string f = env_->WriteRandom(c.rel, 3000 + contents.size());
    ASSERT_EQ(::chown(f.c_str(), c.uid, c.gid), 0) << c.rel;
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0) << c.rel;
    contents.push_back(migtest::Slurp(f));
  }
  json report = Run(300);
  EXPECT_EQ(report["status"], "completed") << report.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.rel.size() > 40 ? c.rel.substr(0, 10) + "... (" + std::to_string(c.rel.size()) + ")" : c.rel);
    struct stat st {};
    ASSERT_EQ(::lstat(env_->S(c.rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    ASSERT_FALSE(fs::exists(env_->P(c.rel)));
    EXPECT_EQ(RecallFile(CurrentEnv(), env_->P(c.rel), env_->S(c.rel), 301, env_->PrimaryRoot()), RecallStatus::kRecalled);
    EXPECT_EQ(migtest::Slurp(env_->P(c.rel)), contents[i]);
    ASSERT_EQ(::lstat(env_->P(c.rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_FALSE(fs::exists(env_->S(c.rel)));
  }
  for (const auto& e : fs::recursive_directory_iterator(env_->PrimaryRoot()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".download")) << e.path();
}

// Stubs beside primaries, as a kill in the stub phase or a writer re-creating a migrated
// file leaves them: the primary's data always wins, and no file is refused for good.
TEST_F(MigrationRun, StubBesidePrimaryNeverOutlivesTheNewerData) {
  RecallPools recall;
  const std::string original_a = migtest::Slurp(env_->WriteRandom("a.bin", 2100));
  const std::string original_b = migtest::Slurp(env_->WriteRandom("b.bin", 2200));
  EXPECT_EQ(Run(400)["status"], "completed");
  ASSERT_TRUE(fs::exists(env_->S("a.bin")));
  ASSERT_TRUE(fs::exists(env_->S("b.bin")));
  ASSERT_EQ(env_->Sim().State()["files"].size(), 2u);

  // a: edited after the migration; b: the unchanged primary a kill left behind; c and d: a
  // stub with no record beside the primary.
  env_->Write("a.bin", "edited after the migration");
  env_->Write("b.bin", original_b);
  const std::string c = migtest::Slurp(env_->WriteRandom("c.bin", 1500));
  const std::string d = migtest::Slurp(env_->WriteRandom("d.bin", 1600));
  for (const char* rel : {"c.bin", "d.bin"}) std::ofstream(env_->S(rel)) << "";

  // A recall keeps the newer primary and has the server forget the older copy.
  EXPECT_EQ(RecallFile(CurrentEnv(), env_->P("a.bin"), env_->S("a.bin"), 401, env_->PrimaryRoot()), RecallStatus::kRecalled);
  EXPECT_EQ(migtest::Slurp(env_->P("a.bin")), "edited after the migration");
  EXPECT_FALSE(fs::exists(env_->S("a.bin")));
  EXPECT_EQ(env_->Sim().State()["files"].size(), 1u);
  // A recall removes a stub with no record, and keeps the primary.
  EXPECT_NE(RecallFile(CurrentEnv(), env_->P("d.bin"), env_->S("d.bin"), 402, env_->PrimaryRoot()), RecallStatus::kRecalled);
  EXPECT_FALSE(fs::exists(env_->S("d.bin")));
  EXPECT_EQ(migtest::Slurp(env_->P("d.bin")), d);
  std::ofstream(env_->S("d.bin")) << "";

  // A migration undoes what stands beside b, c and d, and migrates every file anew.
  json report = Run(403);
  EXPECT_EQ(report["status"], "completed") << report.dump();
  EXPECT_EQ(env_->Sim().State()["files"].size(), 4u);
  const std::pair<const char*, std::string> expected[] = {
      {"a.bin", "edited after the migration"}, {"b.bin", original_b}, {"c.bin", c}, {"d.bin", d}};
  for (const auto& [rel, content] : expected) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(fs::exists(env_->P(rel)));
    EXPECT_EQ(RecallFile(CurrentEnv(), env_->P(rel), env_->S(rel), 404, env_->PrimaryRoot()), RecallStatus::kRecalled);
    EXPECT_EQ(migtest::Slurp(env_->P(rel)), content);
    EXPECT_FALSE(fs::exists(env_->S(rel)));
  }
  EXPECT_TRUE(env_->Sim().State()["files"].empty());
}

// A recall cut short leaves its temporary file beside the stub; when the file is then written
// anew on the primary, the migration that undoes the stub takes that file with it (the
// id-named one of a long name too), and leaves a "<name>.download" that is not the agent's.
TEST_F(MigrationRun, UndoneStubTakesTheTemporaryFilesOfItsRecall) {
  const std::string longname = "long/" + std::string(250, 'q');
  for (const std::string& rel : {longname, std::string("e.bin"), std::string("g.bin")}) env_->WriteRandom(rel, 2500);
  EXPECT_EQ(Run(500)["status"], "completed");
  auto id = GetFileID(env_->S(longname));
  ASSERT_TRUE(id) << id.error().Text();
  const std::string long_temp = env_->P("long/." + *id + ".download");
  for (const std::string& temp : {long_temp, env_->P("e.bin.download"), env_->P("g.bin.download")})
    std::ofstream(temp) << "part of a recall";
  ASSERT_FALSE(SetHiddenBit(long_temp, true));
  {  // e.bin's: cut short after it took the stub's .cbvsig, which took the hidden bit away
    char sig[4096];
    const ssize_t n = ::getxattr(env_->S("e.bin").c_str(), ".cbvsig", sig, sizeof sig);
    ASSERT_GT(n, 0);
    ASSERT_EQ(::setxattr(env_->P("e.bin.download").c_str(), ".cbvsig", sig, static_cast<std::size_t>(n), 0), 0);
  }
  for (const std::string& rel : {longname, std::string("e.bin"), std::string("g.bin")}) env_->WriteRandom(rel, 3000);

  // Files of 2 KiB or more: the migration leaves the small temporary files alone.
  const char* big = R"({"components":[{"type":"operand","args":{"rule":"fileSize","condition":"greaterThanOrEqualTo","criteria":"2"}}]})";
  EXPECT_EQ(Run(501, big)["status"], "completed");
  EXPECT_FALSE(fs::exists(long_temp));
  EXPECT_FALSE(fs::exists(env_->P("e.bin.download")));
  EXPECT_EQ(migtest::Slurp(env_->P("g.bin.download")), "part of a recall");
  EXPECT_TRUE(fs::exists(env_->S("e.bin")));
}

// A recall killed between the create of its temporary file and the hidden bit leaves an empty
// file: of a long name ".<file id>.download", which no later recall reuses once the stub is
// undone (a new migration gives the file a new id). The migration that undoes the stub takes
// it, and leaves an empty "<name>.download" of the plain form, which may be a user's, where
// it is (the next recall of that name takes it back).
TEST_F(MigrationRun, UndoneStubTakesTheEmptyTemporaryOfARecallKilledBeforeItsHiddenBit) {
  const std::string longname = "long/" + std::string(250, 'e');
  for (const std::string& rel : {longname, std::string("e.bin")}) env_->WriteRandom(rel, 2500);
  EXPECT_EQ(Run(510)["status"], "completed");
  auto id = GetFileID(env_->S(longname));
  ASSERT_TRUE(id) << id.error().Text();
  const std::string long_temp = env_->P("long/." + *id + ".download");
  for (const std::string& temp : {long_temp, env_->P("e.bin.download")}) std::ofstream{temp};
  EXPECT_TRUE(IsVolumeTemporary(long_temp));
  EXPECT_FALSE(IsVolumeTemporary(env_->P("e.bin.download")));
  for (const std::string& rel : {longname, std::string("e.bin")}) env_->WriteRandom(rel, 3000);

  const char* big = R"({"components":[{"type":"operand","args":{"rule":"fileSize","condition":"greaterThanOrEqualTo","criteria":"2"}}]})";
  EXPECT_EQ(Run(511, big)["status"], "completed");
  EXPECT_FALSE(fs::exists(long_temp));
  EXPECT_TRUE(fs::exists(env_->P("e.bin.download")));
  for (const std::string& rel : {longname, std::string("e.bin")}) EXPECT_TRUE(fs::exists(env_->S(rel))) << rel;
}

// A stub that a killed migration left unfinished under its temporary name ".<file id>.kivstub"
// (the id the primary's signature still names) is removed by the next migration of the file,
// read-only bits and all; one that no primary here names is left to the recall that meets it.
TEST_F(MigrationRun, NextMigrationRemovesTheUnfinishedStubOfAnEarlierOne) {
  RecallPools recall;
  const std::string content = migtest::Slurp(env_->WriteRandom("k/a.bin", 2500));
  EXPECT_EQ(Run(700)["status"], "completed");
  ASSERT_EQ(RecallFile(CurrentEnv(), env_->P("k/a.bin"), env_->S("k/a.bin"), 701, env_->PrimaryRoot()), RecallStatus::kRecalled);
  auto earlier = GetFileID(env_->P("k/a.bin"));
  ASSERT_TRUE(earlier && !earlier->empty());
  // As a kill leaves it: sized, signed, with the read-only bits of its primary's record.
  const std::string leftover = env_->S("k/." + *earlier + ".kivstub");
  const std::string other = env_->S("k/.3c9d6a0e-5b71-4f2a-8e64-19c0d2b7a5f3.kivstub");
  for (const std::string& t : {leftover, other}) {
    std::ofstream(t) << "";
    ASSERT_EQ(::truncate(t.c_str(), 2500), 0);
  }
  const std::string sig = GetX(env_->P("k/a.bin"), ".cbvsig");
  ASSERT_EQ(::setxattr(leftover.c_str(), ".cbvsig", sig.data(), sig.size(), 0), 0);
  ASSERT_FALSE(setStatXattr(leftover.c_str(), 0x1));

  EXPECT_EQ(Run(702)["status"], "completed");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(env_->P("k/a.bin")));
  auto now = GetFileID(env_->S("k/a.bin"));
  ASSERT_TRUE(now);
  EXPECT_NE(*now, *earlier);
  EXPECT_EQ(migtest::DownloadFile(env_->Sim(), *now), content);
}

// The temporary files of recalls cut short, whole or in part, are never migrated as files of
// their own; a user's file of such a name is.
TEST_F(MigrationRun, TemporaryFilesOfRecallsAreNotMigrated) {
  env_->WriteRandom("s.bin", 2500);
  EXPECT_EQ(Run(600)["status"], "completed");
  const std::string hidden = env_->WriteRandom("h.bin.download", 2500);
  ASSERT_FALSE(SetHiddenBit(hidden, true));
  const std::string marked = env_->WriteRandom("s.bin.download", 2500);  // took s.bin's .cbvsig
  char sig[4096];
  const ssize_t n = ::getxattr(env_->S("s.bin").c_str(), ".cbvsig", sig, sizeof sig);
  ASSERT_GT(n, 0);
  ASSERT_EQ(::setxattr(marked.c_str(), ".cbvsig", sig, static_cast<std::size_t>(n), 0), 0);
  env_->WriteRandom("user.download", 2500);

  EXPECT_EQ(Run(601)["status"], "completed");
  for (const char* rel : {"h.bin.download", "s.bin.download"}) {
    EXPECT_TRUE(fs::exists(env_->P(rel))) << rel;
    EXPECT_FALSE(fs::exists(env_->S(rel))) << rel;
  }
  EXPECT_TRUE(fs::exists(env_->S("user.download")));
}

// A file named like a temporary of the agent's stub, kivutil's stub or the flip's copy is
// one to the migration and the recall exactly when the volume's one question
// (IsVolumeTemporary) says so: then it stays where it is, never migrated; else it migrates
// and comes back as any file does. Either way a user's file keeps its name and its bytes. What
// a killed repair left on the secondary (a stub's signature, no migrated bit) is no stub to a
// recall-all: it stays for the repair to remove, and the stub it was built for is recalled
// whole.
TEST_F(MigrationRun, FilesNamedLikeTemporariesKeepTheirNameAndBytes) {
  RecallPools recall;
  const std::string names[] = {
      "t/.kivflip.f12.bin", "t/.kivflip.report.txt", "t/.kivutil-stub-4242-0",
      "t/.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.kivstub", "t/plain.bin",
  };
  std::map<std::string, std::string> content;
  std::map<std::string, bool> temporary;
  for (const std::string& rel : names) {
    content[rel] = migtest::Slurp(env_->WriteRandom(rel, 2500));
    temporary[rel] = IsVolumeTemporary(env_->P(rel));
  }
  EXPECT_FALSE(temporary["t/plain.bin"]);
  EXPECT_TRUE(temporary["t/.kivutil-stub-4242-0"]);
  EXPECT_TRUE(temporary["t/.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.kivstub"]);

  EXPECT_EQ(Run(800)["status"], "completed");
  for (const std::string& rel : names) {
    EXPECT_EQ(fs::exists(env_->P(rel)), temporary[rel]) << rel;
    EXPECT_EQ(fs::exists(env_->S(rel)), !temporary[rel]) << rel;
  }

  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string leftover = env_->S(base::Sprintf("t/.kivutil-stub-%d-0", dead));
  std::ofstream(leftover) << "";
  ASSERT_EQ(::truncate(leftover.c_str(), 2500), 0);
  const std::string sig = GetX(env_->S("t/plain.bin"), ".cbvsig");
  ASSERT_EQ(::setxattr(leftover.c_str(), ".cbvsig", sig.data(), sig.size(), 0), 0);

  policyrules::Policy everything;
  ASSERT_FALSE(everything.UnmarshalJSON(R"({"components":null})"));
  RecallFilesForVolumePath(CurrentEnv(), {3, 801, 1}, env_->PrimaryRoot(), everything, &pools_->Dispatcher().FileQ(),
                           {.PolicyType = RecallTypeRecallAll});
  EXPECT_EQ(GetX(leftover, ".cbvsig"), sig);
  for (const std::string& rel : names) {
    EXPECT_EQ(migtest::Slurp(env_->P(rel)), content[rel]) << rel;
    EXPECT_FALSE(fs::exists(env_->S(rel))) << rel;
  }
}

// A run names its volumes from one reading of the mount table and its files look nothing up in
// it again: on a table that did not change, a whole run reads it no more.
TEST_F(MigrationRun, AWholeRunReadsAnUnchangedMountTableNoMore) {
  env_->WriteRandom("a/one", 3000);
  env_->WriteRandom("b/two", 5000);
  vfs::MountTables& tables = CurrentEnv().mount_tables;
  tables.Current();
  const std::uint64_t before = tables.Reads();
  const json report = Run(93);
  EXPECT_EQ(report["status"], "completed") << report.dump();
  EXPECT_FALSE(fs::exists(env_->P("a/one")));
  EXPECT_EQ(tables.Reads(), before);
}
}  // namespace
}  // namespace agents
