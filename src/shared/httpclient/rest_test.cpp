// The retry convention as a table against scripted lmqsim replies.
#include "shared/httpclient/rest.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "shared/httpclient/init_client.h"
#include "testbed/lmqsim/harness.h"

namespace httpclient {
namespace {

// A clock whose waits end at once; it keeps the length of every wait.
class InstantClock final : public base::Clock {
 public:
  TimePoint Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  // The wait is recorded and the clock jumps to the deadline, so resend pauses cost no real time.
  // A deadline not in the future is left out of waits.
  bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline) override {
    std::lock_guard l(mu_);
    if (deadline > now_) {
      waits.push_back(deadline - now_);
      now_ = deadline;
    }
    return false;
  }
  std::vector<Duration> waits;

 private:
  std::mutex mu_;
  // A fixed starting instant; only differences between time points matter here.
  TimePoint now_{std::chrono::seconds(1'700'000'000)};
};

TEST(RetryTest, OneCounterPerCallSharedByTransportFailuresAndBusyReplies) {
  auto sim = lmqsim::Sim::Start();
  const std::string root = sim->Dir() + "/root";
  sim->InstallAgentCerts(root);
  setenv("KIV_ROOT", root.c_str(), 1);
  // An error value tests false, so this asserts that the client and certificates set up cleanly.
  // KIV_ROOT is removed right after, so later code resolves real paths.
  ASSERT_FALSE(InitClient());
  unsetenv("KIV_ROOT");

  using nlohmann::json;
  const json drop = {{"drop", true}};
  const json busy503 = {{"status", 503}};
  const json busy504 = {{"status", 504}};
  struct Case {
    const char* name;
    json steps;
    int sends;
    long status;  // of the final response; 0: the call ends with a transport failure
    int pauses;   // busy waits of 1 s
  };
  // Each row gives the sends, the final status and the 1 s busy waits that the counter rule
  // predicts for limits transport = 3 and busy = 5. For example, "busy replies use up the
  // transport allowance": four 503s push the counter to 4, so the following drop ends the call.
  const Case cases[] = {
      {"busy six times then served", {{{"status", 503}, {"count", 6}}}, 7, 200, 6},
      {"busy seven times: the seventh reply is returned", {{{"status", 503}, {"count", 7}}}, 7, 503, 6},
      {"504 counts as busy", {busy504, busy503, busy504}, 4, 200, 3},
      {"four transport failures then served", {{{"drop", true}, {"count", 4}}}, 5, 200, 0},
      {"five transport failures", {{{"drop", true}, {"count", 5}}}, 5, 0, 0},
      {"shared counter: 2 drops, 2 busy, then a drop at counter 4", {drop, drop, busy503, busy503, drop}, 5, 0, 2},
      {"busy replies use up the transport allowance", {busy503, busy503, busy503, busy503, drop}, 5, 0, 4},
      {"400 is never retried", {{{"status", 400}}}, 1, 400, 0},
      {"429 is never retried", {{{"status", 429}}}, 1, 429, 0},
      {"500 goes back to the caller", {{{"status", 500}}}, 1, 500, 0},
      {"511 goes back to the caller", {{{"status", 511}}}, 1, 511, 0},
  };
  const std::string path = "/api/v1/policy/agents/register";
  const std::string body = R"({"name":"srv1","iscluster":false,"host":"h:1","fdn":"CN=srv1"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request log and the clock are fresh per case, so counts do not carry over from earlier
    // rows.
    sim->ClearRequests();
    sim->Script(path, c.steps);
    InstantClock clock;
    std::vector<int> attempts;
    const CallOutcome out = SendWithRetry(
        *HttpClient(), {.transport = 3, .busy = 5},
        [&](int attempt) {
          // Records the counter handed to the builder, to check below that it runs 0, 1, 2 without
          // gaps or repeats.
          attempts.push_back(attempt);
          return MakeRequest({.host = sim->Https(), .path = "policy/agents/register", .token = "T"}, body);
        },
        clock);
    EXPECT_EQ(out.sends, c.sends);
    EXPECT_EQ(static_cast<int>(attempts.size()), c.sends);
    // The builder must be called once per send, with the counter equal to the send's index.
    for (std::size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], static_cast<int>(i));
    if (c.status == 0) {
      EXPECT_FALSE(out.response);
    } else {
      ASSERT_TRUE(out.response) << out.response.error().Text();
      EXPECT_EQ(out.response->status, c.status);
    }
    // Only busy replies wait, because transport_pause is left at zero. The number of 1 s waits
    // equals the busy resends.
    EXPECT_EQ(clock.waits, std::vector<base::Clock::Duration>(c.pauses, std::chrono::seconds(1)));
    const auto reqs = sim->Requests(path);
    EXPECT_EQ(static_cast<int>(reqs.size()), c.sends);
    for (const auto& r : reqs) {
      EXPECT_EQ(r["body"], body);
      EXPECT_EQ(r["headers"]["Authorization"][0], "T");
    }
    // Empties the script so no leftover step leaks into the next case.
    sim->Script(path, json::array());
  }
}

TEST(RetryTest, TransportPauseAndHooksSeeEachResend) {
  auto sim = lmqsim::Sim::Start();
  const std::string root = sim->Dir() + "/root";
  sim->InstallAgentCerts(root);
  setenv("KIV_ROOT", root.c_str(), 1);
  ASSERT_FALSE(InitClient());
  unsetenv("KIV_ROOT");
  // The script is drop, 503, drop, then 200, and it checks that each kind of failure fires its own
  // hook and its own pause.
  sim->Script("/api/v1/objects/upload_chunk",
              {{{"drop", true}}, {{"status", 503}}, {{"drop", true}}, {{"status", 200}, {"body", R"({"chunkid":"c"})"}}});
  InstantClock clock;
  std::vector<std::string> seen;
  const CallOutcome out = SendWithRetry(
      *HttpClient(),
      {.transport = 10, .transport_pause = std::chrono::seconds(1), .busy = 10, .busy_pause = std::chrono::seconds(2)},
      [&](int) { return MakeRequest({.host = sim->Https(), .path = "objects/upload_chunk", .token = "T"}, "x"); }, clock,
      {.on_transport_retry = [&](int a, const base::Error&) { seen.push_back("drop@" + std::to_string(a)); },
       .on_busy_retry = [&](int a, const Response& r) { seen.push_back(std::to_string(r.status) + "@" + std::to_string(a)); }});
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->body, R"({"chunkid":"c"})");
  // Each hook sees the counter before it grows: 0 for the first drop, 1 for the 503, 2 for the
  // second drop.
  EXPECT_EQ(seen, (std::vector<std::string>{"drop@0", "503@1", "drop@2"}));
  using std::chrono::seconds;
  // The waits are 1 s for each drop and 2 s for the 503, in the order they happened.
  EXPECT_EQ(clock.waits, (std::vector<base::Clock::Duration>{seconds(1), seconds(2), seconds(1)}));
}

}  // namespace
}  // namespace httpclient
