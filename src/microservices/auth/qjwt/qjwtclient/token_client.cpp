/*
 * Keeps one login's access and refresh tokens current. GetMyToken logs in on the caller's thread,
 * records the connection, scheme and tokens, publishes the access token into the caller's
 * TokenCell and starts one refresher thread. That thread (Run) sleeps until the earliest of three
 * timers (refresh, access, retry), then renews that token or logs in again, making the network
 * call outside mu_ and applying its result under it. DeadlineFrom sets each token's timer from its
 * exp claim, 60 seconds early, and a failed renewal or relogin arms the retry timer 2 seconds out.
 * mu_ guards all shared state; cv_ wakes Run when the timers change or the client is destroyed.
 */
#include <cmath>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "shared/httpclient/scheme.h"
#include "shared/lmqerr/lmqerr.h"

namespace qjwtclient {
namespace {

constexpr auto kRetryPause = std::chrono::seconds(2);
constexpr std::int64_t kRenewAhead = 60;  // seconds before "exp"

}  // namespace

TokenClient::TokenClient(base::Clock& clock) : clock_(clock) {}

// stop_ is set under mu_ before the notify, so Run cannot miss it between its check and its wait;
// the join also waits out a renewal already in flight.
TokenClient::~TokenClient() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

TokenResponse TokenClient::CurrentTokens() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::string TokenClient::UrlScheme() const {
  std::lock_guard lock(mu_);
  return scheme_;
}

base::Result<TokenClient::TimePoint> TokenClient::DeadlineFrom(const std::string& token) {
  auto claims = RetriveClaimsFromToken(token);
  if (!claims) return base::Fail(claims.error());
  const auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) {
    return base::Fail(lmqerr::New(lmqerr::ErrTokenInvalidOrExpired, "Token not valid",
                                  {base::Error::New("token has no numeric exp claim")}));
  }
  const double value = exp->get<double>();
  // The bound keeps the conversion to int64 below defined; NaN, infinities and magnitudes past
  // 1e15 are refused as invalid tokens.
  if (!std::isfinite(value) || std::fabs(value) > 1e15) {
    return base::Fail(lmqerr::New(lmqerr::ErrTokenInvalidOrExpired, "Token not valid",
                                  {base::Error::New("token exp claim out of range")}));
  }
  const auto now = clock_.Now();
  const std::int64_t now_unix = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // For example, exp 1000 with now 900 gives wait 1000 - 900 - 60 = 40, a deadline 40 s from now;
  // exp 950 gives -10, so the deadline is now and Run serves it at once.
  const std::int64_t wait = static_cast<std::int64_t>(value) - now_unix - kRenewAhead;  // exp cut to whole seconds
  return wait <= 0 ? now : now + std::chrono::seconds(wait);
}

base::Error TokenClient::GetMyToken(httpclient::TokenCell& auth_token, const ConnInfo& info) {
  if (!info.Client) return lmqerr::New(lmqerr::ErrInternalError, "No HTTPS client to get tokens with");
  std::string scheme;
  {
    std::lock_guard lock(mu_);
    if (httpclient::NoHttpsScheme() == "http://") scheme_ = "http://";  // never set back
    scheme = scheme_;
    // CurrentTokens returns empty tokens while the new login is in progress.
    current_ = {};
    conn_ = info;
    auth_token_ = &auth_token;
  }
  TokenResponse reply;
  if (base::Error err = getOrRefNewTkn(SrvCredentials{.Name = info.Hostname}, *info.Client, info.Ip, kLogin, reply, scheme)) {
    return err;
  }
  auto refresh = DeadlineFrom(reply.RefToken);
  auto access = DeadlineFrom(reply.AuthToken);
  std::lock_guard lock(mu_);
  // current_ takes the reply even when a deadline below fails; in that case the timers and the
  // caller's token cell stay as they were.
  current_ = reply;
  if (!refresh) return refresh.error();
  if (!access) return access.error();
  timers_ = Timers{.refresh = *refresh, .access = *access, .retry = std::nullopt};
  auth_token.Store(reply.AuthToken);
  // Only the first successful call starts the thread; later calls replace the timers and wake it
  // through the notify.
  if (!refresher_.joinable()) refresher_ = std::thread([this] { Run(); });
  cv_.notify_all();
  return {};
}

void TokenClient::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    std::optional<TimePoint> due;
    // The earliest of the set timers wins; with none set, due stays empty and Run waits for a
    // notify.
    for (const auto& t : {timers_.refresh, timers_.access, timers_.retry}) {
      if (t && (!due || *t < *due)) due = t;
    }
    if (!due) {
      cv_.wait(lock);
      continue;
    }
    if (clock_.Now() < *due) {
      // Any wake-up, from a notify or the deadline, goes round the loop again, so new timers or
      // stop_ are seen before anything is served.
      clock_.WaitUntil(cv_, lock, *due);
      continue;
    }
    // Serve the timer that is due; timers due together are served one after the other.
    int kind;  // the request the due timer makes; a retry logs in again
    // Ties go to refresh, then access, then retry; the served timer is cleared while still locked,
    // so it fires once.
    if (timers_.refresh == due) {
      timers_.refresh.reset();
      kind = kRefreshRenewal;
    } else if (timers_.access == due) {
      timers_.access.reset();
      kind = kAccessRenewal;
    } else {
      timers_.retry.reset();
      kind = kLogin;
    }
    // Released so that CurrentTokens, UrlScheme and GetMyToken are not held up by the network
    // call.
    lock.unlock();
    if (kind == kLogin) {
      OnRetry();
    } else {
      Renew(kind);
    }
    lock.lock();
  }
}

// Renewals and logins run without the lock; their results are applied under it. Failures
// here are not logged: they only schedule the next login.

void TokenClient::Renew(int kind) {
  const bool access = kind == kAccessRenewal;
  RefTokens body;
  ConnInfo conn;
  std::string scheme;
  {
    std::lock_guard lock(mu_);
    body = {current_.RefToken, current_.AuthToken};
    conn = conn_;
    scheme = scheme_;
  }
  RefTokens reply;
  const base::Error err = getOrRefNewTkn(body, *conn.Client, conn.Ip, kind, reply, scheme);
  const std::string& token = access ? reply.AuthToken : reply.RefToken;
  const auto next = err ? base::Result<TimePoint>(base::Fail(err)) : DeadlineFrom(token);
  std::lock_guard lock(mu_);
  if (err) {
    // Only the retry timer is armed; the renewal timer Run cleared stays empty, so the next step
    // is a full login rather than another renewal.
    timers_.retry = clock_.Now() + kRetryPause;
    return;
  }
  (access ? current_.AuthToken : current_.RefToken) = token;
  (access ? timers_.access : timers_.refresh) = next ? *next : clock_.Now() + kRetryPause;
  // An access token is published once its own deadline is known.
  if (access && next && auth_token_) auth_token_->Store(token);
}

void TokenClient::OnRetry() {
  ConnInfo conn;
  std::string scheme;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    scheme = scheme_;
  }
  TokenResponse reply;
  const base::Error err = getOrRefNewTkn(SrvCredentials{.Name = conn.Hostname}, *conn.Client, conn.Ip, kLogin, reply, scheme);
  std::lock_guard lock(mu_);
  if (err) {
    timers_.retry = clock_.Now() + kRetryPause;
    return;
  }
  current_ = reply;
  const auto refresh = DeadlineFrom(reply.RefToken);
  const auto access = DeadlineFrom(reply.AuthToken);
  if (refresh) timers_.refresh = *refresh;
  if (access) timers_.access = *access;
  // A readable deadline is still applied; an unreadable one leaves its timer as it was and adds a
  // retry 2 seconds out.
  if (!refresh || !access) timers_.retry = clock_.Now() + kRetryPause;
  if (auth_token_) auth_token_->Store(reply.AuthToken);
}

base::Error GetMyToken(httpclient::TokenCell& auth_token, const ConnInfo& info) {
  // The function-local static is built once, even when several threads make the first call
  // together.
  static TokenClient* client = new TokenClient;  // never destroyed: its refresher runs until exit
  return client->GetMyToken(auth_token, info);
}

}  // namespace qjwtclient
