// The shadow-volume flip on wuqfs with lmqsim: the job-control method through Go's own net/rpc
// client, its refusals, the outcome notice and its retries, and the stub removal of the
// pxt-file workers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/clock.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "clients/jex/agents/flip/flipHandler.h"
#include "clients/jex/agents/flip/movefile.h"
#include "clients/jex/agents/flip/pxtStub.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "clients/jex/agents/jobctl/rpcManager.h"
#include "clients/jex/agents/platform/volevent.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/process/agent_context.h"
#include "clients/jex/agents/tier/kbpIpcClient.h"
#include "peer.h"
#include "tests/recall/recall_env.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using recalltest::Env;

constexpr const char* kShadow = "VOL1_SHADOW";
constexpr const char* kNoticePath = "/api/v1/policy/jobs/agent_update_pxt_migration_status";

// Pauses end at once, unless the gate is shut: then a pause waits until it opens.
class GateClock final : public base::Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>& lock, TimePoint) override {
    lock.unlock();
    {
      std::unique_lock g(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(g, [&] { return open_; });
      --waiting_;
    }
    lock.lock();
    return false;
  }
  void Shut() {
    std::lock_guard g(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Blocks until a thread waits at the shut gate.
  void AwaitWaiter() {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

GateClock g_clock;
// The tier room the flip method is bound to; each test points it at its own stand-ins.
agents::TierRoom g_room;

class Flip : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent's state of this test alone: its queues, stages and volume states.
    scoped_agent_.emplace(agent_);
    env_ = Env::Start();
    ASSERT_FALSE(env_->Fs().AddVolume(kShadow));
    const std::string root = env_->Fs().Root();
    for (const char* top : {"/_admin", "/admin"}) fs::create_directory_symlink(env_->Fs().MountPoint() + top, root + top);
    fs::create_directories(root + "/usr/sbin");
    fs::create_directories(root + "/testbed");
    fs::create_directories(root + "/tmp");
    fs::create_directories(root + "/var/opt/tolvar/log/kivagent");
    fs::create_symlink(KBPCON_BINARY, root + "/usr/sbin/kbpcon");
    Kbpcon(std::string(recalltest::kPrimary) + " (null)\n");
    // The shadow pair: the primary's and the secondary's pxt markers.
    const std::string pair = std::string(recalltest::kPrimary) + " " + recalltest::kSecondary;
    std::ofstream(env_->PrimaryRoot() + "/._VELMARK/.vol.pxt") << pair;
    std::ofstream(env_->SecondaryRoot() + "/._VELMARK/.sec.pxt") << pair;

    static std::atomic<int> serial{0};
    const std::string tag = std::to_string(::getpid()) + "." + std::to_string(serial++);
    auto kbp = tierpeer::Peer::Start("@/tmp/.kbpserv.fliptest." + tag);
    ASSERT_TRUE(kbp) << kbp.error().Text();
    kbp_ = std::move(*kbp);
    auto cifs = tierpeer::Peer::Start("@/tmp/.kbp2cifs.fliptest." + tag);
    ASSERT_TRUE(cifs) << cifs.error().Text();
    cifs_ = std::move(*cifs);
    g_room.sockets = {kbp_->Name(), cifs_->Name(), agents::kCifsClientPath};
    g_room.clock = &g_clock;
    g_clock.Open();
    agent_.SetClock(g_clock);

    // As the entry does: the stages handed to the workers, the methods added to the service
    // before it is first used.
    agents::CurrentEnv().stages = agents::AgentStages(agents::CurrentEnv());
    service_.AddJobControlMethods([this](rpc::Server& srv) { return agents::RegisterFlipMethods(srv, flips_); });
    listener_.emplace(service_);
    auto port = listener_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value());
    addr_ = "127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    g_clock.Open();
    flips_.WaitForFlips();
    StopPool();
    listener_.reset();
    kbp_.reset();
    cifs_.reset();
    scoped_agent_.reset();
  }

  std::string S() const { return env_->Fs().VolumePath(kShadow); }
  void Kbpcon(const std::string& conf) { std::ofstream(env_->Fs().Root() + "/testbed/kbpcon.conf") << conf; }

  json Request(const std::string& shadow) const {
    return {{"PrimaryVolume", recalltest::kPrimary}, {"ShadowVolume", shadow}, {"Epoch", "17"}, {"RunID", 4},
            {"TierID", 7},  {"PolicyID", 3},  {"Schedule", "daily"}};
  }
  // The method through Go's own net/rpc client.
  json Call(const json& req) { return json::parse(lmqsim::RpcCall(addr_, "PXTToKIVMigrationHandler", req.dump())); }

  // The notices the sim received, their bodies parsed.
  std::vector<json> Notices() const {
    std::vector<json> out;
    for (const json& r : env_->Sim().Requests(kNoticePath)) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }

  // The pxt-file pool, fed from `pxt_`, as the agent runs it.
  void StartPool() {
    agents::DispatchSources sources = pools_.Own();
    sources.pxt_file = &agents::PxtFileQ();
    pools_.Start({.njob = 1, .nfile = 1, .npxtjob = 1, .npxtfile = 2, .nchunk = 1, .nttl = 1, .ndir = 1}, sources);
  }
  void StopPool() { pools_.Stop(); }

  agents::AgentEnv agent_;
  std::optional<agents::ScopedAgentEnv> scoped_agent_;
  std::unique_ptr<Env> env_;
  std::unique_ptr<tierpeer::Peer> kbp_, cifs_;
  agents::FlipRoom flips_{g_room};
  agents::JobControlService service_{agent_};
  std::optional<agents::JobControlListener> listener_;
  std::string addr_;
  recalltest::TestPools pools_;
};

std::string Slurp(const std::string& path) { return recalltest::Slurp(path); }

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void SetXattr(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
}

struct timespec MTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// A flip end to end: the request through Go's net/rpc, the reconciliation with the pool's
// stub removal, the pair turned, the notice.
class FlipEndToEnd : public Flip {
 protected:
  void SetUp() override {
    Flip::SetUp();
    if (HasFatalFailure()) return;
    // The journal files what a migration of the shadow volume uploaded under its root.
    root_ = PutEntry("", kShadow, "root", false);
    folder_a_ = PutEntry("", "a", root_, false);
    folder_b_ = PutEntry("", "b", root_, false);
    StartPool();
  }

  // A journal entry (a folder gets its id from the server); returns its id.
  std::string PutEntry(const std::string& id, const std::string& name, const std::string& parent, bool isfile) {
    auto [status, body] = recalltest::PlainPost(
        env_->Sim(), "/api/v1/objects/put_metadata",
        json{{"runid", 1}, {"tierid", 1},
             {"entry", {{"fileid", id}, {"parentid", parent}, {"name", name}, {"isfile", isfile}}}}
            .dump());
    if (status != 200) throw std::runtime_error("put_metadata: " + body);
    return json::parse(body)["fileid"];
  }
  std::string Sh(const std::string& rel) const { return S() + "/" + rel; }
  void SignDir(const std::string& rel, const std::string& folder) {
    fs::create_directories(Sh(rel));
    SetXattr(Sh(rel), agents::CbvSigXattr, agents::EncodeDirCbvSig(folder));
  }
  // Migrated as a/old.bin, renamed to b/<name> on the shadow volume.
  recalltest::Stub MigratedThenRenamed(const std::string& content, const std::string& name = "y.bin") {
    auto stub = env_->MakeStub("a/old.bin", content, {});
    PutEntry(stub.file_id, "old.bin", folder_a_, true);
    SignDir("a", folder_a_);
    SignDir("b", folder_b_);
    Write(Sh("b/" + name), content);
    SetXattr(Sh("b/" + name), agents::CbvSigXattr,
             recalltest::EncodeRecord(stub.file_id, 1024, content.size(), stub.chunk_ids));
    return stub;
  }
  // Requests the flip and waits for it to end; returns the notice's body.
  std::string RunFlip() {
    const json reply = Call(Request(S()));
    EXPECT_EQ(reply["HttpRespCode"], 200) << reply.dump();
    EXPECT_EQ(reply["JsonBytes"], R"({"submitted":true})");
    flips_.WaitForFlips();
    const json notices = env_->Sim().Requests(kNoticePath);
    EXPECT_EQ(notices.size(), 1u);
    return notices.empty() ? "" : notices.back()["body"].get<std::string>();
  }

  std::string root_, folder_a_, folder_b_;
};

TEST_F(FlipEndToEnd, ShadowTreeSettledAndPairTurned) {
  const std::string content = recalltest::RandomBytes(3000, 5);
  const auto renamed = MigratedThenRenamed(content);
  // Never migrated: moved to the primary with its times and attributes.
  Write(Sh("a/new.txt"), "never migrated");
  SetXattr(Sh("a/new.txt"), "user.tag", "kept");
  const struct timespec times[2] = {{1'400'000'000, 5}, {1'400'000'100, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Sh("a/new.txt").c_str(), times, 0), 0);
  // Signed, but unknown to the journal (getfilepath 404): moved to the primary.
  Write(Sh("b/z.bin"), "unknown to the journal");
  SetXattr(Sh("b/z.bin"), agents::CbvSigXattr,
           recalltest::EncodeRecord("11111111-2222-4333-8444-555555555555", 1024, 22, {}));
  // Its place on the primary is taken: left on the shadow volume, named in the notice.
  Write(Sh("a/taken.txt"), "shadow copy");
  Write(env_->P("a/taken.txt"), "live primary data");
  // A stub whose shadow file is gone, in a folder the shadow volume no longer has.
  const auto gone = env_->MakeStub("c/gone.bin", recalltest::RandomBytes(2100, 6), {.chunk_size = 1024});
  PutEntry(gone.file_id, "gone.bin", PutEntry("", "c", root_, false), true);
  // A special path.
  Write(Sh("d/system.posix_acl_default"), "acl");

  const std::string notice = RunFlip();
  EXPECT_EQ(notice, R"({"completed":true,"errorstring":"Files left on the shadow volume because their place on the )"
                    R"(primary is taken: )" + Sh("a/taken.txt") + R"(","tierid":7,"policyid":3,"schedule":"daily"})");

  EXPECT_EQ(Slurp(env_->P("a/new.txt")), "never migrated");
  EXPECT_FALSE(fs::exists(Sh("a/new.txt")));
  EXPECT_EQ(recalltest::Slurp(env_->P("a/taken.txt")), "live primary data");
  EXPECT_EQ(recalltest::Slurp(Sh("a/taken.txt")), "shadow copy");
  char tag[16] = {};
  EXPECT_EQ(::getxattr(env_->P("a/new.txt").c_str(), "user.tag", tag, sizeof tag), 4);
  EXPECT_STREQ(tag, "kept");
  EXPECT_EQ(MTime(env_->P("a/new.txt")).tv_sec, 1'400'000'100);
  EXPECT_EQ(MTime(env_->P("a/new.txt")).tv_nsec, 987654321);
  EXPECT_EQ(Slurp(env_->P("b/z.bin")), "unknown to the journal");

  EXPECT_FALSE(fs::exists(env_->S("a/old.bin")));
  EXPECT_EQ(agents::GetFileID(env_->S("b/y.bin")).value_or(""), renamed.file_id);
  const json journal = env_->Sim().Requests("/api/v1/metadata/updatemetadatapxt");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["body"],
            R"({"type":"y.bin","parentid":")" + folder_b_ + R"(","isfile":true,"fileid":")" + renamed.file_id + R"("})");

  // The gone stub: the server's deletes sent, stub and folder removed.
  EXPECT_FALSE(fs::exists(env_->S("c")));
  const json deletes = env_->Sim().Requests("/api/v1/objects/delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(json::parse(deletes[0]["body"].get<std::string>())["fileid"], gone.file_id);
  EXPECT_EQ(env_->Sim().Requests("/api/v1/objects/delete_chunk_immediate").size(), 1u);

  EXPECT_TRUE(fs::exists(Sh("d/system.posix_acl_default")));
  EXPECT_FALSE(fs::exists(env_->P("d/system.posix_acl_default")));

  // The pair turned: ordinary markers written, shadow-pair markers gone, the tier recorded.
  EXPECT_EQ(Slurp(env_->PrimaryRoot() + "/._VELMARK/.vol.kiv"), "VOL1 VOL1_KIV");
  EXPECT_EQ(Slurp(env_->SecondaryRoot() + "/._VELMARK/.sec.kiv"), "VOL1 VOL1_KIV");
  EXPECT_FALSE(fs::exists(env_->PrimaryRoot() + "/._VELMARK/.vol.pxt"));
  EXPECT_FALSE(fs::exists(env_->SecondaryRoot() + "/._VELMARK/.sec.pxt"));
  EXPECT_EQ(kbp_->Messages().size(), 1u);
  EXPECT_EQ(cifs_->Messages().size(), 1u);
  // The shadow volume's directory signatures are gone.
  EXPECT_EQ(::getxattr(Sh("a").c_str(), agents::CbvSigXattr, nullptr, 0), -1);
}

// A journal that cannot be asked fails the flip: nothing of the pair changes.
TEST_F(FlipEndToEnd, UnavailableJournalFailsTheFlip) {
  MigratedThenRenamed(recalltest::RandomBytes(2000, 7));
  env_->Sim().Script("/api/v1/metadata/getfilepath", json::array({{{"status", 503}, {"count", 100}}}));
  EXPECT_EQ(RunFlip(), R"({"completed":false,"errorstring":"Failed to sync without EFL for tierid 7 and err )"
                       R"(Metadata Service Unavailable","tierid":7,"policyid":3,"schedule":"daily"})");
  EXPECT_TRUE(fs::exists(env_->S("a/old.bin")));
  EXPECT_TRUE(fs::exists(env_->PrimaryRoot() + "/._VELMARK/.vol.pxt"));
  EXPECT_FALSE(fs::exists(env_->PrimaryRoot() + "/._VELMARK/.vol.kiv"));
}

// Names on a volume need not be UTF-8: every notice still goes out, and so does every other
// body built from such names, each invalid byte written as U+FFFD, as Go's encoder writes it.
TEST_F(FlipEndToEnd, ASuccessNoticeNamesWhatIsNotUtf8) {
  const auto stub = MigratedThenRenamed(recalltest::RandomBytes(1500, 8), "\xe9t\xe9.bin");
  Write(Sh("a/caf\xe9.txt"), "shadow copy");
  Write(env_->P("a/caf\xe9.txt"), "live primary data");  // its place on the primary is taken
  EXPECT_EQ(RunFlip(), R"({"completed":true,"errorstring":"Files left on the shadow volume because their place on the )"
                       R"(primary is taken: )" + Sh("a/caf") + R"(\ufffd.txt","tierid":7,"policyid":3,"schedule":"daily"})");
  const json journal = env_->Sim().Requests("/api/v1/metadata/updatemetadatapxt");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["body"], R"({"type":"\ufffdt\ufffd.bin","parentid":")" + folder_b_ +
                                    R"(","isfile":true,"fileid":")" + stub.file_id + R"("})");
}

TEST_F(FlipEndToEnd, AFailureNoticeNamesWhatIsNotUtf8) {
  Write(Sh("a/caf\xe9.txt"), "shadow copy");
  ASSERT_FALSE(env_->Fs().Control("fail open /" + std::string(kShadow) + "/a/caf\xe9.txt EIO"));
  EXPECT_EQ(RunFlip(), R"({"completed":false,"errorstring":"Failed to sync without EFL for tierid 7 and err open )" +
                           Sh("a/caf") + R"(\ufffd.txt: input/output error","tierid":7,"policyid":3,"schedule":"daily"})");
}

// Every refusal is the same reply but for its message, and starts nothing.
TEST_F(Flip, RefusalsStartNoFlip) {
  const std::string listing = env_->Sim().Dir() + "/listing";
  std::ofstream(listing) << "Volume VOL1\n\tShadow Mount point: /media/pxt/my\n\tshadow\n";
  struct Case {
    const char* name;
    std::string conf;
    std::string shadow;
    std::string message;
  };
  const std::string p = recalltest::kPrimary;
  const std::vector<Case> cases = {
      {"kbpcon fails", p + " exit 1\n", S(), "Cannot find status of volume exit status 1"},
      {"kbpcon missing the volume", "", S(), "Cannot find status of volume exit status 1"},
      {"shadow still known", p + " " + S() + "\n", S(), "PXT Shadow should be removed for volume VOL1 using Pellimor"},
      {"shadow across a continued line", p + " listing " + listing + "\n", "/media/pxt/my shadow",
       "PXT Shadow should be removed for volume VOL1 using Pellimor"},
      {"no shadow given", p + " (null)\n", "", "No shadow volume given for volume VOL1"},
      {"shadow not mounted", p + " (null)\n", env_->Fs().MountPoint() + "/GONE",
       "Shadow volume " + env_->Fs().MountPoint() + "/GONE of volume VOL1 is not a mounted volume"},
      {"shadow is the primary", p + " (null)\n", env_->PrimaryRoot(),
       "Shadow volume " + env_->PrimaryRoot() + " is the mount path of the primary volume VOL1"},
      {"shadow is the secondary", p + " (null)\n", env_->SecondaryRoot() + "/",
       "Shadow volume " + env_->SecondaryRoot() + "/ is the mount path of the secondary volume VOL1_KIV of VOL1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kbpcon(c.conf);
    const json reply = Call(Request(c.shadow));
    SCOPED_TRACE(reply.dump());
    EXPECT_EQ(reply["Err"], true);
    EXPECT_EQ(reply["HttpErrorCode"], "ErrQmvAgentVolumeInPXT");
    EXPECT_EQ(reply["HttpRespCode"], 400);
    EXPECT_EQ(reply["HttpErrorMessage"], c.message);
    EXPECT_EQ(reply["JsonBytes"], "");
  }
  flips_.WaitForFlips();
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(fs::exists(env_->PrimaryRoot() + "/._VELMARK/.vol.pxt"));
}

// A second flip of the same primary is refused while the first runs, and accepted after it.
TEST_F(Flip, OneFlipPerPrimaryAtATime) {
  env_->Sim().Script(kNoticePath, json::array({{{"status", 503}, {"count", 1}}}));
  g_clock.Shut();
  const json first = Call(Request(S()));
  EXPECT_EQ(first["Err"], false);
  EXPECT_EQ(first["HttpRespCode"], 200);
  EXPECT_EQ(first["JsonBytes"], R"({"submitted":true})");

  g_clock.AwaitWaiter();  // the first flip is held in a pause
  const json second = Call(Request(S()));
  EXPECT_EQ(second["HttpErrorCode"], "ErrQmvAgentVolumeInPXT");
  EXPECT_EQ(second["HttpRespCode"], 400);
  EXPECT_EQ(second["HttpErrorMessage"], "A flip of volume VOL1 to a cloud tier is already running");

  g_clock.Open();
  flips_.WaitForFlips();
  env_->Sim().Script(kNoticePath, json::array());
  const json third = Call(Request(S()));
  EXPECT_EQ(third["HttpRespCode"], 200);
  flips_.WaitForFlips();
  EXPECT_EQ(Notices().size(), 3u);  // 503 and its resend for the first, one for the third
}

// The flip's early steps: each failure ends the flip with its notice and changes nothing.
TEST_F(Flip, EarlyFailuresAreNotified) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no pxt marker", [&] { fs::remove(env_->PrimaryRoot() + "/._VELMARK/.vol.pxt"); },
       "No secondary kiv volume for primary"},
      {"primary offline", [] { agents::OnVolumeOffline("VOL1"); }, "Volume offline: VOL1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Sim().ClearRequests();
    c.arrange();
    agents::StartEFLSync(g_room.sockets, *g_room.clock, S(), "17", "VOL1", 4, 7, 3, "daily");
    const json notices = env_->Sim().Requests(kNoticePath);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["body"],
              R"({"completed":false,"errorstring":")" + c.text + R"(","tierid":7,"policyid":3,"schedule":"daily"})");
    EXPECT_FALSE(fs::exists(env_->PrimaryRoot() + "/._VELMARK/.vol.kiv"));
    std::ofstream(env_->PrimaryRoot() + "/._VELMARK/.vol.pxt") << "VOL1 VOL1_KIV";
  }
}

// The notice: its body and header, and how often it is sent for each kind of answer.
TEST_F(Flip, NotifyServerRetries) {
  struct Case {
    const char* name;
    json steps;
    std::size_t sends;
  };
  const std::vector<Case> cases = {
      {"503 seven times, then 200", json::array({{{"status", 503}, {"count", 7}}, {{"status", 200}}}), 8},
      {"503 without end", json::array({{{"status", 503}, {"count", 100}}}), 8},
      {"504 then 404", json::array({{{"status", 504}, {"count", 2}}, {{"status", 404}}}), 3},
      {"404", json::array({{{"status", 404}}}), 1},
      {"dropped connections", json::array({{{"drop", true}, {"count", 100}}}), 5},
      {"dropped twice, then 200", json::array({{{"drop", true}, {"count", 2}}, {{"status", 200}}}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Sim().ClearRequests();
    env_->Sim().Script(kNoticePath, c.steps);
    agents::NotifyServer(g_clock, true, "", 7, 3, "daily");
    const json reqs = env_->Sim().Requests(kNoticePath);
    ASSERT_EQ(reqs.size(), c.sends);
    for (const json& r : reqs) {
      EXPECT_EQ(r["body"], R"({"completed":true,"errorstring":"","tierid":7,"policyid":3,"schedule":"daily"})");
      EXPECT_EQ(r["headers"]["Authorization"], json::array({"test-token"}));
      EXPECT_FALSE(r["headers"].contains("Content-Type"));
    }
  }
}

// The stub removal through the pool: the server's deletes, the stub gone, the counter back
// at zero; and the stubs that must stay.
TEST_F(Flip, StubRemovalThroughThePool) {
  StartPool();
  const auto gone = env_->MakeStub("d/gone.bin", recalltest::RandomBytes(3000, 1), {.chunk_size = 1024});
  const auto kept = env_->MakeStub("d/kept.bin", recalltest::RandomBytes(2000, 2), {.chunk_size = 1024});
  const auto shortsig = env_->MakeStub("d/short.bin", recalltest::RandomBytes(100, 3), {.chunk_size = 1024});
  ASSERT_EQ(::setxattr(shortsig.path.c_str(), ".cbvsig", "0123456789", 10, 0), 0);
  // The chunk list of the second stub cannot be had.
  env_->Sim().Script("/api/v1/objects/get_chunkinfo",
                     json::array({{{"count", 1}}, {{"status", 404}, {"count", 100}}}));

  auto wg = std::make_shared<base::WaitGroup>();
  for (const auto* s : {&gone, &kept, &shortsig}) {
    wg->Add();
    ASSERT_TRUE(agents::PxtFileQ().Send(agents::PXTFileRequest{s->path, 9, wg}));
    // One at a time, so that the scripted answers meet the stubs in order.
    wg->Wait();
  }

  EXPECT_FALSE(fs::exists(gone.path));
  EXPECT_TRUE(fs::exists(kept.path));
  EXPECT_TRUE(fs::exists(shortsig.path));

  const json lists = env_->Sim().Requests("/api/v1/objects/get_chunkinfo");
  ASSERT_EQ(lists.size(), 2u) << "the short record asks nothing";
  EXPECT_EQ(lists[0]["body"], R"({"fileid":")" + gone.file_id + R"("})");
  EXPECT_EQ(lists[1]["body"], R"({"fileid":")" + kept.file_id + R"("})");

  const json deletes = env_->Sim().Requests("/api/v1/objects/delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(json::parse(deletes[0]["body"].get<std::string>())["fileid"], gone.file_id);
  const json chunk_deletes = env_->Sim().Requests("/api/v1/objects/delete_chunk_immediate");
  ASSERT_EQ(chunk_deletes.size(), 1u);
  json ids = json::array();
  for (const auto& id : gone.chunk_ids) ids.push_back({{"chunkid", id}});
  EXPECT_EQ(json::parse(chunk_deletes[0]["body"].get<std::string>())["chunkids"], ids);

  // The server holds nothing more of the removed file, all of the kept one.
  const json state = env_->Sim().State();
  for (const json& f : state["files"]) EXPECT_NE(f["fileid"], gone.file_id);
  std::size_t kept_chunks = 0;
  for (const json& ch : state["chunks"]) {
    const std::string id = ch["chunkid"];
    EXPECT_EQ(std::count(gone.chunk_ids.begin(), gone.chunk_ids.end(), id), 0);
    kept_chunks += std::count(kept.chunk_ids.begin(), kept.chunk_ids.end(), id);
  }
  EXPECT_EQ(kept_chunks, kept.chunk_ids.size());
}

// A stub changed while its chunk list is fetched is no longer the stub whose signature named
// the server's data: neither those data nor the file now in its place are deleted.
TEST_F(Flip, AStubChangedDuringItsRemovalStays) {
  static std::string s_path;
  struct Change {
    static void Replace(const std::string&) {
      std::ofstream(s_path + ".new") << "a file put in its place";
      fs::rename(s_path + ".new", s_path);
    }
    static void Grow(const std::string&) { ASSERT_EQ(::truncate(s_path.c_str(), 9000), 0); }
    static void Resign(const std::string&) {
      std::string sig(200, '\0');
      const ssize_t n = ::getxattr(s_path.c_str(), ".cbvsig", sig.data(), sig.size());
      ASSERT_GT(n, 16);
      sig.resize(static_cast<std::size_t>(n));
      sig[20] ^= 1;  // the record of a newer migration
      ASSERT_EQ(::setxattr(s_path.c_str(), ".cbvsig", sig.data(), sig.size(), 0), 0);
    }
  };
  static void (*s_act)(const std::string&) = nullptr;
  struct Case {
    const char* name;
    void (*act)(const std::string&);
  };
  const Case cases[] = {{"replaced", &Change::Replace}, {"grown", &Change::Grow}, {"signature rewritten", &Change::Resign}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Sim().ClearRequests();
    const auto stub = env_->MakeStub(std::string("r/") + c.name, recalltest::RandomBytes(3000, 5), {.chunk_size = 1024});
    s_path = stub.path;
    s_act = c.act;
    agents::SetFlipStepHook([](agents::FlipStep step, const std::string&) {
      if (step == agents::FlipStep::kStubChunksListed) s_act(s_path);
    });
    struct stat now {};
    auto wg = std::make_shared<base::WaitGroup>();
    wg->Add();
    const base::Error err = agents::RemovePXTStubAndRelatedData(g_clock, stub.path, 9, wg);
    agents::SetFlipStepHook(nullptr);
    EXPECT_TRUE(err);
    EXPECT_EQ(wg->Count(), 0);
    EXPECT_EQ(::lstat(stub.path.c_str(), &now), 0) << "the file in the stub's place stays";
    EXPECT_TRUE(env_->Sim().Requests("/api/v1/objects/delete").empty());
    EXPECT_TRUE(env_->Sim().Requests("/api/v1/objects/delete_chunk_immediate").empty());
    const json state = env_->Sim().State();
    std::size_t held = 0;
    for (const json& ch : state["chunks"])
      held += std::count(stub.chunk_ids.begin(), stub.chunk_ids.end(), ch["chunkid"].get<std::string>());
    EXPECT_EQ(held, stub.chunk_ids.size()) << "the server keeps the file's chunks";
  }
}

// The chunk list: busy answers are resent (at most 12 sends), a refusal is an error.
TEST_F(Flip, ChunkListRetries) {
  const auto stub = env_->MakeStub("c.bin", recalltest::RandomBytes(2500, 4), {.chunk_size = 1024});
  struct Case {
    const char* name;
    json steps;
    std::size_t sends;
    std::string err;  // "" for the list
  };
  const std::vector<Case> cases = {
      {"503 eleven times, then the list", json::array({{{"status", 503}, {"count", 11}}}), 12, ""},
      {"503 without end", json::array({{{"status", 503}, {"count", 100}}}), 12, "Unable to contact meta data service "},
      {"dropped connections", json::array({{{"drop", true}, {"count", 100}}}), 5, "*"},
      {"511", json::array({{{"status", 511}, {"body", "[]"}}}), 1, "Unable to contact meta data service "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Sim().ClearRequests();
    env_->Sim().Script("/api/v1/objects/get_chunkinfo", c.steps);
    const auto got = agents::GetChunkInfo(g_clock, stub.file_id);
    EXPECT_EQ(env_->Sim().Requests("/api/v1/objects/get_chunkinfo").size(), c.sends);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_EQ(got->size(), stub.chunk_ids.size());
      for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i].ChunkNo, stub.chunk_ids[i]);
    } else {
      ASSERT_FALSE(got);
      if (c.err != "*") {
        EXPECT_EQ(got.error().Text(), c.err);
      }
    }
  }
}

}  // namespace
