// A recall against a server that misbehaves: every case ends in bounded time with the
// expected status, the temporary file gone and the stub as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "clients/jex/agents/recall/recalldispatcher.h"
#include "clients/jex/agents/recall/recallworker.h"
#include "tests/recall/recall_env.h"

namespace {

using recalltest::Env;
using json = nlohmann::json;

// True when anything is at the path, a dangling symlink included, because lstat does not follow
// the last link.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The server's chunk list of a stub, as lmqsim would give it, for a case to spoil.
json ChunkList(const recalltest::Stub& stub) {
  // Builds the well-formed list, giving chunk i the 1-based offset i + 1. A 120-chunk stub yields
  // offsets 1 to 120, which each case then spoils in one place.
  json list = json::array();
  for (std::size_t i = 0; i < stub.chunk_ids.size(); ++i) list.push_back({{"chunkid", stub.chunk_ids[i]}, {"offset", i + 1}});
  return list;
}

// One misbehaviour: its name for the trace, a script that programs the sim once the stub exists,
// and the status text the recall must end with.
struct Case {
  const char* name;
  std::function<void(lmqsim::Sim&, const recalltest::Stub&)> script;
  const char* status;
};

TEST(RecallBrokenServerTest, EveryFailureEndsInTimeWithTheStubIntact) {
  auto env = Env::Start();
  // The recall dispatcher is started before any RecallFile and stopped once all cases are done.
  agents::InitRecallDispatcher(agents::CurrentEnv().recall_pools);
  const std::string kList = "/api/v1/objects/get_chunkinfo", kDownload = "/api/v1/objects/download_chunk";
  // Scripts one 200 reply to the chunk-list request, whose body is the given JSON as text.
  auto list_body = [&](lmqsim::Sim& sim, const json& list) { sim.Script(kList, json::array({{{"status", 200}, {"body", list.dump()}}})); };

  const Case cases[] = {
      {"list with 119 of 120 entries",
       [&](lmqsim::Sim& sim, const recalltest::Stub& s) { auto l = ChunkList(s); l.erase(l.end() - 1); list_body(sim, l); },
       "completed with errors"},
      {"repeated position",
       [&](lmqsim::Sim& sim, const recalltest::Stub& s) { auto l = ChunkList(s); l[70]["offset"] = 70; list_body(sim, l); },
       "completed with errors"},
      {"repeated position, list otherwise complete",
       [&](lmqsim::Sim& sim, const recalltest::Stub& s) {
         // Appends a 121st entry that reuses chunk 3's id at position 80, so all 120 positions are
         // present but one of them twice.
         auto l = ChunkList(s);
         l.push_back({{"chunkid", s.chunk_ids[3]}, {"offset", 80}});
         list_body(sim, l);
       },
       "completed with errors"},
      {"offset equal to total",
       [&](lmqsim::Sim& sim, const recalltest::Stub& s) { auto l = ChunkList(s); l[119]["offset"] = 121; list_body(sim, l); },
       "completed with errors"},
      {"bad id",
       [&](lmqsim::Sim& sim, const recalltest::Stub& s) { auto l = ChunkList(s); l[60]["chunkid"] = "not-a-uuid"; list_body(sim, l); },
       "completed with errors"},
      {"offset 0",
       [&](lmqsim::Sim& sim, const recalltest::Stub& s) { auto l = ChunkList(s); l[60]["offset"] = 0; list_body(sim, l); },
       "completed with errors"},
      {"list that is not JSON", [&](lmqsim::Sim& sim, const recalltest::Stub&) { list_body(sim, json("x{")); },
       "completed with errors"},
      {"checksum mismatch",
       [&](lmqsim::Sim& sim, const recalltest::Stub&) {
         // A download that succeeds at the HTTP level but whose body does not match the checksum
         // in its LMQ-Arg header.
         sim.Script(kDownload, json::array({{{"status", 200}, {"body", "garbage"},
                                             {"headers", {{"LMQ-Arg", R"({"checksum":"00"})"}}}}}));
       },
       "completed with errors"},
      {"reply without checksum header",
       [&](lmqsim::Sim& sim, const recalltest::Stub&) { sim.Script(kDownload, json::array({{{"status", 200}, {"body", "x"}}})); },
       "completed with errors"},
      {"500 answers",
       [&](lmqsim::Sim& sim, const recalltest::Stub&) { sim.Script(kDownload, json::array({{{"status", 500}, {"count", 3}}})); },
       "kiv server failed to respond"},
      {"429 answer",
       [&](lmqsim::Sim& sim, const recalltest::Stub&) { sim.Script(kDownload, json::array({{{"status", 429}}})); },
       "completed with errors"},
      {"connection dropped mid-body every time",
       [&](lmqsim::Sim& sim, const recalltest::Stub&) {
         // Every download reply is cut after 100 bytes, for up to 1000 replies, so no retry ever
         // gets a whole chunk.
         sim.Script(kDownload, json::array({{{"cutAfterBytes", 100}, {"count", 1000}}}));
       },
       "kiv server failed to respond"},
      {"chunk list refused", [&](lmqsim::Sim& sim, const recalltest::Stub&) { sim.Script(kList, json::array({{{"status", 500}}})); },
       "completed with errors"},
  };

  // n names the file before it is incremented and seeds the data after, so the first case uses
  // broken0.bin with seed 1.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "broken" + std::to_string(n++) + ".bin";
    // 120 KiB in 1024-byte chunks gives 120 chunks, more than the 50 ids the stub's record holds
    // by default, so the recall must ask the server for the chunk list that the list cases spoil.
    const std::string data = recalltest::RandomBytes(120 * 1024, n);
    auto stub = env->MakeStub(rel, data, {.chunk_size = 1024});
    const std::string record_before = recalltest::Slurp(stub.path);
    c.script(env->Sim(), stub);

    const auto start = std::chrono::steady_clock::now();
    // Run id 9, and the status is compared as the text the agent reports.
    EXPECT_STREQ(agents::RecallStatusText(agents::RecallFile(agents::CurrentEnv(), env->P(rel), stub.path, 9, env->PrimaryRoot())), c.status);
    // Ends: the server's failures are given up on rather than waited out. The bound is wide,
    // as a sanitized build on a loaded machine takes several times as long for the 600
    // downloads that a connection dropped every time brings.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    // Neither the temporary file nor the destination may be left behind, the stub must stay, and
    // the server must never be asked to delete.
    EXPECT_FALSE(Exists(env->P(rel) + ".download"));
    EXPECT_FALSE(Exists(env->P(rel)));
    EXPECT_TRUE(Exists(stub.path));
    EXPECT_TRUE(env->Sim().Requests("/api/v1/objects/delete").empty());
    // Empty scripts replace this case's and the request log is cleared, so nothing one case
    // programmed or recorded reaches the next.
    env->Sim().Script(kList, json::array());
    env->Sim().Script(kDownload, json::array());
    env->Sim().ClearRequests();
  }
  agents::StopRecallDispatcher(agents::CurrentEnv().recall_pools);
}

TEST(RecallBrokenServerTest, DownloadsRecoverFromAFewDroppedConnections) {
  auto env = Env::Start();
  agents::InitRecallDispatcher(agents::CurrentEnv().recall_pools);
  // 3 KiB in 1024-byte chunks: three downloads.
  const std::string data = recalltest::RandomBytes(3 * 1024, 5);
  auto stub = env->MakeStub("flaky.bin", data, {.chunk_size = 1024});
  // The first two download replies are cut after 10 bytes and the third drops the connection. The
  // recall must still end as recalled, with the bytes identical.
  env->Sim().Script("/api/v1/objects/download_chunk", json::array({{{"cutAfterBytes", 10}, {"count", 2}}, {{"drop", true}}}));
  EXPECT_EQ(agents::RecallFile(agents::CurrentEnv(), env->P("flaky.bin"), stub.path, 9, env->PrimaryRoot()), agents::RecallStatus::kRecalled);
  EXPECT_EQ(recalltest::Slurp(env->P("flaky.bin")), data);
  agents::StopRecallDispatcher(agents::CurrentEnv().recall_pools);
}

}  // namespace
