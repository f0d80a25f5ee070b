// A file-sharing or CIFS server that takes a request and never answers: the tier request in
// flight, the next request for the same primary and a CIFS notice for another primary each
// end within a few exchange deadlines, and the agent's stop ends them at once.
#include <chrono>
#include <future>
#include <thread>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/tier/kbpIpcClient.h"
#include "clients/jex/agents/tier/tierHandler.h"
#include "tests/tier/tier_env.h"

namespace tiertest {
namespace {

using tierpeer::Step;
using Lines = std::vector<std::string>;

constexpr std::chrono::seconds kDeadline{1};
// Far beyond the few deadlines each request may take; a request still running then hangs.
constexpr std::chrono::seconds kBound{20};

std::string Json(const rpc::RPCResp& r) { return std::string(r.JsonBytes.begin(), r.JsonBytes.end()); }

// Waits in real time, at most kBound, until `peer` has taken `n` requests.
bool AwaitRequests(const tierpeer::Peer& peer, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (peer.Messages().size() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class SilentPeer : public TierTest {
 protected:
  void SetUp() override {
    TierTest::SetUp();
    room_.sockets.Deadline = kDeadline;
  }
  // Whether `call` ended within kBound. When it did not, the stand-ins are taken down (which
  // closes the connection that holds it) so that the test can end.
  template <class T>
  bool Ended(std::future<T>& call, const char* what) {
    if (call.wait_for(kBound) == std::future_status::ready) return true;
    ADD_FAILURE() << what << " still runs after " << kBound.count() << " s";
    kbp_.reset();
    cifs_.reset();
    return false;
  }
  std::future<rpc::RPCResp> Async(rpc::Kiv2AgentTierOperationReqT req) {
    return std::async(std::launch::async, [this, req] { return Request(req); });
  }
  // A CIFS remove notice for VOL2's pair: another primary than the requests' VOL1.
  std::future<base::Result<std::optional<std::int32_t>>> CifsNoticeForVOL2() {
    return std::async(std::launch::async, [this] {
      return agents::ExchangeWithCIFS(room_.sockets, agents::EncodeCifsMessage(1, "VOL2", "VOL2SEC", ""));
    });
  }
};

TEST_F(SilentPeer, RequestsAndNoticesEndWithinTheirDeadlines) {
  struct Case {
    const char* name;
    bool kbp_silent;  // else the CIFS server is the silent one
    // The create of VOL1 with suffix sec whose notice is not answered.
    std::function<void(const rpc::RPCResp&)> create;
    // The delete of VOL1 sent while the create waits for its answer.
    std::function<void(const rpc::RPCResp&)> next;
    bool notice_fails;  // the CIFS notice for VOL2 sent meanwhile
  };
  const std::vector<Case> cases = {
      {"file-sharing server silent", true,
       [&](const rpc::RPCResp& r) {
         // A failed step: the create's reply for a refused notice, and its volume taken away.
         EXPECT_TRUE(r.Err);
         EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentSendToCIFSFailed");
         EXPECT_FALSE(VolumeExists("VOL1SEC"));
         EXPECT_EQ(StateLines().back(), "VOL_UNTIERED");
       },
       [&](const rpc::RPCResp& r) { EXPECT_EQ(r, rpc::RPCResp{}) << r.HttpErrorMessage; },  // nothing left to undo
       false},
      {"CIFS server silent", false,
       [&](const rpc::RPCResp& r) {
         // The CIFS notice is best effort: the pair is made, without CIFS_PAIR_COMPLETED.
         EXPECT_FALSE(r.Err) << r.HttpErrorMessage;
         EXPECT_EQ(Json(r), R"({"volumeExists":true,"secVolName":"VOL1SEC"})");
       },
       [&](const rpc::RPCResp& r) {
         // Its CIFS remove is not answered either: a failed delete that a retry finishes.
         EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentTierDeletionFailed");
         EXPECT_EQ(StateLines().back(), "CIFS_PAIR_COMPLETED");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tierpeer::Peer& silent = c.kbp_silent ? *kbp_ : *cifs_;
    (c.kbp_silent ? *cifs_ : *kbp_).SetScript({});
    silent.ClearMessages();
    silent.SetScript({{Step::kSilent, 0}});
    auto create = Async(Req("VOL1", "", "sec"));
    ASSERT_TRUE(AwaitRequests(silent, 1));
    auto next = Async(Req("VOL1", "", "", "", true));
    auto notice = CifsNoticeForVOL2();

    if (!Ended(create, "the create") || !Ended(next, "the next request for VOL1") ||
        !Ended(notice, "the CIFS notice for VOL2")) {
      return;
    }
    c.create(create.get());
    c.next(next.get());
    const auto got = notice.get();
    EXPECT_EQ(!got, c.notice_fails) << (got ? "" : got.error().Text());
    if (!got) {
      EXPECT_NE(got.error().Text().find("i/o timeout"), std::string::npos) << got.error().Text();
    }
  }
  EXPECT_NE(Log().find("Could not read from KBP, err: read unix " + kbp_name_ + ": i/o timeout"), std::string::npos);
  EXPECT_NE(Log().find("Could not read from CIFS : read unix " + cifs_name_ + ": i/o timeout"), std::string::npos);
}

// The stop ends an exchange long before its deadline; a request that gets its primary's lock
// after the stop touches nothing.
TEST_F(SilentPeer, TheStopEndsTheExchangeAtOnce) {
  agents::AgentEnv env;
  agents::ScopedAgentEnv scoped(env);
  room_.sockets.Deadline = std::chrono::hours(1);
  kbp_->SetScript({{Step::kSilent, 0}});
  auto create = Async(Req("VOL1", "VOL2"));
  ASSERT_TRUE(AwaitRequests(*kbp_, 1));
  auto next = Async(Req("VOL1", "", "", "", true));
  env.shutdown.Close();
  if (!Ended(create, "the create") || !Ended(next, "the next request for VOL1")) return;

  const rpc::RPCResp created = create.get();
  EXPECT_EQ(created.HttpErrorCode, "ErrQmvAgentSendToCIFSFailed");
  EXPECT_NE(Log().find("Could not read from KBP, err: read unix " + kbp_name_ + ": the agent is stopping"),
            std::string::npos);
  const rpc::RPCResp deleted = next.get();
  EXPECT_EQ(deleted.HttpErrorCode, "ErrQmvAgentTierDeletionFailed");
  EXPECT_EQ(deleted.HttpErrorMessage, "The agent is stopping: the tier request was not started");
  // The create's lines alone: the delete did not begin.
  EXPECT_EQ(StateLines(), (Lines{"VOL_UNTIERED", "PAIRING_STARTED", "PAIRING_COMPLETED", "KBP_PAIR_STARTED"}));
  EXPECT_TRUE(Exists(Mount("VOL1") + "/._VELMARK/.vol.kiv"));
}

}  // namespace
}  // namespace tiertest
