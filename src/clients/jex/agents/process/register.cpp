/*
 * Registers this server and its cluster resources with the policy server over HTTPS, and retries a
 * failed registration in the background. RegisterWithLMQ fetches a token, lists the server and its
 * cluster resources and calls Send for each one; RegisterResourceWithLMQ calls Send for a single
 * resource. Send builds the JSON body, posts it and resends after transport failures and busy
 * statuses, counting on a counter that the caller shares across all names. RetryLoop repeats a
 * whole registration with doubling waits; RetryRegisterWithLMQ ends the process once the attempts
 * run out, and StartRegistrationRetry runs it on the context's background threads.
 */
#include "clients/jex/agents/process/register.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/discovery/agt_kiv_info.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/rest.h"
#include "shared/httpclient/scheme.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/resources.h"
#include "shared/vfs/server_name.h"

namespace agents {
namespace {

using namespace std::chrono_literals;

constexpr int kTransportResends = 3;  // resend while the counter is at most this
// A 503/504 is resent after 1 s while the shared counter is at most this. Because the counter is
// shared, earlier transport resends use up part of this allowance.
constexpr int kBusyResends = 5;
constexpr int kRetryAttempts = 101;   // the loop gives up when a failure finds the counter above 100

// The log messages of one kind of registration request.
struct Messages {
  qlog::Format send_failed;
  qlog::Format status_failed;
};

// Splits at each comma and keeps empty pieces: "a,b" gives ["a","b"] and "a," gives ["a",""].
std::vector<std::string> Capabilities(std::string_view flag) {
  std::vector<std::string> caps;
  for (;;) {
    const std::size_t comma = flag.find(',');
    caps.emplace_back(flag.substr(0, comma));
    if (comma == std::string_view::npos) break;
    flag.remove_prefix(comma + 1);
  }
  return caps;
}

// Builds the JSON by hand, quoting each string with base::AppendJsonString. The capabilities key
// is left out entirely when caps is empty.
std::string AgentBody(const std::string& name, bool is_cluster, const std::string& host, const std::string& fdn,
                      const std::vector<std::string>& caps) {
  std::string body = "{\"name\":";
  base::AppendJsonString(body, name);
  body += is_cluster ? ",\"iscluster\":true,\"host\":" : ",\"iscluster\":false,\"host\":";
  base::AppendJsonString(body, host);
  body += ",\"fdn\":";
  base::AppendJsonString(body, fdn);
  if (!caps.empty()) {
    body += ",\"capabilities\":[";
    for (std::size_t i = 0; i < caps.size(); ++i) {
      if (i > 0) body += ',';
      base::AppendJsonString(body, caps[i]);
    }
    body += ']';
  }
  body += '}';
  return body;
}

// Sends one registration with the call's shared counter.
base::Error Send(const Registration& reg, const std::string& name, const std::string& host, const std::string& fdn,
                 bool is_cluster, int& counter, const Messages& msgs, base::Clock& clock) {
  // The body and URL are built once and reused for every resend. Only the Authorization header is
  // read again on each Post, from the shared token.
  const std::string body = AgentBody(name, is_cluster, host, fdn, Capabilities(reg.env.flags.capabilities));
  const std::string url =
      base::Sprintf("%s%s/api/v1/policy/agents/register", httpclient::UrlScheme, httpclient::Servers().PolicyServer);
  auto client = httpclient::HttpClient();
  if (client == nullptr) return base::Error::New("no HTTPS client");
  for (;;) {
    auto resp = client->Post({.url = url,
                              .headers = {{"Content-Type", "application/json"},
                                          {"Authorization", httpclient::AuthToken().Load()}},
                              .body = body});
    // With no response, the request is resent at once, with no wait. On a fresh counter that makes
    // five sends (counter 0 to 4) before the transport error is returned.
    if (!resp) {
      if (counter <= kTransportResends) {
        ++counter;
        continue;
      }
      qlog::internal::Formatted(qlog::kError, msgs.send_failed, url, resp.error());
      return resp.error();
    }
    // Any status under 300 counts as registered.
    if (resp->status < 300) {
      qlog::Infof("Registered agent : %s with KIV. Host %s, Fdn = %s\n", name, host, fdn);
      return {};
    }
    // On a fresh counter, busy replies are resent 1 s apart while the counter goes from 0 to 5, so
    // the seventh busy reply in a row fails the call.
    if (httpclient::IsBusy(resp->status) && counter <= kBusyResends) {
      clock.SleepFor(1s);
      ++counter;
      continue;
    }
    // Every other status, 600 and above too, is a refusal: a failure is never taken for success.
    qlog::internal::Formatted(qlog::kError, msgs.status_failed, name, resp->status, resp->body);
    // The error's message is the response body.
    return base::Error::New(resp->body);
  }
}

}  // namespace

std::string Registration::LocalServerName() const {
  // The name is copied out under the lock, so a caller never holds a reference into the guarded
  // string.
  std::lock_guard lock(mu_);
  return local_server_name_;
}

void Registration::SetLocalServerName(std::string name) {
  std::lock_guard lock(mu_);
  local_server_name_ = std::move(name);
}

base::Error RegisterWithLMQ(Registration& reg, const std::string& port, base::Clock& clock) {
  const std::string server_name = vfs::GetServerName();
  // The server name is stored before the token fetch, so it is set even when that fetch fails. The
  // token has to come first because every Send puts it in the Authorization header.
  reg.SetLocalServerName(server_name);
  const std::string auth_server = httpclient::Servers().AuthServer;
  if (base::Error err = qjwtclient::GetMyToken(
          httpclient::AuthToken(),
          {.Client = httpclient::HttpClient(), .Ip = auth_server, .Hostname = server_name})) {
    qlog::Errorf("Error while getting token from server %v\n", auth_server);
    return err;
  }

  std::vector<vfs::ResourceData> list{{server_name, reg.kiv_info.Fdn, server_name}};
  // The list starts with this server itself and GetResourcesToRegister adds the cluster resources.
  // A true result there is only logged, and the loop still registers whatever the list holds.
  if (vfs::GetResourcesToRegister(list, true)) qlog::Infof("No cluster resources found to register\n");
  qlog::Infof("Resources to register = %v\n", list);

  const std::string host = httpclient::ServerDnsName() + ":" + port;
  const Messages msgs{"Error sending request to LMQ, URI: %s, err: %s",
                      "KIV responded with error while registering agent %s: status code = %d, error = %s\n"};
  int counter = 0;
  // iscluster is true for each entry whose Cn differs from this server's name. The counter carries
  // over from entry to entry, and the first failure ends the call, so the later entries are not
  // sent.
  for (const vfs::ResourceData& entry : list) {
    qlog::Debugf("Registering agent %v\n", entry);
    if (base::Error err = Send(reg, entry.Cn, host, entry.Fdn, entry.Cn != server_name, counter, msgs, clock)) return err;
  }
  return {};
}

base::Error RegisterResourceWithLMQ(Registration& reg, const std::string& name, base::Clock& clock) {
  const std::string host = httpclient::ServerDnsName() + ":" + reg.env.Port();
  // The resource's Fdn comes from its unique name; if that lookup fails, nothing is sent.
  auto unique = vfs::GetUniqueNameFromVirtualServerName(name);
  if (!unique) {
    qlog::Errorf("Error fetching unique name for virtual server name: %s", name);
    return unique.error();
  }
  const Messages msgs{"Error sending request to KIV while registering %s, error = %s\n",
                      "KIV server responded with error while registering agent %s: status code = %d, error = %s\n"};
  // The counter is fresh for this single resource.
  int counter = 0;
  return Send(reg, name, host, unique->Fdn, true, counter, msgs, clock);
}

base::Error RetryLoop(const std::function<base::Error()>& attempt, base::Clock& clock, const base::StopSignal* stop) {
  using Duration = base::Clock::Duration;
  // wait is doubled before each sleep, so the first sleep is 240 s, then 480 s, and so on.
  Duration wait = 120s;
  for (int counter = 0;; ++counter) {
    base::Error err = attempt();
    // counter runs from 0 to 101, which allows at most 102 attempts. The last error is returned
    // with no wait after it.
    if (!err || counter >= kRetryAttempts) return err;
    // Doubling up to about 146 years, then saturating; a deadline never leaves the clock's range.
    constexpr Duration kMaxWait = Duration::max() / 2;
    // wait is compared with kMaxWait/2 before doubling, so wait*2 never overflows; once wait
    // passes that point it stays at kMaxWait.
    wait = wait > kMaxWait / 2 ? kMaxWait : wait * 2;
    // The wait is also cut to the time left before TimePoint::max, so Now() plus d stays within
    // the clock's range.
    const Duration d = std::min(wait, base::Clock::TimePoint::max() - clock.Now());
    if (stop == nullptr) {
      clock.SleepFor(d);
    } else if (stop->WaitFor(d, clock)) {
      return base::Error::WithCode(base::ErrorCode::kAborted, "registration retry stopped at shutdown");
    }
  }
}

void RetryRegisterWithLMQ(Registration& reg, base::Clock& clock, const base::StopSignal* stop) {
  // The port is read inside the lambda, so each attempt registers the port current at that moment.
  const base::Error err = RetryLoop([&] { return RegisterWithLMQ(reg, reg.env.Port(), clock); }, clock, stop);
  // Only used-up attempts end the process: the loop logs to stderr, writes a fatal log and calls
  // Exit(255). An abort at shutdown returns quietly.
  if (err && !err.Is(base::ErrorCode::kAborted)) {
    qlog::StderrLine(base::Sprintf("Failed to contact KIV server, giving up: %v", err));
    qlog::Fatalf("Failed to contact KIV server, giving up, exiting !!!");
    qlog::Exit(255);
  }
}

void StartRegistrationRetry(Registration& reg, base::Clock& clock) {
  // reg and clock are captured by reference. The shutdown signal passed as stop cuts a pending
  // wait short, so the background thread can end and be joined at shutdown.
  reg.env.background.Start([&reg, &clock] { RetryRegisterWithLMQ(reg, clock, &reg.env.shutdown); });
}

}  // namespace agents
