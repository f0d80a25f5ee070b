// Move-on-modify on wuqfs volumes with lmqsim as the server, called through Go's own net/rpc
// client: a file is migrated (chunks on lmqsim, a stub with its .cbvsig), recalled by the
// agent's recall, then asked about; the queued requests run on the agent's own worker pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "base/system_path.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "clients/jex/agents/jobctl/rpcManager.h"
#include "clients/jex/agents/modify/file_status_handler.h"
#include "clients/jex/agents/modify/ttl_running.h"
#include "clients/jex/agents/platform/fileLocks.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "clients/jex/agents/platform/volevent.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/process/agent_context.h"
#include "clients/jex/agents/recall/recalldispatcher.h"
#include "clients/jex/agents/recall/run.h"
#include "tests/recall/recall_env.h"

namespace {

using nlohmann::json;
using recalltest::Env;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kChunk = 4 * kMiB;  // the agent's default chunksize
constexpr const char* kReportPath = "/api/v1/policy/ttl/update_ttl_info";

std::string Md5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string out(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  return out;
}

std::string Xattr(const std::string& path, const char* name) {
  std::string v(64 * 1024, '\0');
  const ssize_t n = ::getxattr(path.c_str(), name, v.data(), v.size());
  if (n < 0) return {};
  v.resize(static_cast<std::size_t>(n));
  return v;
}

// The SHA-256 of a file's bytes ("" when it cannot be read), so that failures print short.
std::string Digest(const std::string& path) {
  if (!fs::exists(path)) return "missing";
  return recalltest::Sha256Hex(recalltest::Slurp(path));
}

std::string Le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A recalled file: what the server holds of it.
struct Recalled {
  std::string rel, content, file_id;
  std::vector<std::string> chunk_ids;
  json ChunkInfos() const {
    json list = json::array();
    for (std::size_t i = 0; i < chunk_ids.size(); ++i)
      list.push_back({{"ChunkID", chunk_ids[i]}, {"Offset", i + 1},
                      {"Hash", Md5Base64(std::string_view(content).substr(i * kChunk, kChunk))}});
    return list;
  }
};

// A step of a move-on-modify request at which a test changes the file: the file system holds
// an operation (the wuqfs command `hold`, its gate "step", "FILE" standing for the file's
// name) until the change is made; with no hold, the server holds the report.
struct ChangeStep {
  std::string name;
  std::string hold;
};

class MoveOnModify : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env::Start();
    fs::create_directories(base::SystemPath("/var/lib/samba"));
    ASSERT_FALSE(agent_.share_locks.Open());
    std::ofstream(env_->PrimaryRoot() + "/._VELMARK/.vol.kiv") << recalltest::kPrimary << " " << recalltest::kSecondary
                                                                << "\n";
    agents::InitRecallDispatcher(agent_.recall_pools);
    // As the entry does: the stages handed to the workers, the methods added to the service
    // before it is first used.
    agent_.stages = agents::AgentStages(agent_);
    service_.AddJobControlMethods([this](rpc::Server& srv) { return agents::RegisterFileStatusMethods(srv, agent_.queues); });
    listener_.emplace(service_);  // the service is first used here
    auto port = listener_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value());
    addr_ = "127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    StopPool();
    agents::StopRecallDispatcher(agent_.recall_pools);
    listener_.reset();
  }

  // The move-on-modify pool (one worker) fed from TTLWorkerQ, as the agent runs it.
  void StartPool() {
    agents::DispatchSources sources = pools_.Own();
    sources.ttl = &agents::TTLWorkerQ();
    pools_.Start({.njob = 1, .nfile = 1, .npxtjob = 1, .npxtfile = 1, .nchunk = 1, .nttl = 1, .ndir = 1}, sources);
  }
  void StopPool() { pools_.Stop(); }

  // Migrates `content` (chunks and commit on lmqsim, the stub on the secondary), then recalls
  // it with the agent's recall work item.
  Recalled MigrateAndRecall(const std::string& rel, std::string content) {
    auto stub = env_->MakeStub(rel, content, {.chunk_size = kChunk});
    Recall(stub.path);
    EXPECT_EQ(Digest(env_->P(rel)), recalltest::Sha256Hex(content)) << "recalled";
    return {rel, std::move(content), stub.file_id, stub.chunk_ids};
  }
  // The agent's recall job has the server delete its copy afterwards; a file recalled on
  // access keeps it, and such files are what move-on-modify is for. The server answers the
  // delete without doing it, so that its chunks stay.
  void Recall(const std::string& stub) {
    const json kept = json::array({{{"status", 200}, {"body", "{}"}, {"count", 1000}}});
    env_->Sim().Script("/api/v1/objects/delete", kept);
    env_->Sim().Script("/api/v1/objects/delete_chunk_immediate", kept);
    agents::FileRequest item;
    item.Path = stub;
    item.Run.RunId = 5;
    item.RunStatus = std::make_shared<agents::StatusData>();
    item.SourceRoot = env_->SecondaryRoot();
    item.DestRoot = env_->PrimaryRoot();
    item.AuxillaryInfo.PolicyType = agents::RecallTypeRecall;
    agents::ProcessRecallWorkRequest(agents::CurrentEnv(), 1, item);
    env_->Sim().Script("/api/v1/objects/delete", json::array());
    env_->Sim().Script("/api/v1/objects/delete_chunk_immediate", json::array());
  }

  static json Request(const Recalled& f, const std::vector<std::string>& dirs, const std::string& name,
                      const std::string& volume = recalltest::kPrimary) {
    return {{"FileId", f.file_id}, {"FilePath", dirs}, {"VolumeName", volume}, {"Name", name},
            {"ChunkInfos", f.ChunkInfos()}};
  }
  json Call(const std::string& method, const json& arg) {
    return json::parse(lmqsim::RpcCall(addr_, method, arg.dump()));
  }
  // Waits (bounded) until the worker has finished the request of `arg`.
  void AwaitDone(const json& arg) const {
    const std::string key = agents::TTLRunningKey(arg["VolumeName"].get<std::string>(),
                                                  arg["FilePath"].get<std::vector<std::string>>(),
                                                  arg["Name"].get<std::string>());
    for (int i = 0; i < 6000 && agent_.queues.ttl_running.Contains(arg["FileId"], key); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(agent_.queues.ttl_running.Contains(arg["FileId"], key)) << "the request did not finish";
  }
  std::vector<json> Reports() const {
    std::vector<json> out;
    for (const json& r : env_->Sim().Requests(kReportPath)) out.push_back(r);
    return out;
  }
  // No share-mode entry is left in the database.
  static bool NoShareModeEntries() {
    FILE* p = ::popen(("tdbdump " + base::SystemPath("/var/lib/samba/locking.tdb")).c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    return out.find("key(") == std::string::npos;
  }
  // The .cbvsig a move-on-modify must write: the file id, the primary's modification time
  // and modifier id (from its velmark.metadata2), the geometry, the chunk ids in order.
  static std::string ExpectedRecord(const Recalled& f, const std::string& metadata2) {
    std::string rec = recalltest::UuidBytes(f.file_id);
    rec += metadata2.substr(48, 8) + metadata2.substr(224, 72);
    rec += Le64(kChunk) + Le64(f.content.size()) + recalltest::UuidBytes(f.file_id) + std::string("\x01\0\0\0", 4);
    for (std::size_t i = 0; i < f.chunk_ids.size() && i < 50; ++i) rec += recalltest::UuidBytes(f.chunk_ids[i]);
    return rec;
  }
  static std::string ReportBody(const Recalled& f, const std::string& dirs_json, const std::string& name,
                                bool in_use, bool modified) {
    return R"({"fileid":")" + f.file_id + R"(","path":)" + dirs_json + R"(,"volname":"VOL1","name":")" + name +
           R"(","err":null,"fileinuse":)" + (in_use ? "true" : "false") + R"(,"modified":)" +
           (modified ? "true" : "false") + "}";
  }

  json CallChangingAt(const std::string& method, const Recalled& f, const ChangeStep& step,
                      const std::function<void()>& change);
  void ExpectKeptAsModified(const std::string& method, const Recalled& f, const json& reply, const std::string& bytes,
                            bool report_held);
  using Arranged = std::pair<std::function<void()>, std::string>;  // a change, the bytes it leaves
  using Arrange = std::function<Arranged(const Recalled&)>;
  void ChangeAtEachStep(const std::string& folder, const std::vector<ChangeStep>& steps, std::uint64_t seed,
                        const Arrange& arrange, const std::function<void(const Recalled&)>& also = nullptr);

  std::unique_ptr<Env> env_;
  agents::AgentEnv agent_;  // this test's volume states, queues and tables
  agents::ScopedAgentEnv scoped_{agent_};
  agents::JobControlService service_{agent_};
  std::optional<agents::JobControlListener> listener_;
  std::string addr_;
  recalltest::TestPools pools_;
};

// migrate, recall, move-on-modify of the unchanged file, recall again: for both methods.
TEST_F(MoveOnModify, UnchangedRecalledFileBecomesAnExactStubAndRecallsAgain) {
  StartPool();
  for (const std::string method : {"FileStatusHandlerV2", "FileStatusHandler"}) {
    SCOPED_TRACE(method);
    const std::string name = method + ".bin";
    fs::create_directories(env_->P("dir"));
    const Recalled f = MigrateAndRecall("dir/" + name, recalltest::RandomBytes(2 * kChunk + 5000, name.size()));
    ASSERT_FALSE(fs::exists(env_->S(f.rel))) << "the recall removed the stub";
    const std::string metadata2 = Xattr(env_->P(f.rel), "velmark.metadata2");
    ASSERT_GE(metadata2.size(), 296u);
    env_->Sim().ClearRequests();

    // The file's own attribute bits go to the stub, with the migrated bit added; a read-only
    // file is no exception.
    const std::int32_t word = agents::GetExtendedAttributeValue(env_->P(f.rel).c_str()) | 0x20 |
                              static_cast<std::int32_t>(agents::KbpstatAttributeBits::ReadOnly);
    ASSERT_FALSE(agents::setStatXattr(env_->P(f.rel).c_str(), word));

    const json arg = Request(f, {"dir"}, name);
    const json reply = Call(method, arg);
    if (method == "FileStatusHandlerV2") {
      EXPECT_EQ(reply["HttpRespCode"], 0) << reply;
      EXPECT_FALSE(reply["Err"]);
      AwaitDone(arg);
      const auto reports = Reports();
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0]["body"], ReportBody(f, R"(["dir"])", name, false, false));
      EXPECT_EQ(reports[0]["headers"]["Content-Type"][0], "application/json");
      EXPECT_EQ(reports[0]["headers"]["Authorization"][0], "test-token");
    } else {
      EXPECT_EQ(reply["HttpRespCode"], 200) << reply;
      EXPECT_EQ(reply["JsonBytes"], R"({"modified":false})");
      EXPECT_TRUE(Reports().empty()) << "the synchronous method sends no report";
    }

    const std::string stub = env_->S(f.rel);
    EXPECT_FALSE(fs::exists(env_->P(f.rel))) << "the primary is gone";
    ASSERT_TRUE(fs::exists(stub));
    EXPECT_EQ(fs::file_size(stub), f.content.size());
    const std::string record = Xattr(stub, ".cbvsig");
    EXPECT_EQ(record.size(), 132u + 16u * 3u);
    EXPECT_EQ(record, ExpectedRecord(f, metadata2));
    EXPECT_EQ(agents::GetExtendedAttributeValue(stub.c_str()),
              static_cast<std::int32_t>(word | agents::KbpstatAttributeBits::Migrated));
    EXPECT_TRUE(agent_.files_in_use.Use(env_->P(f.rel))) << "the claim was released";
    agent_.files_in_use.Free(env_->P(f.rel));
    EXPECT_TRUE(NoShareModeEntries());

    Recall(stub);
    EXPECT_EQ(Digest(env_->P(f.rel)), recalltest::Sha256Hex(f.content)) << "the second recall gives the original bytes";
  }
}

// One row per request: the reply, the stub or none, the primary kept or gone, the report.
TEST_F(MoveOnModify, TableOfQueuedRequests) {
  StartPool();
  enum class Reply { kQueued, kOffline, kBadData };
  struct Row {
    std::string name;
    std::size_t size;
    std::function<void(const Recalled&, json&)> prepare;  // changes the file or the request
    Reply reply;
    bool stub;
    std::optional<std::pair<bool, bool>> report;  // fileinuse, modified; none when not queued
    std::function<void(const Recalled&)> after = nullptr;
  };
  const std::vector<Row> rows = {
      {"unchanged", kChunk, [](const Recalled&, json&) {}, Reply::kQueued, true, {{false, false}}},
      {"changed-third-chunk", 2 * kChunk + 300,
       [&](const Recalled& f, json&) {
         std::fstream io(env_->P(f.rel), std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(static_cast<std::streamoff>(2 * kChunk + 5));
         io.put(static_cast<char>(f.content[2 * kChunk + 5] ^ 0x55));
       },
       Reply::kQueued, false, {{false, true}}},
      {"short-last-chunk", kChunk + 1, [](const Recalled&, json&) {}, Reply::kQueued, true, {{false, false}}},
      {"hashes-with-spaces", kChunk + 10,
       [](const Recalled&, json& r) {
         r["ChunkInfos"][0]["Hash"] = "  " + r["ChunkInfos"][0]["Hash"].get<std::string>();
         r["ChunkInfos"][1]["Hash"] = r["ChunkInfos"][1]["Hash"].get<std::string>() + " ";
       },
       Reply::kQueued, true, {{false, false}}},
      {"unordered-list", kChunk + 10,
       [](const Recalled&, json& r) { std::swap(r["ChunkInfos"][0], r["ChunkInfos"][1]); }, Reply::kQueued, true,
       {{false, false}}},
      {"repeated-offset", kChunk + 10, [](const Recalled&, json& r) { r["ChunkInfos"][1]["Offset"] = 1; },
       Reply::kQueued, false, {{false, true}}},
      {"offset-zero", kChunk + 10,
       [](const Recalled&, json& r) {
         r["ChunkInfos"][0]["Offset"] = 0;
         r["ChunkInfos"][1]["Offset"] = 1;
       },
       Reply::kQueued, false, {{false, true}}},
      {"file-in-use", kChunk / 2,
       [&](const Recalled& f, json&) { ASSERT_TRUE(agent_.files_in_use.Use(env_->P(f.rel))); }, Reply::kQueued, false,
       {{true, false}}, [&](const Recalled& f) { agent_.files_in_use.Free(env_->P(f.rel)); }},
      {"offline-volume", kChunk / 2, [](const Recalled&, json&) { agents::OnVolumeOffline("VOL1"); }, Reply::kOffline,
       false, std::nullopt, [](const Recalled&) { agents::OnVolumeOnline("VOL1"); }},
      {"unknown-volume", kChunk / 2, [](const Recalled&, json& r) { r["VolumeName"] = "NOVOL"; }, Reply::kBadData,
       false, std::nullopt},
      {"dotdot-in-path", kChunk / 2, [](const Recalled&, json& r) { r["FilePath"] = {"t", "..", "t"}; },
       Reply::kBadData, false, std::nullopt},
      {"slash-in-name", kChunk / 2, [](const Recalled& f, json& r) { r["Name"] = "t/" + f.rel.substr(2); },
       Reply::kBadData, false, std::nullopt},
  };
  fs::create_directories(env_->P("t"));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string name = row.name + ".bin";
    const Recalled f = MigrateAndRecall("t/" + name, recalltest::RandomBytes(row.size, 100 + i));
    env_->Sim().ClearRequests();
    json arg = Request(f, {"t"}, name);
    row.prepare(f, arg);
    const std::string primary_before = recalltest::Slurp(env_->P(f.rel));

    const json reply = Call("FileStatusHandlerV2", arg);
    switch (row.reply) {
      case Reply::kQueued:
        EXPECT_EQ(reply["HttpRespCode"], 0) << reply;
        EXPECT_FALSE(reply["Err"]);
        AwaitDone(arg);
        break;
      case Reply::kOffline:
        EXPECT_TRUE(reply["Err"]);
        EXPECT_EQ(reply["HttpErrorCode"], "ErrAgentFailedRequest");
        EXPECT_EQ(reply["HttpErrorMessage"], "Volume offline: VOL1");
        break;
      case Reply::kBadData:
        EXPECT_TRUE(reply["Err"]);
        EXPECT_EQ(reply["HttpErrorCode"], "ErrQmvAgentIncorrectJobData");
        EXPECT_TRUE(reply["HttpErrorMessage"].get<std::string>().starts_with("Incorrect job data, ")) << reply;
        break;
    }
    if (row.after) row.after(f);

    EXPECT_EQ(fs::exists(env_->S(f.rel)), row.stub);
    EXPECT_EQ(fs::exists(env_->P(f.rel)), !row.stub) << "the primary goes only with a stub";
    if (row.stub) {
      const std::string record = Xattr(env_->S(f.rel), ".cbvsig");
      ASSERT_EQ(record.size(), 132u + 16u * f.chunk_ids.size());
      for (std::size_t c = 0; c < f.chunk_ids.size(); ++c)
        EXPECT_EQ(record.substr(132 + 16 * c, 16), recalltest::UuidBytes(f.chunk_ids[c])) << "chunk " << c + 1;
    } else {
      EXPECT_EQ(Digest(env_->P(f.rel)), recalltest::Sha256Hex(primary_before)) << "the primary is untouched";
    }
    const auto reports = Reports();
    if (row.report) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0]["body"], ReportBody(f, R"(["t"])", name, row.report->first, row.report->second));
    } else {
      EXPECT_TRUE(reports.empty());
    }
    EXPECT_TRUE(NoShareModeEntries());
  }
}

// A second request for a queued file is refused until the worker has finished it; a file of
// the same name in another folder is another file.
TEST_F(MoveOnModify, RunningSetRefusesTheSameFileOnly) {
  fs::create_directories(env_->P("a"));
  fs::create_directories(env_->P("b"));
  const Recalled a = MigrateAndRecall("a/x.bin", recalltest::RandomBytes(1000, 1));
  const Recalled b = MigrateAndRecall("b/x.bin", recalltest::RandomBytes(2000, 2));
  env_->Sim().ClearRequests();

  // The pool is not running yet: the first requests stay queued.
  EXPECT_EQ(Call("FileStatusHandlerV2", Request(a, {"a"}, "x.bin"))["HttpRespCode"], 0);
  EXPECT_EQ(Call("FileStatusHandlerV2", Request(b, {"b"}, "x.bin"))["HttpRespCode"], 0)
      << "same name, other folder";
  const json again = Call("FileStatusHandlerV2", Request(a, {"a"}, "x.bin"));
  EXPECT_FALSE(again["Err"]);
  EXPECT_EQ(again["HttpRespCode"], 200);
  EXPECT_EQ(again["JsonBytes"], "\"Job already running for file " + a.file_id + "\"");
  json other_id = Request(b, {"a"}, "x.bin");  // a new id for a file that is queued
  EXPECT_EQ(Call("FileStatusHandlerV2", other_id)["JsonBytes"], "\"Job already running for file " + b.file_id + "\"");

  StartPool();
  AwaitDone(Request(a, {"a"}, "x.bin"));
  AwaitDone(Request(b, {"b"}, "x.bin"));
  EXPECT_EQ(Reports().size(), 2u);
  EXPECT_TRUE(fs::exists(env_->S("a/x.bin")));
  EXPECT_TRUE(fs::exists(env_->S("b/x.bin")));
  EXPECT_FALSE(fs::exists(env_->P("a/x.bin")));
  EXPECT_FALSE(fs::exists(env_->P("b/x.bin")));
}

// The server refuses the report: the stub goes, the primary stays whole, the locks are free.
TEST_F(MoveOnModify, ReportAnswered500KeepsThePrimary) {
  StartPool();
  const Recalled f = MigrateAndRecall("r.bin", recalltest::RandomBytes(kChunk + 77, 9));
  // Read-only: the record's write clears the bit, the stub's removal must get past it, and the
  // primary must have it back.
  const std::int32_t word = agents::GetExtendedAttributeValue(env_->P(f.rel).c_str()) |
                            static_cast<std::int32_t>(agents::KbpstatAttributeBits::ReadOnly);
  ASSERT_FALSE(agents::setStatXattr(env_->P(f.rel).c_str(), word));
  env_->Sim().ClearRequests();
  env_->Sim().Script(kReportPath, json::array({{{"status", 500}, {"count", 1}}}));

  const json arg = Request(f, {}, "r.bin");
  EXPECT_EQ(Call("FileStatusHandlerV2", arg)["HttpRespCode"], 0);
  AwaitDone(arg);
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], 500);
  EXPECT_EQ(reports[0]["body"], ReportBody(f, "null", "r.bin", false, false));
  EXPECT_FALSE(fs::exists(env_->S(f.rel))) << "the stub was removed";
  EXPECT_EQ(Digest(env_->P(f.rel)), recalltest::Sha256Hex(f.content)) << "the primary is intact";
  EXPECT_TRUE(NoShareModeEntries());
  EXPECT_TRUE(agent_.files_in_use.Use(env_->P(f.rel))) << "the claim was released";
  agent_.files_in_use.Free(env_->P(f.rel));
  EXPECT_EQ(agents::GetExtendedAttributeValue(env_->P(f.rel).c_str()), word) << "the primary keeps its attribute bits";
}

// A file of 120 chunks: the stub's record keeps the first 50 ids of the list.
TEST_F(MoveOnModify, LongChunkListKeepsTheFirstFiftyIds) {
  const std::size_t chunks = 120;
  const std::string path = env_->P("long.bin");
  { std::ofstream(path, std::ios::binary); }
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(chunks * kChunk)), 0);  // sparse: zeros
  const std::string zero_hash = Md5Base64(std::string(kChunk, '\0'));
  json list = json::array();
  std::vector<std::string> ids;
  for (std::size_t i = 1; i <= chunks; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
    ids.push_back(id);
    list.push_back({{"ChunkID", id}, {"Offset", i}, {"Hash", zero_hash}});
  }
  const std::string file_id = "11111111-2222-4333-8444-555555555555";
  const json reply = Call("FileStatusHandler", {{"FileId", file_id}, {"FilePath", json::array()}, {"VolumeName", "VOL1"},
                                                {"Name", "long.bin"}, {"ChunkInfos", list}});
  EXPECT_EQ(reply["JsonBytes"], R"({"modified":false})") << reply;
  EXPECT_FALSE(fs::exists(path));
  const std::string record = Xattr(env_->S("long.bin"), ".cbvsig");
  ASSERT_EQ(record.size(), 132u + 16u * 50u);
  EXPECT_EQ(record.substr(0, 16), recalltest::UuidBytes(file_id));
  EXPECT_EQ(record.substr(104, 8), Le64(chunks * kChunk)) << "the file size";
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(record.substr(132 + 16 * i, 16), recalltest::UuidBytes(ids[i]));
}

// The synchronous method's other answers.
TEST_F(MoveOnModify, SynchronousRequestAnswers) {
  fs::create_directories(env_->P("s"));
  const Recalled changed = MigrateAndRecall("s/changed.bin", recalltest::RandomBytes(kChunk + 10, 21));
  { std::ofstream(env_->P(changed.rel), std::ios::app) << "more"; }
  const Recalled busy = MigrateAndRecall("s/busy.bin", recalltest::RandomBytes(100, 22));
  env_->Sim().ClearRequests();

  struct Case {
    std::string name;
    json arg;
    std::function<void()> before, after;
    bool err;
    int code;
    std::string code_name, message_or_json;
  };
  const std::vector<Case> cases = {
      {"changed", Request(changed, {"s"}, "changed.bin"), [] {}, [] {}, false, 200, "", R"({"modified":true})"},
      {"not-on-primary", Request(changed, {"s"}, "gone.bin"), [] {}, [] {}, false, 200, "", R"({"modified":false})"},
      {"in-use", Request(busy, {"s"}, "busy.bin"), [&] { ASSERT_TRUE(agent_.files_in_use.Use(env_->P(busy.rel))); },
       [&] { agent_.files_in_use.Free(env_->P(busy.rel)); }, true, 500, "ErrAgentFailedRequest",
       "Failed to update lock locally for file " + env_->P(busy.rel) +
           " , file may be in use by another process, will not do move on modify for file.\n"},
      {"offline", Request(busy, {"s"}, "busy.bin"), [] { agents::OnVolumeOffline("VOL1"); },
       [] { agents::OnVolumeOnline("VOL1"); }, true, 400, "ErrAgentFailedRequest", "Volume offline: VOL1"},
      {"dotdot", Request(busy, {".."}, "busy.bin"), [] {}, [] {}, true, 400, "ErrQmvAgentIncorrectJobData", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const json reply = Call("FileStatusHandler", c.arg);
    c.after();
    EXPECT_EQ(reply["Err"], c.err) << reply;
    if (c.err) {
      EXPECT_EQ(reply["HttpErrorCode"], c.code_name);
      if (!c.message_or_json.empty()) {
        EXPECT_EQ(reply["HttpErrorMessage"], c.message_or_json);
      }
    } else {
      EXPECT_EQ(reply["HttpRespCode"], c.code);
      EXPECT_EQ(reply["JsonBytes"], c.message_or_json);
    }
    EXPECT_TRUE(NoShareModeEntries()) << "the share-mode entry is given back";
  }
  EXPECT_TRUE(fs::exists(env_->P(changed.rel)));
  EXPECT_TRUE(fs::exists(env_->P(busy.rel)));
  EXPECT_FALSE(fs::exists(env_->S(changed.rel)));
  EXPECT_FALSE(fs::exists(env_->S(busy.rel)));
  EXPECT_TRUE(Reports().empty());
}

// Rewrites a file's first 4 KiB in place, synced, and puts back the access and modification
// times it had when this was made: nothing but its change time tells. The file is opened
// here, before the agent reads it, so that the rewrite needs no open of its own later.
class Rewriter {
 public:
  explicit Rewriter(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)) {
    struct stat st {};
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::fstat(fd_, &st), 0);
    times_[0] = st.st_atim;
    times_[1] = st.st_mtim;
  }
  ~Rewriter() { ::close(fd_); }
  // The file's bytes once rewritten.
  static std::string After(std::string content) { return content.replace(0, kBytes.size(), kBytes); }
  void operator()() const {
    ASSERT_EQ(::pwrite(fd_, kBytes.data(), kBytes.size(), 0), static_cast<ssize_t>(kBytes.size()));
    ASSERT_EQ(::fsync(fd_), 0);
    ASSERT_EQ(::futimens(fd_, times_), 0);
  }

 private:
  static inline const std::string kBytes = recalltest::RandomBytes(4096, 4242);
  int fd_;
  struct timespec times_[2] {};
};

// Asks `method` about `f` and makes `change` while the request is held at `step`; the reply.
json MoveOnModify::CallChangingAt(const std::string& method, const Recalled& f, const ChangeStep& step,
                                  const std::function<void()>& change) {
  std::thread writer;
  if (step.hold.empty()) {
    env_->Sim().Script(kReportPath, json::array({{{"hold", "report"}}}));
    writer = std::thread([&] {
      try {
        env_->Sim().AwaitReceived(kReportPath, 1);
        change();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      env_->Sim().OpenGate("report");
    });
  } else {
    std::string hold = step.hold;
    if (const auto at = hold.find("FILE"); at != std::string::npos) hold.replace(at, 4, fs::path(f.rel).filename());
    env_->Control(hold);
    writer = std::thread([&] {
      bool held = false;
      for (int i = 0; i < 3000 && !held; ++i) {
        auto state = env_->Fs().ControlState();
        held = state && state->find("held step\n") != std::string::npos;
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(held) << "the step was not reached";
      if (held) change();
      env_->Control("open step");
    });
  }
  const json arg = Request(f, {fs::path(f.rel).parent_path().string()}, fs::path(f.rel).filename());
  const json reply = Call(method, arg);
  if (method == "FileStatusHandlerV2") AwaitDone(arg);
  writer.join();
  env_->Control("clear");
  env_->Sim().Script(kReportPath, json::array());
  return reply;
}

// The file holds `bytes` on the primary and has no stub, the request said it was modified (a
// queued one once, or twice when the change came while the server held its first report), and
// nothing of the request is left held.
void MoveOnModify::ExpectKeptAsModified(const std::string& method, const Recalled& f, const json& reply,
                                        const std::string& bytes, bool report_held) {
  EXPECT_EQ(Digest(env_->P(f.rel)), recalltest::Sha256Hex(bytes)) << "the primary keeps its new bytes";
  const fs::path folder = fs::path(env_->S(f.rel)).parent_path();
  if (fs::exists(folder)) {
    EXPECT_TRUE(fs::is_empty(folder)) << "no stub, nothing left on the secondary";
  }
  if (method == "FileStatusHandlerV2") {
    // A change found only after the report had gone is reported again.
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), report_held ? 2u : 1u);
    const std::string dirs = "[\"" + fs::path(f.rel).parent_path().string() + "\"]";
    EXPECT_EQ(reports.back()["body"], ReportBody(f, dirs, fs::path(f.rel).filename(), false, true))
        << "reported modified";
  } else {
    EXPECT_EQ(reply["HttpRespCode"], 200) << reply;
    EXPECT_EQ(reply["JsonBytes"], R"({"modified":true})") << reply;
  }
  EXPECT_TRUE(NoShareModeEntries());
  EXPECT_TRUE(agent_.files_in_use.Use(env_->P(f.rel))) << "the claim was released";
  agent_.files_in_use.Free(env_->P(f.rel));
}

// A synchronous request for a file that a queued request is stubbing is refused, and leaves
// the worker's share-mode entry standing: the file stays closed to CIFS clients until the
// worker has deleted its primary.
TEST_F(MoveOnModify, SynchronousRequestRefusedForAFileInWorkLeavesTheWorkersEntry) {
  StartPool();
  fs::create_directories(env_->P("w"));
  const Recalled f = MigrateAndRecall("w/x.bin", recalltest::RandomBytes(kChunk + 5, 31));
  env_->Sim().ClearRequests();
  json refused;
  bool entry_stood = false;
  CallChangingAt("FileStatusHandlerV2", f, {"while-its-stub-is-made", "hold create * step"}, [&] {
    refused = Call("FileStatusHandler", Request(f, {"w"}, "x.bin"));
    entry_stood = !NoShareModeEntries();
  });
  EXPECT_EQ(refused["Err"], true) << refused;
  EXPECT_EQ(refused["HttpErrorMessage"], "Failed to update lock locally for file " + env_->P(f.rel) +
                                             " , file may be in use by another process, will not do move on modify "
                                             "for file.\n");
  EXPECT_TRUE(entry_stood) << "the worker's share-mode entry stands while it works";
  EXPECT_FALSE(fs::exists(env_->P(f.rel))) << "the worker stubbed the file";
  EXPECT_TRUE(fs::exists(env_->S(f.rel)));
  EXPECT_TRUE(NoShareModeEntries());
}

// For both methods and each step (the synchronous method has no report to hold): a recalled
// file of three chunks, the last one short, in `folder`, is changed at that step by the
// change `arrange` makes ready, and must then hold the bytes it gives.
void MoveOnModify::ChangeAtEachStep(const std::string& folder, const std::vector<ChangeStep>& steps,
                                    std::uint64_t seed, const Arrange& arrange,
                                    const std::function<void(const Recalled&)>& also) {
  fs::create_directories(env_->P(folder));
  for (const std::string method : {"FileStatusHandlerV2", "FileStatusHandler"}) {
    for (const ChangeStep& step : steps) {
      if (method == "FileStatusHandler" && step.hold.empty()) continue;
      const std::string name = method + "-" + step.name + ".bin";
      SCOPED_TRACE(folder + "/" + name);
      const Recalled f = MigrateAndRecall(folder + "/" + name, recalltest::RandomBytes(2 * kChunk + 4096, ++seed));
      env_->Sim().ClearRequests();
      const auto [change, bytes] = arrange(f);
      const json reply = CallChangingAt(method, f, step, change);
      ExpectKeptAsModified(method, f, reply, bytes, step.hold.empty());
      if (also) also(f);
    }
  }
}

// A same-size rewrite with the old times put back, landing at each step of a request from
// the first read of the file to the deletion of its primary, for both methods: the file is
// reported modified, keeps its new bytes as a primary, and has no stub.
TEST_F(MoveOnModify, RewriteWithTheOldTimesPutBackIsSeenAtEachStep) {
  StartPool();
  ChangeAtEachStep("m",
                   {
                       {"as-it-is-opened", "hold open /VOL1/m/FILE step"},
                       {"while-it-is-read", "hold read /VOL1/m/FILE step skip=2"},
                       {"after-its-read", "hold getattr /VOL1_KIV/m/FILE step"},  // the stub's place is looked at
                       {"while-its-signature-is-built", "hold getxattr /VOL1/m/FILE step name=velmark.metadata2"},
                       {"while-its-stub-is-made", "hold create * step"},
                       {"while-the-report-is-held", ""},
                   },
                   300, [&](const Recalled& f) {
                     auto rewrite = std::make_shared<Rewriter>(env_->P(f.rel));
                     return Arranged{[rewrite] { (*rewrite)(); }, Rewriter::After(f.content)};
                   });
}

// Another file of the same size and times, with an attribute word of its own, renamed over
// the file once it was read: the file that took its name stays, whole, with its word, and is
// reported modified; nothing is stubbed. Only steps at which no operation on the file itself
// is held: the volume keeps a file that an operation is working on from being renamed over
// until the operation ends.
TEST_F(MoveOnModify, FileRenamedOverTheFileAfterItsReadIsKept) {
  StartPool();
  auto words = std::make_shared<std::map<std::string, std::int32_t>>();  // the other file's word by name
  ChangeAtEachStep(
      "r",
      {
          {"after-its-read", "hold getattr /VOL1_KIV/r/FILE step"},
          {"while-its-stub-is-made", "hold create * step"},
          {"while-the-report-is-held", ""},
      },
      400,
      [&](const Recalled& f) {
        const std::string other = env_->P("r/.incoming");
        std::string bytes = recalltest::RandomBytes(f.content.size(), f.content.size() + 400);
        std::ofstream(other, std::ios::binary) << bytes;
        const std::int32_t word = agents::GetExtendedAttributeValue(env_->P(f.rel).c_str());
        EXPECT_NE(word, -1);
        (*words)[f.rel] = word ^ static_cast<std::int32_t>(agents::KbpstatAttributeBits::Hidden);
        EXPECT_FALSE(agents::setStatXattr(other.c_str(), (*words)[f.rel]));
        struct stat st {};
        EXPECT_EQ(::stat(env_->P(f.rel).c_str(), &st), 0);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        EXPECT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
        const std::string path = env_->P(f.rel);
        return Arranged{[other, path] { ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0); }, std::move(bytes)};
      },
      [&](const Recalled& f) {
        EXPECT_EQ(agents::GetExtendedAttributeValue(env_->P(f.rel).c_str()), (*words)[f.rel])
            << "the file that took the name keeps its own attribute word";
      });
}

// A recalled file that now has the name of a temporary (here kivutil's stub) is no user's file
// to move-on-modify: no stub is made for it and it stays whole where it is.
TEST_F(MoveOnModify, AFileNamedLikeATemporaryStaysAsItIs) {
  StartPool();
  fs::create_directories(env_->P("t"));
  Recalled f = MigrateAndRecall("t/plain.bin", recalltest::RandomBytes(kChunk + 10, 7));
  const std::string name = ".kivutil-stub-4242-0";
  fs::rename(env_->P(f.rel), env_->P("t/" + name));
  f.rel = "t/" + name;
  const std::string before = Digest(env_->P(f.rel));
  const json arg = Request(f, {"t"}, name);
  const json reply = Call("FileStatusHandlerV2", arg);
  EXPECT_EQ(reply["HttpRespCode"], 0) << reply;
  AwaitDone(arg);
  EXPECT_FALSE(fs::exists(env_->S(f.rel)));
  EXPECT_EQ(Digest(env_->P(f.rel)), before);
  EXPECT_TRUE(NoShareModeEntries());
}

}  // namespace
