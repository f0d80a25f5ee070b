// microservices/auth/qjwt/qjwtclient/qjwtclient.h: the access-token client.
//
// GetMyToken logs in to the lmq authentication service with the file server's name and
// keeps the token pair fresh on a refresher thread: each token is renewed one minute before
// the "exp" of its own claims (the access token with the refresh token, the refresh token
// with itself); any failed renewal starts a full login every 2 s until one succeeds. The
// current access token is published into the cell the caller gives (the agent's AuthToken).
//
//   qjwtclient::ConnInfo info{.Client = httpclient::HttpClient(), .Ip = servers.AuthServer,
//                             .Hostname = name};
//   if (base::Error err = qjwtclient::GetMyToken(httpclient::AuthToken(), info)) ...
//
// Tokens are secrets: nothing here logs them, and error texts show them as "[redacted]".
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/stop_signal.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/client.h"

namespace qjwtclient {

// Where and as whom to get tokens.
struct ConnInfo {
  std::shared_ptr<httpclient::Client> Client{};  // the HTTPS client
  std::string Ip{};                              // the authentication server's address
  std::string Hostname{};                        // the name to log in with
  const base::StopSignal* Done = nullptr;        // not used
};

// The login body: JSON "uid" (always empty), "name", "fdn" (always empty).
struct SrvCredentials {
  std::string Uid{};
  std::string Name{};
  std::string Fdn{};
};

// The login reply and the current token pair: JSON "uid", "reftoken", "authtoken".
struct TokenResponse {
  std::string Uid{};
  std::string RefToken{};
  std::string AuthToken{};
};

// Body and reply of both renewals: JSON "reftoken", "authtoken".
struct RefTokens {
  std::string RefToken{};
  std::string AuthToken{};
};

// Go-style %v forms; tokens are shown as "[redacted]".
void GoFormat(std::string& out, const SrvCredentials& v, bool plus);
void GoFormat(std::string& out, const RefTokens& v, bool plus);

// Kinds of token request.
inline constexpr int kLogin = 1;         // "/api/v1/auth/srv/gettoken"
inline constexpr int kAccessRenewal = 2;   // "/api/v1/auth/srv/refauthtkn"
inline constexpr int kRefreshRenewal = 3;  // "/api/v1/auth/srv/refreftkn"

// One token request to server (prefixed with scheme unless it begins with "http"). Kind 1
// sends `body` with no header; kinds 2 and 3 send it with Content-Type "application/json"
// and "Authorization" = its refresh token. Status 200 and a JSON reply fill `reply`; every
// failure is an lmqerr record. No retry.
base::Error getOrRefNewTkn(const SrvCredentials& body, const httpclient::Client& client, std::string_view server,
                           int kind, TokenResponse& reply, std::string_view scheme = "https://");
base::Error getOrRefNewTkn(const RefTokens& body, const httpclient::Client& client, std::string_view server,
                           int kind, RefTokens& reply, std::string_view scheme = "https://");

// The claims of a token as a JSON object, read without checking the signature or any claim
// (an expired token still has its claims). A token whose claims are not a JSON object gives
// "ErrTokenInvalidOrExpired" / "Token not valid" with the underlying error "Invalid token".
base::Result<nlohmann::json> RetriveClaimsFromToken(std::string_view token);

// A token client with its own current pair and refresher thread. The process has one
// (behind GetMyToken); tests make their own, on a fake clock.
class TokenClient {
 public:
  explicit TokenClient(base::Clock& clock = base::Clock::Real());
  ~TokenClient();  // stops the refresher
  TokenClient(const TokenClient&) = delete;
  TokenClient& operator=(const TokenClient&) = delete;

  // Logs in, stores the access token into auth_token, schedules both renewals and makes
  // sure the refresher runs. Returns the login's or the claims' error. A later call
  // replaces the connection, the cell and the schedule; one refresher serves them all.
  base::Error GetMyToken(httpclient::TokenCell& auth_token, const ConnInfo& info);

  // A copy of the current pair.
  TokenResponse CurrentTokens() const;
  // "https://", or "http://" once a GetMyToken saw KIV_NOHTTPS "true" or "TRUE".
  std::string UrlScheme() const;

 private:
  using TimePoint = base::Clock::TimePoint;
  struct Timers {
    std::optional<TimePoint> refresh, access, retry;
  };

  void Run();
  // The deadline at which a timer set from token fires: 60 s before its "exp".
  base::Result<TimePoint> DeadlineFrom(const std::string& token);
  // A renewal of one token (kind kAccessRenewal or kRefreshRenewal) with the current pair.
  void Renew(int kind);
  void OnRetry();

  base::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TokenResponse current_;                       // guarded by mu_
  Timers timers_;                               // guarded by mu_
  ConnInfo conn_;                               // guarded by mu_
  httpclient::TokenCell* auth_token_ = nullptr;  // guarded by mu_
  std::string scheme_ = "https://";             // guarded by mu_
  bool stop_ = false;                           // guarded by mu_
  std::thread refresher_;
};

// The process-wide token client's GetMyToken.
base::Error GetMyToken(httpclient::TokenCell& auth_token, const ConnInfo& info);

}  // namespace qjwtclient
