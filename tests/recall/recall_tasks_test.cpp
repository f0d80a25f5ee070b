// The recall's REST tasks against lmqsim: the retry rule and its shared counter, the walk of
// the data servers, the download's checksum rule, the bodies and headers, the chunk-list
// streamer and its time limit.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "clients/jex/agents/recall/recall_tasks.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/servers.h"
#include "tests/recall/recall_env.h"

namespace {

using json = nlohmann::json;
using recalltest::Env;
using namespace shared;

// Endpoint paths that tests script on the simulator and read its recorded requests from.
constexpr const char* kDownload = "/api/v1/objects/download_chunk";
constexpr const char* kList = "/api/v1/objects/get_chunkinfo";
constexpr const char* kFileDelete = "/api/v1/objects/delete";
constexpr const char* kChunkDelete = "/api/v1/objects/delete_chunk_immediate";

// The simulator runs with no servers set, so each test sets its own with Servers; the four-worker
// pool serves the chunk-list streamer, and buffers_ is the chunk buffer pool downloads read into.
class RecallTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env::Start({.with_sim = true, .with_servers = false});
    pool_ = pool::NewWorkerPool(4);
    ASSERT_FALSE(pool_->Do("RecallTasksTest"));
  }
  void TearDown() override { pool_->Stop(); }
  // The simulator is the only first-list server, and the given list becomes the data servers; any
  // error fails the test.
  void Servers(std::vector<std::string> data_servers) {
    ASSERT_FALSE(httpclient::SetServers({env_->Sim().Https()}, data_servers));
  }

  // Runs one DownloadChunkTaskT on the calling thread and returns what it sent on its reply
  // channel; offset 3 is only a marker checked to come back, and a non-zero bytes asks for a
  // buffer of that length rather than a pooled one.
  DownloadChunkOutputT Download(const std::string& chunk_id, base::Clock& clock = base::Clock::Real(),
                               std::uint64_t bytes = 0) {
    auto in = std::make_shared<DownloadChunkInputT>();
    in->ChunkOffsetInd = 3;
    in->ChunkID = *UUID::Parse(chunk_id);
    in->Bytes = bytes;
    in->ChunkPool = &buffers_;
    in->Client = httpclient::HttpClient();
    auto reply = std::make_shared<ChanReply<DownloadChunkOutputT>>();
    DownloadChunkTaskT(in, reply, clock).Execute({});
    return *reply->Chan().Recv();
  }

  std::unique_ptr<Env> env_;
  std::unique_ptr<pool::WorkerPool> pool_;
  // Buffers of ChunkBufferSize; Made counts pooled buffers created and Idle counts those kept
  // after Put.
  ChunkBufferPool buffers_{ChunkBufferSize, base::Clock::Real()};
};

// On success Data points into ChksumBuf, the buffer the chunk was read into, so no copy is made;
// the offset and chunk id come back unchanged and the request carries the JSON headers checked
// below.
TEST_F(RecallTasksTest, DownloadVerifiesAndHandsOverTheBufferItReadInto) {
  Servers({});
  const std::string data = recalltest::RandomBytes(5000, 1);
  auto stub = env_->MakeStub("f", data, {.chunk_size = 8192});
  // Stored before the download so the request's Authorization header must carry it.
  httpclient::AuthToken().Store("token-at-send");
  auto out = Download(stub.chunk_ids[0]);
  ASSERT_TRUE(out.Err.Success()) << out.Err.Text();
  EXPECT_EQ(std::string(out.Data.begin(), out.Data.end()), data);
  EXPECT_EQ(out.Data.data(), out.ChksumBuf->data());
  EXPECT_EQ(out.ChunkOffsetInd, 3u);
  EXPECT_EQ(out.ChunkID.String(), stub.chunk_ids[0]);
  auto req = env_->Sim().Requests(kDownload).at(0);
  EXPECT_EQ(req["headers"]["Lmq-Arg"][0], "{\"chunkid\":\"" + stub.chunk_ids[0] + "\"}");
  EXPECT_EQ(req["headers"]["Authorization"][0], "token-at-send");
  EXPECT_EQ(req["headers"]["Content-Type"][0], "application/json");
}

TEST_F(RecallTasksTest, DownloadOutcomesByServerBehaviour) {
  // Letters rather than random bytes, because a scripted body travels inside JSON.
  std::string data;  // text: scripted replies carry it in JSON
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    json script;
    bool second_server;
    std::int32_t code;
    std::size_t sends;
  };
  // The digest upper-cased: a checksum in this case is refused, so the comparison does not ignore
  // case.
  const std::string upper = [&] {
    std::string s = recalltest::Sha256Hex(data);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // With one server, a 500 or 429 or 400 fails after one send, drops are resent up to five sends
  // and 503 up to eight; with a second server a 500 is sent again there, and six drops end in
  // failure after six sends in all.
  const Case cases[] = {
      {"500 with one server", json::array({{{"status", 500}}}), false, ErrCodeLmqUnreachable, 1},
      {"four drops then 200", json::array({{{"drop", true}, {"count", 4}}}), false, 0, 5},
      {"five drops give up", json::array({{{"drop", true}, {"count", 5}}}), false, ErrCodeLmqUnreachable, 5},
      {"seven 503 then 200", json::array({{{"status", 503}, {"count", 7}}}), false, 0, 8},
      {"eight 503", json::array({{{"status", 503}, {"count", 8}}}), false, ErrCodeLmqUnreachable, 8},
      {"429 is not retried", json::array({{{"status", 429}}}), false, ErrCodeLmqRefused, 1},
      {"400 is not retried", json::array({{{"status", 400}}}), false, ErrCodeLmqRefused, 1},
      {"upper-case checksum", json::array({{{"status", 200}, {"body", data}, {"headers", {{"LMQ-Arg", "{\"checksum\":\"" + upper + "\"}"}}}}}),
       false, ErrCodeLmqRefused, 1},
      {"header not JSON", json::array({{{"status", 200}, {"body", data}, {"headers", {{"LMQ-Arg", "{"}}}}}), false, ErrCodeLmqRefused, 1},
      {"no header", json::array({{{"status", 200}, {"body", data}}}), false, ErrCodeLmqRefused, 1},
      // Once a second entry is set it stays set: these come last.
      {"500 then the second server", json::array({{{"status", 500}}}), true, 0, 2},
      {"counter carried to the second server", json::array({{{"drop", true}, {"count", 6}}}), true, ErrCodeLmqUnreachable, 6},
  };
  auto stub = env_->MakeStub("g", data, {.chunk_size = 4096});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // {sim, ""} or {sim, sim by its other name}.
    const std::string other = "localhost:" + env_->Sim().Https().substr(env_->Sim().Https().rfind(':') + 1);
    ASSERT_FALSE(httpclient::SetServers({c.second_server ? other : env_->Sim().Https()},
                                        c.second_server ? std::vector<std::string>{env_->Sim().Https()} : std::vector<std::string>{}));
    if (!c.second_server) {
      auto s = httpclient::Servers();
      // Guards the ordering rule above: a second entry left from a two-server case would change
      // the one-server counts.
      ASSERT_TRUE(s.DataServerList[1].empty()) << "a second entry from an earlier case";
    }
    // Cleared so the send count covers only this case.
    env_->Sim().ClearRequests();
    env_->Sim().Script(kDownload, c.script);
    auto out = Download(stub.chunk_ids[0]);
    EXPECT_EQ(out.Err.ErrCode, c.code) << out.Err.Text();
    EXPECT_EQ(env_->Sim().Requests(kDownload).size(), c.sends);
    // A failed download hands back no data, no buffer and a nil chunk id.
    if (c.code) {
      EXPECT_TRUE(out.Data.empty());
      EXPECT_FALSE(out.ChksumBuf);
      EXPECT_TRUE(out.ChunkID.IsNil());
    } else {
      EXPECT_EQ(std::string(out.Data.begin(), out.Data.end()), data);
    }
    // An empty script returns the endpoint to its normal replies for the next case.
    env_->Sim().Script(kDownload, json::array());
  }
}

// A small file's chunk comes into a buffer of its own length and the slack, not a pooled
// mapping, and goes when it is given back; a reply longer than that buffer is refused, however
// well its checksum matches.
TEST_F(RecallTasksTest, ShortChunkIsReadIntoABufferOfItsOwnThatTakesNoLongerReply) {
  Servers({});
  const std::string data = recalltest::RandomBytes(1000, 2);
  auto stub = env_->MakeStub("s", data, {.chunk_size = 4096});
  // Passing the chunk's length, 1000, asks for a buffer of 1000 + ChunkBufferSlack bytes of its
  // own.
  auto out = Download(stub.chunk_ids[0], base::Clock::Real(), data.size());
  ASSERT_TRUE(out.Err.Success()) << out.Err.Text();
  EXPECT_EQ(std::string(out.Data.begin(), out.Data.end()), data);
  EXPECT_EQ(out.ChksumBuf->size(), data.size() + ChunkBufferSlack);
  // No pooled mapping was made for this short chunk.
  EXPECT_EQ(buffers_.Made(), 0u);
  buffers_.Put(std::move(out.ChksumBuf));
  // A buffer of its own length is dropped on Put, not kept as idle.
  EXPECT_EQ(buffers_.Idle(), 0u);

  std::string longer;  // text: a scripted reply carries it in JSON
  // One byte more than the short buffer holds, e.g. 1000 + ChunkBufferSlack + 1, with a checksum
  // that matches it.
  for (std::size_t i = 0; i < data.size() + ChunkBufferSlack + 1; ++i) longer += static_cast<char>('a' + i % 26);
  env_->Sim().Script(kDownload, json::array({{{"status", 200}, {"body", longer},
                                              {"headers", {{"LMQ-Arg", "{\"checksum\":\"" + recalltest::Sha256Hex(longer) + "\"}"}}}}}));
  out = Download(stub.chunk_ids[0], base::Clock::Real(), data.size());
  EXPECT_EQ(out.Err.ErrCode, ErrCodeLmqRefused) << out.Err.Text();
  EXPECT_TRUE(out.Data.empty());
  EXPECT_FALSE(out.ChksumBuf);
  env_->Sim().Script(kDownload, json::array());
}

TEST_F(RecallTasksTest, DownloadWithoutADataServerFailsAtOnce) {
  // The fixture set no data server, so the task fails as unreachable without sending anything.
  auto out = Download("00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(out.Err.ErrCode, ErrCodeLmqUnreachable);
  EXPECT_TRUE(env_->Sim().Requests(kDownload).empty());
}

TEST_F(RecallTasksTest, DeletesSendTheirBodiesAndFileDeleteWaitsOutBusyReplies) {
  Servers({});
  // The fake clock lets the test run the task's waits between busy replies one by one.
  base::FakeClock clock;
  auto in = std::make_shared<DeleteFileMetaDataInputT>();
  in->Client = httpclient::HttpClient();
  in->FileID = *UUID::Parse("11111111-2222-3333-4444-555555555555");
  in->RunID = 77;
  in->AdminRecall = true;
  // Twenty 503 replies, more than the task will send before giving up.
  env_->Sim().Script(kFileDelete, json::array({{{"status", 503}, {"count", 20}}}));
  auto reply = std::make_shared<ChanReply<DeleteFileMetaDataOutputT>>();
  // The task runs on its own thread because each of its waits blocks until the test advances the
  // fake clock.
  std::thread t([&] { DeleteFileMetaDataTaskT(in, reply, clock).Execute({}); });
  // Each round waits for the task to sleep and then moves one second on; eleven waits fall between
  // twelve sends, and after the twelfth busy reply the task fails.
  for (int i = 0; i < 11; ++i) {
    clock.AwaitSleepers(1);
    clock.Advance(std::chrono::seconds(1));
  }
  auto out = *reply->Chan().Recv();
  t.join();
  EXPECT_EQ(out.Err.ErrCode, ErrCodeLmqUnreachable);
  EXPECT_EQ(out.FileID, in->FileID);
  auto reqs = env_->Sim().Requests(kFileDelete);
  ASSERT_EQ(reqs.size(), 12u);
  // The body carries fileid, runid, undotx false and the adminrecall flag, in that order.
  EXPECT_EQ(reqs[0]["body"], R"({"fileid":"11111111-2222-3333-4444-555555555555","runid":77,"undotx":false,"adminrecall":true})");

  auto chunks_in = std::make_shared<DeleteChunksInputT>();
  chunks_in->Client = httpclient::HttpClient();
  // One chunk whose id is the file id, which appears in the body's chunkids list.
  chunks_in->Chunks = {LmqChunk{in->FileID}};
  chunks_in->RunID = 77;
  auto chunks_reply = std::make_shared<ChanReply<DeleteChunksOutputT>>();
  DeleteChunksTaskNowT(chunks_in, chunks_reply).Execute({});
  EXPECT_TRUE(chunks_reply->Chan().Recv()->Err.Success());
  EXPECT_EQ(env_->Sim().Requests(kChunkDelete).at(0)["body"],
            R"({"runid":77,"chunkids":[{"chunkid":"11111111-2222-3333-4444-555555555555"}]})");
}

// Reads what the streamer put on its queue until it closes.
std::vector<AddChunkInputT> Drain(ChanChunkQueue<AddChunkInputT>& q) {
  std::vector<AddChunkInputT> items;
  while (auto item = q.Chan().Recv()) items.push_back(*item);
  return items;
}

// Entries reach the queue in the array's order with OffsetInd one less than the server's offset,
// so offsets 3, 1, 2 give 2, 0, 1; an offset of 0 or an id that is not a UUID stops the list
// there, and a null or non-array body gives nothing.
TEST_F(RecallTasksTest, ChunkListIsStreamedInArrayOrderUntilTheFirstBadEntry) {
  Servers({});
  const UUID file = *UUID::Parse("11111111-2222-3333-4444-555555555555");
  const std::string a = "00000000-0000-0000-0000-00000000000a", b = "00000000-0000-0000-0000-00000000000b",
                    c = "00000000-0000-0000-0000-00000000000c";
  struct Case {
    const char* name;
    json list;
    std::vector<std::uint64_t> ordinals;
  };
  const Case cases[] = {
      {"offsets 3, 1, 2", json::array({{{"chunkid", a}, {"offset", 3}}, {{"chunkid", b}, {"offset", 1}}, {{"chunkid", c}, {"offset", 2}}}), {2, 0, 1}},
      {"offset 0 ends the list", json::array({{{"chunkid", a}, {"offset", 1}}, {{"chunkid", b}, {"offset", 0}}, {{"chunkid", c}, {"offset", 2}}}), {0}},
      {"bad id ends the list", json::array({{{"chunkid", a}, {"offset", 1}}, {{"chunkid", "x"}, {"offset", 2}}}), {0}},
      {"null is an empty list", nullptr, {}},
      {"not a list", json::object(), {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The list is sent as JSON text in the reply body.
    env_->Sim().Script(kList, json::array({{{"status", 200}, {"body", cs.list.dump()}}}));
    // A capacity of 100 holds every entry, so the streamer never waits on the queue.
    ChanChunkQueue<AddChunkInputT> q(100);
    // The streamer runs on its own thread while this thread drains the queue until it closes.
    std::thread t([&] {
      ProcessGetFileChunkListFromLMQ(*pool_, file, httpclient::HttpClient(), &httpclient::AuthToken(), UUID{}, q);
    });
    auto items = Drain(q);
    t.join();
    std::vector<std::uint64_t> ordinals;
    for (const auto& i : items) ordinals.push_back(i.OffsetInd);
    EXPECT_EQ(ordinals, cs.ordinals);
  }
  // Only the first request's body is checked; every case asks for the same file.
  EXPECT_EQ(env_->Sim().Requests(kList).at(0)["body"], R"({"fileid":"11111111-2222-3333-4444-555555555555"})");
}

TEST_F(RecallTasksTest, ChunkListWithoutAnswerClosesTheQueueAfterElevenTicksAndFreesTheWorker) {
  Servers({});
  base::FakeClock clock;
  // The reply is held back in real time while the streamer's time limit runs on the fake clock.
  env_->Sim().Script(kList, json::array({{{"delayMs", 1500}}}));
  ChanChunkQueue<AddChunkInputT> q(100);
  std::thread t([&] {
    ProcessGetFileChunkListFromLMQ(*pool_, *UUID::Parse("11111111-2222-3333-4444-555555555555"), httpclient::HttpClient(),
                                   &httpclient::AuthToken(), UUID{}, q, clock);
  });
  // Eleven waits of ten fake seconds each; after the last one the streamer gives up and closes the
  // queue.
  for (int i = 0; i < 11; ++i) {
    clock.AwaitSleepers(1);
    clock.Advance(std::chrono::seconds(10));
  }
  // Drain returns only once the queue is closed, and nothing arrived before that.
  EXPECT_TRUE(Drain(q).empty());
  t.join();
  // The late reply finds room in its queue, so the pool worker finishes its task and the pool
  // can stop (a worker blocked on the hand-off would hang here).
  pool_->Stop();
}

}  // namespace
