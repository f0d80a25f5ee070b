// The migration's calls to the lmq server, against lmqsim: chunk upload, commits, deletes and
// metadata entries, with their retry tables and result codes.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>

#include "base/gojson.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/migrate/commit.h"
#include "clients/jex/agents/migrate/put_metadata.h"
#include "clients/jex/agents/migrate/upload.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/process/agent_context.h"
#include "shared/httpclient/servers.h"
#include "tests/migration/migration_env.h"

namespace agents {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Fixture: each test starts a fresh migtest environment whose lmqsim server records every request
// and replies from per-path scripts. The helpers add the "/api/v1/" prefix, so tests name server
// paths relatively.
class ServerCalls : public ::testing::Test {
 protected:
  void SetUp() override { env_ = migtest::Env::Start(); }
  lmqsim::Sim& Sim() { return env_->Sim(); }
  // A script is a list of reply steps for one path. A step may carry status, body, drop or html,
  // and count repeats it that many sends. The table cases below rely on this: "eleven 503" with
  // count 11 is followed by a success on send twelve.
  void Script(const std::string& path, const json& steps) { Sim().Script("/api/v1/" + path, steps); }
  json Requests(const std::string& path) { return Sim().Requests("/api/v1/" + path); }

  // Uploads `len` bytes of `buffer_content` (the buffer may hold more) at `offset`.
  ChunkInfo Upload(const std::string& buffer_content, std::int64_t len, std::int64_t offset = 0) {
    // The channel has room for one ChunkInfo. Because UploadChunk runs on this thread, its single
    // result waits there and is read afterwards with TryRecv.
    auto results = std::make_shared<base::Chan<ChunkInfo>>(1);
    auto wg = std::make_shared<base::WaitGroup>();
    // The group is raised once before the call. The zero check after the call shows that
    // UploadChunk marks it done before it returns.
    wg->Add();
    ChunkRequest req;
    req.File = "/VOL1/f";
    req.Chunksize = len;
    req.Offset = offset;
    req.Run = {.TierId = 7, .RunId = 99};
    req.Wg = wg;
    req.Chunks = results;
    // The buffer is handed over as an owned pointer. The EXPECT_FALSE after the call shows that
    // UploadChunk has taken it from the request.
    req.BufferPtr = std::make_unique<ChunkData>(buffer_content.begin(), buffer_content.end());
    UploadChunk(CurrentEnv(), req);
    EXPECT_EQ(wg->Count(), 0);
    EXPECT_FALSE(req.BufferPtr) << "the buffer goes back to the pool";
    ChunkInfo out;
    // kValue means a result was waiting. Without one, `out` stays default-constructed and the test
    // fails here.
    EXPECT_EQ(results->TryRecv(out), base::RecvStatus::kValue);
    return out;
  }

  std::unique_ptr<migtest::Env> env_;
};

// The chunk length, not the buffer size, bounds what is sent and hashed.
TEST_F(ServerCalls, ChunkBodyAndChecksumCoverTheChunkLengthOnly) {
  // A pooled buffer with stale bytes behind a one-byte chunk.
  auto info = Upload(std::string("Z") + std::string(99, 'q'), 1, 4096);
  EXPECT_EQ(info.ChunkUploadStatus, kChunkUploaded);
  EXPECT_EQ(info.Offset, 4096);
  auto reqs = Requests("objects/upload_chunk");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], "Z");
  // The Lmq-Arg header is compared as exact text. Key order (runid, tierid, checksum) therefore
  // matters, and the checksum must be that of the one sent byte.
  EXPECT_EQ(reqs[0]["headers"]["Lmq-Arg"][0], R"({"runid":99,"tierid":7,"checksum":")" + ChunkHash(std::string_view("Z")) + "\"}");
  // This pins ChunkHash to a fixed value, so a changed hash function fails here even when header
  // and helper still agree with each other.
  EXPECT_EQ(ChunkHash(std::string_view("Z")), "IcLllTHIcQFW00o8MKyB1Q==");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"][0], "binary/octet-stream");
  EXPECT_EQ(reqs[0]["headers"]["Authorization"][0], "test-token");
  auto chunks = Sim().State()["chunks"];
  ASSERT_EQ(chunks.size(), 1u);
  // The id the simulator stored must be the one reported back as ChunkNo.
  EXPECT_EQ(chunks[0]["chunkid"], info.ChunkNo);
}

TEST_F(ServerCalls, ChunkResultCodesByReply) {
  // The scoped clock receives the retry pauses, so twelve sends finish without real waiting.
  migtest::ScopedInstantClock clock;
  // Each row gives a reply script with the code, send count and id it should yield. A 503 or a
  // dropped connection is retried up to twelve sends in all: eleven then success takes 12 sends,
  // ten drops then success takes 11. A 504 is retried, and the 500 that follows ends it after 2
  // sends. 429 and 400 are refused at once. A 200 with "{}" counts as uploaded but has no id, and
  // a 204 without a body is a bad reply.
  struct Case {
    const char* name;
    json steps;
    std::int32_t code;
    std::size_t sends;
    bool has_id;
  } cases[] = {
      {"eleven 503 then 200", json::array({{{"status", 503}, {"count", 11}}}), kChunkUploaded, 12, true},
      {"twelve 503", json::array({{{"status", 503}, {"count", 12}}}), kChunkServerError, 12, false},
      {"504 then 500", json::array({{{"status", 504}}, {{"status", 500}}}), kChunkServerError, 2, false},
      {"429 is not retried", json::array({{{"status", 429}}}), kChunkRefused, 1, false},
      {"400 is not retried", json::array({{{"status", 400}}}), kChunkRefused, 1, false},
      {"200 with {} has no id", json::array({{{"status", 200}, {"body", "{}"}}}), kChunkUploaded, 1, false},
      {"201 is success", json::array({{{"status", 201}, {"body", R"({"chunkid":"c-1"})"}}}), kChunkUploaded, 1, true},
      {"204 without a body", json::array({{{"status", 204}}}), kChunkBadReply, 1, false},
      {"511 is an error", json::array({{{"status", 511}}}), kChunkServerError, 1, false},
      {"dropped twelve times", json::array({{{"drop", true}, {"count", 12}}}), kChunkRequestFailed, 12, false},
      {"dropped ten times then stored", json::array({{{"drop", true}, {"count", 10}}}), kChunkUploaded, 11, true},
  };
  for (const auto& c : cases) {
    Sim().ClearRequests();
    Script("objects/upload_chunk", c.steps);
    auto info = Upload("abc", 3, 8);
    EXPECT_EQ(info.ChunkUploadStatus, c.code) << c.name;
    EXPECT_EQ(Requests("objects/upload_chunk").size(), c.sends) << c.name;
    EXPECT_EQ(!info.ChunkNo.empty(), c.has_id) << c.name;
    // The requested offset 8 is echoed only on success; every other code reports 0.
    EXPECT_EQ(info.Offset, c.code == kChunkUploaded ? 8 : 0) << c.name;
    // The path's script is emptied after each case, so leftover steps cannot leak into the next
    // case.
    Script("objects/upload_chunk", json::array());
  }
}

TEST_F(ServerCalls, SixthSendGoesToTheSecondDataServer) {
  migtest::ScopedInstantClock clock;
  // A data server that refuses connections, and the gateway (lmqsim) behind it.
  ASSERT_FALSE(httpclient::SetServers({Sim().Https()}, {"127.0.0.1:1"}));
  auto info = Upload("abc", 3);
  EXPECT_EQ(info.ChunkUploadStatus, kChunkUploaded);
  EXPECT_EQ(Requests("objects/upload_chunk").size(), 1u);
  const auto pauses = clock->Pauses();
  EXPECT_EQ(pauses, std::vector<base::Clock::Duration>(5, 1s)) << "five refused sends one second apart";
}

// Retry pauses must come from the stage's own context, not from the globally installed one.
TEST_F(ServerCalls, ChunkStagePausesOnTheClockOfTheContextItIsBuiltWith) {
  // The installed context keeps a clock of its own: a stage that reached for it instead of
  // its own context's would put its pauses there.
  migtest::ScopedInstantClock installed;
  AgentEnv own;
  migtest::InstantClock clock;
  own.SetClock(clock);
  // AgentStages binds the stage set to `own`, whose clock is `clock`. A pause that landed on
  // `installed` would show the stage reached past its context.
  const Stages stages = AgentStages(own);

  // Two busy replies, then the default success: three sends and two pauses. Busy replies pause 2s
  // here, against 1s for refused connections above.
  Script("objects/upload_chunk", json::array({{{"status", 503}, {"count", 2}}}));
  auto results = std::make_shared<base::Chan<ChunkInfo>>(1);
  auto wg = std::make_shared<base::WaitGroup>();
  wg->Add();
  ChunkRequest req;
  req.File = "/VOL1/f";
  req.Chunksize = 3;
  req.Run = {.TierId = 7, .RunId = 99};
  req.Wg = wg;
  req.Chunks = results;
  req.BufferPtr = std::make_unique<ChunkData>(3, 'x');
  stages.chunks->UploadChunk(req);

  ChunkInfo info;
  ASSERT_EQ(results->TryRecv(info), base::RecvStatus::kValue);
  EXPECT_EQ(info.ChunkUploadStatus, kChunkUploaded);
  EXPECT_EQ(wg->Count(), 0);
  EXPECT_EQ(Requests("objects/upload_chunk").size(), 3u);
  EXPECT_EQ(clock.Pauses(), std::vector<base::Clock::Duration>(2, 2s)) << "two busy replies, two seconds apart";
  EXPECT_TRUE(installed->Pauses().empty()) << "the installed context's clock is not the stage's";
}

// Recorded bodies are strings; parsing them lets tests compare fields instead of text.
json CommitBody(const json& req) { return json::parse(req["body"].get<std::string>()); }

// Uploads three one-byte chunks "a", "b" and "c" through the installed context. It builds commit
// data for job 5 with entries at offsets 1, 2 and 3 in upload order, and fills `ids` in that same
// order so tests can write the expected bodies.
ChunkCommitData ThreeChunks(lmqsim::Sim& sim, std::vector<std::string>& ids) {
  ChunkCommitData data{.JobId = 5, .FileId = "", .Entries = {}};
  for (int i = 0; i < 3; ++i) {
    auto results = std::make_shared<base::Chan<ChunkInfo>>(1);
    auto wg = std::make_shared<base::WaitGroup>();
    wg->Add();
    ChunkRequest req;
    req.Chunksize = 1;
    req.Wg = wg;
    req.Chunks = results;
    req.BufferPtr = std::make_unique<ChunkData>(1, static_cast<char>('a' + i));
    UploadChunk(CurrentEnv(), req);
    ChunkInfo info;
    results->TryRecv(info);
    ids.push_back(info.ChunkNo);
    data.Entries.push_back({info.ChunkNo, i + 1});
  }
  (void)sim;
  return data;
}

TEST_F(ServerCalls, SplitCommitSendsTheEntriesInByteOrderToBothPhases) {
  std::vector<std::string> ids;
  auto data = ThreeChunks(Sim(), ids);
  // The split commit sends commit_db first, then commit_es with the file id commit_db produced;
  // that id is also the return value.
  auto res = NotifyMetaDataOnUploadFinishSplit(CurrentEnv().Clock(), data, "/VOL1/f", 5);
  ASSERT_TRUE(res) << res.error().Text();
  auto db = Requests("objects/upload_chunk/commit_db");
  auto es = Requests("objects/upload_chunk/commit_es");
  ASSERT_EQ(db.size(), 1u);
  ASSERT_EQ(es.size(), 1u);
  // The entries keep the order given, offsets 1, 2 and 3, and the body text must match exactly,
  // key order included.
  EXPECT_EQ(db[0]["body"], R"({"jobid":5,"fileid":"","entries":[{"chunkid":")" + ids[0] + R"(","offset":1},{"chunkid":")" +
                               ids[1] + R"(","offset":2},{"chunkid":")" + ids[2] + R"(","offset":3}]})");
  // commit_db carries no Content-Type header, whereas the file delete below sends
  // application/json.
  EXPECT_FALSE(db[0]["headers"].contains("Content-Type"));
  EXPECT_EQ(CommitBody(es[0])["fileid"], *res);
  // Both phases must carry identical entry lists.
  EXPECT_EQ(CommitBody(es[0])["entries"], CommitBody(db[0])["entries"]);
  EXPECT_TRUE(Sim().State()["files"][0]["esDone"]);
}

TEST_F(ServerCalls, OlderServerIsCommittedWithTheLegacyCall) {
  std::vector<std::string> ids;
  auto data = ThreeChunks(Sim(), ids);
  // An html reply to commit_db makes the call fall back to the single legacy commit path and skip
  // commit_es altogether.
  Script("objects/upload_chunk/commit_db", json::array({{{"html", true}}}));
  auto res = NotifyMetaDataOnUploadFinishSplit(CurrentEnv().Clock(), data, "/VOL1/f", 5);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(Requests("objects/upload_chunk/commit").size(), 1u);
  EXPECT_EQ(Requests("objects/upload_chunk/commit_es").size(), 0u);
  EXPECT_EQ(Sim().State()["files"][0]["committed"], "legacy");
}

TEST_F(ServerCalls, CommitFailuresAndTheirFileIds) {
  migtest::ScopedInstantClock clock;
  std::vector<std::string> ids;
  auto data = ThreeChunks(Sim(), ids);
  // Case `id` holds the expected file id: "" for none, "-1", or "db" for whatever id commit_db
  // handed out. For commit_db, a 500 fails after one send; a 503 is retried to twelve sends with
  // eleven 1s pauses; a 429 is refused with the server's body in the message. Dropped connections
  // allow five sends: four drops then success reaches commit_es, five drops fail with no id. Once
  // commit_db succeeds, commit_es failures keep the db id: a 500 after one send, five 503s after
  // five sends with four 5s pauses.
  struct Case {
    const char* name;
    json db, es;
    std::string id;  // "" / "-1" / "db" (the id commit_db gave)
    std::string err;
    std::size_t db_sends, es_sends;
    std::vector<base::Clock::Duration> pauses;
  } cases[] = {
      {"db 500", json::array({{{"status", 500}}}), json::array(), "-1", "Unable to contact metadata service ", 1, 0, {}},
      {"db 503 twelve times", json::array({{{"status", 503}, {"count", 12}}}), json::array(), "-1",
       "Unable to contact metadata service ", 12, 0, std::vector<base::Clock::Duration>(11, 1s)},
      {"db 429", json::array({{{"status", 429}, {"body", "slow"}}}), json::array(), "",
       "KIV responded with error while commiting chunk information for file: /VOL1/f, errcode: 429, err: slow", 1, 0, {}},
      {"db dropped four times", json::array({{{"drop", true}, {"count", 4}}}), json::array(), "db", "", 5, 1, {}},
      {"db dropped five times", json::array({{{"drop", true}, {"count", 5}}}), json::array(), "", "*", 5, 0, {}},
      {"es 500", json::array(), json::array({{{"status", 500}}}), "db", "Unable to contact metadata service ", 1, 1, {}},
      {"es 503 five times", json::array(), json::array({{{"status", 503}, {"count", 5}}}), "db",
       "Unable to contact metadata service ", 1, 5, std::vector<base::Clock::Duration>(4, 5s)},
  };
  for (const auto& c : cases) {
    Sim().ClearRequests();
    Script("objects/upload_chunk/commit_db", c.db);
    Script("objects/upload_chunk/commit_es", c.es);
    // Pauses accumulate on the shared clock across cases. Remembering the count lets the final
    // comparison take only this case's pauses.
    const auto pauses_before = clock->Pauses().size();
    auto res = NotifyMetaDataOnUploadFinishSplit(CurrentEnv().Clock(), data, "/VOL1/f", 5);
    // On failure the file id is recovered from the error itself.
    const std::string file_id = res ? *res : CommitFailureFileId(res.error());
    const base::Error err = res ? base::Error() : res.error();
    auto db = Requests("objects/upload_chunk/commit_db");
    EXPECT_EQ(db.size(), c.db_sends) << c.name;
    EXPECT_EQ(Requests("objects/upload_chunk/commit_es").size(), c.es_sends) << c.name;
    if (c.id == "db") {
      // The simulator's id is checked by its length only.
      EXPECT_EQ(file_id.size(), 36u) << c.name;
    } else {
      EXPECT_EQ(file_id, c.id) << c.name;
    }
    // "*" accepts any error text as long as there is an error.
    if (c.err == "*")
      EXPECT_TRUE(err) << c.name;
    else
      EXPECT_EQ(err ? err.Text() : "", c.err) << c.name;
    auto pauses = clock->Pauses();
    EXPECT_EQ(std::vector<base::Clock::Duration>(pauses.begin() + static_cast<std::ptrdiff_t>(pauses_before), pauses.end()),
              c.pauses)
        << c.name;
    Script("objects/upload_chunk/commit_db", json::array());
    Script("objects/upload_chunk/commit_es", json::array());
  }
}

TEST_F(ServerCalls, DeletesOfChunksAndFiles) {
  migtest::ScopedInstantClock clock;
  // An empty chunk list returns no error and sends nothing.
  EXPECT_FALSE(DeleteChunks(CurrentEnv().Clock(), {}, 5));
  EXPECT_EQ(Requests("objects/delete_chunk_immediate").size(), 0u);

  std::vector<std::string> ids;
  auto data = ThreeChunks(Sim(), ids);
  // Only the ids of the two listed chunks reach the body, so one of the three uploaded chunks
  // stays stored.
  ChunkArray chunks = {{ids[0], 0, 0}, {ids[1], 1, 0}};
  base::Error del = DeleteChunks(CurrentEnv().Clock(), chunks, 5);
  EXPECT_FALSE(del);
  auto reqs = Requests("objects/delete_chunk_immediate");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], R"({"runid":5,"chunkids":[{"chunkid":")" + ids[0] + R"("},{"chunkid":")" + ids[1] + R"("}]})");
  EXPECT_EQ(Sim().State()["chunks"].size(), 1u);

  // A 404 is a refusal; its message carries the status code and the server's body.
  Script("objects/delete_chunk_immediate", json::array({{{"status", 404}, {"body", "gone"}}}));
  del = DeleteChunks(CurrentEnv().Clock(), chunks, 5);
  EXPECT_TRUE(IsChunkDeleteRefused(del));
  EXPECT_EQ(del.Text(), "KIV responded with error while deleting chunk data, errcode: 404, err: gone");
  // After eight busy replies the call has sent eight times and reports a refusal.
  Script("objects/delete_chunk_immediate", json::array({{{"status", 503}, {"count", 8}}}));
  Sim().ClearRequests();
  del = DeleteChunks(CurrentEnv().Clock(), chunks, 5);
  EXPECT_TRUE(IsChunkDeleteRefused(del));
  EXPECT_EQ(Requests("objects/delete_chunk_immediate").size(), 8u);

  // An empty file id returns no error and sends nothing.
  EXPECT_FALSE(DeleteFileMetaData(CurrentEnv().Clock(), "", 5, true));
  EXPECT_EQ(Requests("objects/delete").size(), 0u);
  ids.clear();
  auto commit = NotifyMetaDataOnUploadFinishSplit(CurrentEnv().Clock(), ThreeChunks(Sim(), ids), "/VOL1/f", 5);
  ASSERT_TRUE(commit) << commit.error().Text();
  // For file deletes a 201 counts as an error, and the message ends with that status. The next
  // call gets the default reply and succeeds, giving two recorded requests.
  Script("objects/delete", json::array({{{"status", 201}}}));
  EXPECT_EQ(DeleteFileMetaData(CurrentEnv().Clock(), *commit, 5, true).Text(),
            "Error occurred processing delete file request to metadata service for fileID: " + *commit + ", err: 201");
  EXPECT_FALSE(DeleteFileMetaData(CurrentEnv().Clock(), *commit, 5, true));
  auto dels = Requests("objects/delete");
  ASSERT_EQ(dels.size(), 2u);
  // The second delete's body carries the file id, run id and both flags as true, sent as JSON.
  EXPECT_EQ(dels[1]["body"], R"({"fileid":")" + *commit + R"(","runid":5,"undotx":true,"metadata_sent":true})");
  EXPECT_EQ(dels[1]["headers"]["Content-Type"][0], "application/json");
  EXPECT_TRUE(Sim().State()["files"].empty());
}

TEST_F(ServerCalls, DirectoriesAreUploadedRootFirstAndKeepTheirSignature) {
  namespace fs = std::filesystem;
  fs::create_directories(env_->P("a/b/c"));
  // Nothing is signed yet, so every level is created root first: the volume itself (named
  // kPrimary, parent "root"), then a, b and c, each with the previous entry's id as parent.
  auto res = UploadDirMetadata(CurrentEnv().Clock(), {.TierId = 4, .RunId = 3}, env_->P("a/b/c"), env_->PrimaryRoot(), false);
  ASSERT_TRUE(res) << res.error().Text();
  auto journal = Sim().State()["journal"];
  ASSERT_EQ(journal.size(), 4u);
  const char* names[] = {migtest::kPrimary, "a", "b", "c"};
  std::string parent = "root";
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(journal[i]["name"], names[i]);
    EXPECT_EQ(journal[i]["parentid"], parent);
    EXPECT_FALSE(journal[i]["isfile"]);
    EXPECT_TRUE(journal[i]["metadata"].contains("velmark.metadata2"));
    parent = journal[i]["fileid"];
  }
  // The result is the id of the deepest directory, and each directory's signature now holds its
  // own id.
  EXPECT_EQ(*res, parent);
  EXPECT_EQ(*GetFileIdFromCbvsig(env_->P("a/b/c")), parent);
  EXPECT_EQ(*GetFileIdFromCbvsig(env_->PrimaryRoot()), journal[0]["fileid"]);

  // Signed: sent again with its id; in a two-pass run not at all.
  Sim().ClearRequests();
  // Trailing slashes name the same directories. The signed target is sent once, with its existing
  // id and its .cbvsig among the metadata, and no ancestor is sent again.
  res = UploadDirMetadata(CurrentEnv().Clock(), {.TierId = 4, .RunId = 3}, env_->P("a/b/c") + "/", env_->PrimaryRoot() + "/", false);
  ASSERT_TRUE(res) << res.error().Text();
  auto reqs = Requests("objects/put_metadata");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>())["entry"]["fileid"], parent);
  EXPECT_TRUE(json::parse(reqs[0]["body"].get<std::string>())["entry"]["metadata"].contains(".cbvsig"));
  // With the final flag true nothing is sent; the id comes from the signature.
  res = UploadDirMetadata(CurrentEnv().Clock(), {.TierId = 4, .RunId = 3}, env_->P("a/b/c"), env_->PrimaryRoot(), true);
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, parent);
  EXPECT_EQ(Requests("objects/put_metadata").size(), 1u);

  // A reply with another id leaves the signature alone.
  Script("objects/put_metadata", json::array({{{"status", 200}, {"body", R"({"fileid":"other"})"}}}));
  res = UploadDirMetadata(CurrentEnv().Clock(), {.TierId = 4, .RunId = 3}, env_->P("a/b/c"), env_->PrimaryRoot(), false);
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, parent);
  EXPECT_EQ(*GetFileIdFromCbvsig(env_->P("a/b/c")), parent);
}

TEST_F(ServerCalls, DirectoryUploadFailures) {
  migtest::ScopedInstantClock clock;
  namespace fs = std::filesystem;
  fs::create_directories(env_->P("x/y"));
  // Every listed reply counts as unreachable, even a 201 with an id or a 200 whose body is not
  // JSON. Seven busy replies mean seven sends.
  struct Case {
    const char* name;
    json steps;
    bool unreachable;
    std::size_t sends;
  } cases[] = {
      {"404", json::array({{{"status", 404}}}), true, 1},
      {"400", json::array({{{"status", 400}}}), true, 1},
      {"201", json::array({{{"status", 201}, {"body", R"({"fileid":"z"})"}}}), true, 1},
      {"503 seven times", json::array({{{"status", 503}, {"count", 7}}}), true, 7},
      {"not JSON", json::array({{{"status", 200}, {"body", "<html>"}}}), true, 1},
  };
  for (const auto& c : cases) {
    Sim().ClearRequests();
    Script("objects/put_metadata", c.steps);
    auto res = UploadDirMetadata(CurrentEnv().Clock(), {.TierId = 1, .RunId = 1}, env_->PrimaryRoot(), env_->PrimaryRoot(), false);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(IsMetadataUnreachable(res.error()), c.unreachable) << c.name;
    EXPECT_EQ(Requests("objects/put_metadata").size(), c.sends) << c.name;
    // A failed upload writes no signature on the volume root.
    EXPECT_FALSE(GetFileIdFromCbvsig(env_->PrimaryRoot())) << c.name;
    Script("objects/put_metadata", json::array());
  }
  // An ancestor that cannot be uploaded passes its "unreachable" on.
  Sim().ClearRequests();
  Script("objects/put_metadata", json::array({{{"status", 500}}}));
  // Uploads go root first, so the 500 on the volume root ends the chain after one send, before x
  // or y is tried.
  auto res = UploadDirMetadata(CurrentEnv().Clock(), {.TierId = 1, .RunId = 1}, env_->P("x/y"), env_->PrimaryRoot(), false);
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsMetadataUnreachable(res.error()));
  EXPECT_EQ(Requests("objects/put_metadata").size(), 1u);
  // Outside the volume: refused, nothing sent, no recursion to "/".
  Sim().ClearRequests();
  // The secondary root lies outside the mount root, and the ".." path climbs out of it; both are
  // refused.
  res = UploadDirMetadata(CurrentEnv().Clock(), {.TierId = 1, .RunId = 1}, env_->SecondaryRoot(), env_->PrimaryRoot(), false);
  EXPECT_FALSE(res);
  res = UploadDirMetadata(CurrentEnv().Clock(), {.TierId = 1, .RunId = 1}, env_->P("x/../../VOL1_KIV"), env_->PrimaryRoot(), false);
  EXPECT_FALSE(res);
  // No mount path holds nothing, relative directories ("." included) neither.
  for (const std::string& dir : {env_->P("x"), std::string("x"), std::string("./x")}) {
    res = UploadDirMetadata(CurrentEnv().Clock(), {.TierId = 1, .RunId = 1}, dir, "", false);
    EXPECT_FALSE(res) << dir;
  }
  EXPECT_EQ(Requests("objects/put_metadata").size(), 0u);
}

TEST_F(ServerCalls, FileEntryCarriesEveryAttributeAndItsParentsId) {
  migtest::ScopedInstantClock clock;
  const std::string f = env_->Write("d/file.bin", "data");
  // No signature on the directory yet: nothing is sent.
  auto res = UploadFileMetadata(CurrentEnv().Clock(), {.TierId = 2, .RunId = 1}, "id", f);
  EXPECT_TRUE(res);
  EXPECT_EQ(Requests("objects/put_metadata").size(), 0u);

  auto dir = UploadDirMetadata(CurrentEnv().Clock(), {.TierId = 2, .RunId = 1}, env_->P("d"), env_->PrimaryRoot(), false);
  ASSERT_TRUE(dir);
  std::vector<std::string> ids;
  auto commit = NotifyMetaDataOnUploadFinishSplit(CurrentEnv().Clock(), ThreeChunks(Sim(), ids), f, 1);
  ASSERT_TRUE(commit);
  // A 148-byte signature and an empty user attribute, to check that binary and empty values are
  // both carried.
  const std::string sig(148, '\x05');
  ASSERT_EQ(setxattr(f.c_str(), ".cbvsig", sig.data(), sig.size(), 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.empty", "", 0, 0), 0);
  Sim().ClearRequests();
  // The function returns an error value, so a false value here means success.
  res = UploadFileMetadata(CurrentEnv().Clock(), {.TierId = 2, .RunId = 1}, *commit, f);
  ASSERT_FALSE(res) << res.Text();
  auto reqs = Requests("objects/put_metadata");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["runid"], 1);
  EXPECT_EQ(body["tierid"], 2);
  EXPECT_EQ(body["entry"]["fileid"], *commit);
  EXPECT_EQ(body["entry"]["parentid"], *dir);
  EXPECT_EQ(body["entry"]["name"], "file.bin");
  EXPECT_TRUE(body["entry"]["isfile"]);
  EXPECT_EQ(body["entry"]["metadata"][".cbvsig"], "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQ==");
  // An empty attribute arrives as an empty string.
  EXPECT_EQ(body["entry"]["metadata"]["user.empty"], "");
  EXPECT_TRUE(body["entry"]["metadata"].contains("velmark.metadata2"));
  EXPECT_TRUE(body["entry"]["metadata"].contains("velmark.kbpstat"));
  // Keys in ascending order, as Go writes a map.
  const std::string text = reqs[0]["body"];
  // The raw body text must list the metadata keys in ascending order.
  EXPECT_LT(text.find("\".cbvsig\""), text.find("\"user.empty\""));
  EXPECT_LT(text.find("\"user.empty\""), text.find("\"velmark.kbpstat\""));

  // For file entries a 201 succeeds. A 400 is an error but not unreachable, unlike the directory
  // case above; a 404 and eight busy replies count as unreachable.
  struct Case {
    json steps;
    bool err, unreachable;
  } cases[] = {
      {json::array({{{"status", 201}}}), false, false},
      {json::array({{{"status", 400}}}), true, false},
      {json::array({{{"status", 404}}}), true, true},
      {json::array({{{"status", 503}, {"count", 8}}}), true, true},
  };
  for (const auto& c : cases) {
    Script("objects/put_metadata", c.steps);
    res = UploadFileMetadata(CurrentEnv().Clock(), {.TierId = 2, .RunId = 1}, *commit, f);
    EXPECT_EQ(static_cast<bool>(res), c.err) << c.steps.dump();
    EXPECT_EQ(IsMetadataUnreachable(res), c.unreachable) << c.steps.dump();
    Script("objects/put_metadata", json::array());
  }
}

TEST(GoJson, StringsAreEscapedAsGoDoes) {
  std::string out;
  static constexpr char kText[] = "a<b>&\"\\\n\x01\xff\xe2\x80\xa8 \xc3\xa9";
  // The length is passed explicitly, and sizeof minus one drops the array's trailing NUL.
  base::AppendJsonString(out, std::string_view(kText, sizeof kText - 1));
  EXPECT_EQ(out, R"("a\u003cb\u003e\u0026\"\\\n\u0001\ufffd\u2028 é")");
}

}  // namespace
}  // namespace agents
