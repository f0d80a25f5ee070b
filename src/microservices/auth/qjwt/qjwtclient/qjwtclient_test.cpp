// The token client against lmqsim, with the refresher on a fake clock.
#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "shared/httpclient/init_client.h"
#include "shared/lmqerr/lmqerr.h"
#include "testbed/lmqsim/harness.h"

namespace qjwtclient {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr std::int64_t kStart = 1'700'000'000;  // where the fake clock starts
const std::string kLoginPath = "/api/v1/auth/srv/gettoken";
const std::string kAccessPath = "/api/v1/auth/srv/refauthtkn";
const std::string kRefreshPath = "/api/v1/auth/srv/refreftkn";

// Base64url without padding: each full 3 bytes become 4 characters, a trailing single byte gives 2
// and a trailing pair gives 3; for "ab" the loop never runs (0+2 < 2 fails) and the second branch
// emits 3 characters.
std::string B64Url(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i + 1 == s.size()) {
    const unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63]};
  } else if (i + 2 == s.size()) {
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
  }
  return out;
}

// Joins an encoded fixed header, the encoded raw claims text and a fixed third part; since the
// claims are not parsed here, payloads that are lists or not JSON at all can be built too.
std::string Token(const std::string& claims) {
  return B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + B64Url(claims) + ".c2lnbmF0dXJl";
}

// Expired, unsigned and foreign-signed tokens all succeed; only a payload that is not a JSON
// object, or text that is not a token, fails.
TEST(ClaimsTest, ClaimsAreReadWithoutCheckingSignatureOrExpiry) {
  const struct {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"a token with a foreign signature", Token(R"({"exp":1700000062,"sub":"x"})"), true},
      {"an expired token", Token(R"({"exp":1000})"), true},
      {"an unsigned token", B64Url(R"({"alg":"none"})") + "." + B64Url(R"({"exp":5})") + ".", true},
      {"claims that are a list", Token("[1,2]"), false},
      {"claims that are no JSON", Token("exp=5"), false},
      {"not a token", "abc", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = RetriveClaimsFromToken(c.token);
    ASSERT_EQ(claims.has_value(), c.ok);
    if (!c.ok) {
      // Every failure must be the single lmqerr record with its code, message and exactly one
      // underlying error.
      const auto* rec = claims.error().As<lmqerr::ErrorT>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Code(), lmqerr::ErrTokenInvalidOrExpired);
      EXPECT_EQ(rec->Message(), "Token not valid");
      ASSERT_EQ(rec->OrigErrs().size(), 1u);
      EXPECT_EQ(rec->OrigErrs()[0].Text(), "Invalid token");
    }
  }
  // The claim comes back as a JSON number, not as text.
  EXPECT_EQ((*RetriveClaimsFromToken(Token(R"({"exp":1700000062})")))["exp"], 1700000062);
}

class TokenTest : public ::testing::Test {
 protected:
  // KIV_ROOT points at the installed certificates only while the shared HTTP client is
  // initialised, so later tests in the process start without it.
  void SetUp() override {
    sim_ = lmqsim::Sim::Start();
    const std::string root = sim_->Dir() + "/root";
    sim_->InstallAgentCerts(root);
    setenv("KIV_ROOT", root.c_str(), 1);
    ASSERT_FALSE(httpclient::InitClient());
    unsetenv("KIV_ROOT");
    info_ = {.Client = httpclient::HttpClient(), .Ip = sim_->Https(), .Hostname = "srv1"};
  }
  // Environment variables are process-wide, so the KIV_NOHTTPS that one test sets is removed after
  // every test.
  void TearDown() override { unsetenv("KIV_NOHTTPS"); }

  // Token claims as if issued at the fake clock's present.
  void Tokens(std::int64_t now, std::int64_t auth_lifetime, std::int64_t ref_lifetime) {
    sim_->SetTokens({{"now", now}, {"authLifetime", auth_lifetime}, {"refLifetime", ref_lifetime}});
  }
  // Moves the fake clock (and the server's notion of now) forward by d.
  void Advance(seconds d) {
    // The server's token settings are reissued with the advanced time before the fake clock moves,
    // so a renewal woken by the move gets tokens whose "exp" is counted from the new present.
    now_ += d.count();
    const json settings = json::parse(sim_->ControlCall("GET", "/control/tokens"));
    Tokens(now_, settings["authLifetime"], settings["refLifetime"]);
    clock_.Advance(d);
  }

  std::unique_ptr<lmqsim::Sim> sim_;
  base::FakeClock clock_;
  std::int64_t now_ = kStart;
  ConnInfo info_;
  httpclient::TokenCell auth_token_;
};

TEST_F(TokenTest, RequestsOfEachKindHaveTheirPathHeadersAndBody) {
  TokenResponse pair;
  ASSERT_FALSE(getOrRefNewTkn(SrvCredentials{.Name = "srv1"}, *info_.Client, sim_->Https(), kLogin, pair));
  EXPECT_FALSE(pair.RefToken.empty());
  EXPECT_FALSE(pair.AuthToken.empty());
  EXPECT_EQ(pair.Uid, "srv1");
  RefTokens renewed;
  const RefTokens both{pair.RefToken, pair.AuthToken};
  ASSERT_FALSE(getOrRefNewTkn(both, *info_.Client, sim_->Https(), kAccessRenewal, renewed));
  EXPECT_NE(renewed.AuthToken, pair.AuthToken);
  ASSERT_FALSE(getOrRefNewTkn(both, *info_.Client, "https://" + sim_->Https(), kRefreshRenewal, renewed));
  EXPECT_NE(renewed.RefToken, pair.RefToken);

  const json login = sim_->Requests(kLoginPath).at(0);
  EXPECT_EQ(login["body"], R"({"uid":"","name":"srv1","fdn":""})");
  EXPECT_FALSE(login["headers"].contains("Content-Type"));
  EXPECT_FALSE(login["headers"].contains("Authorization"));
  const std::string renewal_body = R"({"reftoken":")" + pair.RefToken + R"(","authtoken":")" + pair.AuthToken + R"("})";
  for (const std::string& path : {kAccessPath, kRefreshPath}) {
    const json r = sim_->Requests(path).at(0);
    EXPECT_EQ(r["body"], renewal_body);
    EXPECT_EQ(r["headers"]["Content-Type"][0], "application/json");
    EXPECT_EQ(r["headers"]["Authorization"][0], pair.RefToken);
  }
}

TEST_F(TokenTest, FailedRequestsGiveErrorRecordsWithoutTokens) {
  const RefTokens secret{"REFSECRET", "AUTHSECRET"};
  RefTokens reply;
  // The three scripted replies are used in order by the three access-renewal cases below, so the
  // order of the cases matters; the first case sends nothing because its kind has no path.
  sim_->Script(kAccessPath, {{{"status", 503}}, {{"status", 200}, {"body", "<html>"}}, {{"drop", true}}});
  const std::string url = "https://" + sim_->Https() + kAccessPath;
  const struct {
    const char* name;
    int kind;
    std::string code, message;
  } cases[] = {
      {"a kind that does not exist", 4, "ErrInvalidInput", "Provided token type is invalid"},
      {"an error status", kAccessRenewal, "ErrInternalError",
       "Error in retriving token for {[redacted] [redacted]} from " + url + " response code 503"},
      {"a reply that is no JSON", kAccessRenewal, "ErrInternalError",
       "Error in decoding token reply for {[redacted] [redacted]} from " + url},
      {"no reply", kAccessRenewal, "ErrInternalError",
       "Error in sending client request {[redacted] [redacted]} to " + url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = getOrRefNewTkn(secret, *info_.Client, sim_->Https(), c.kind, reply);
    const auto* rec = err.As<lmqerr::ErrorT>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code(), c.code);
    EXPECT_EQ(rec->Message(), c.message);
    // Messages format the body with %v, so the redacted form must hide both token values.
    EXPECT_EQ(err.Text().find("SECRET"), std::string::npos) << err.Text();
  }
}

TEST_F(TokenTest, AccessTokenExpiringIn62SecondsIsRenewedAfter2Seconds) {
  // An access lifetime of 62 s puts "exp" at kStart+62 and the renewal deadline 60 s earlier, at
  // kStart+2: nothing after 1 s, one renewal after 2 s.
  Tokens(kStart, 62, 3600);
  TokenClient client(clock_);
  ASSERT_FALSE(client.GetMyToken(auth_token_, info_));
  const TokenResponse first = client.CurrentTokens();
  EXPECT_EQ(auth_token_.Load(), first.AuthToken);

  // Waits until the refresher sleeps on the fake clock, so the advance cannot happen before the
  // refresher has read its deadline.
  clock_.AwaitSleepers(1);
  Advance(seconds(1));
  clock_.AwaitSleepers(1);
  EXPECT_EQ(sim_->Requests(kAccessPath).size(), 0u);
  Advance(seconds(1));
  const json reqs = sim_->AwaitRequests(kAccessPath, 1);
  // The refresher sleeping again means the renewal's result has been stored and published.
  clock_.AwaitSleepers(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["Authorization"][0], first.RefToken);
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"][0], "application/json");
  EXPECT_EQ(reqs[0]["body"], R"({"reftoken":")" + first.RefToken + R"(","authtoken":")" + first.AuthToken + R"("})");
  EXPECT_NE(auth_token_.Load(), first.AuthToken);
  EXPECT_EQ(auth_token_.Load(), client.CurrentTokens().AuthToken);
  EXPECT_EQ(client.CurrentTokens().RefToken, first.RefToken);
  EXPECT_EQ(sim_->Requests(kRefreshPath).size(), 0u);
  EXPECT_EQ(sim_->Requests(kLoginPath).size(), 1u);
}

TEST_F(TokenTest, BothTokensDueTogetherAreRenewedOneAfterTheOther) {
  // Both lifetimes are 62 s, so both deadlines fall at kStart+2 and a single advance triggers both
  // renewals.
  Tokens(kStart, 62, 62);
  TokenClient client(clock_);
  ASSERT_FALSE(client.GetMyToken(auth_token_, info_));
  const TokenResponse first = client.CurrentTokens();
  clock_.AwaitSleepers(1);
  Advance(seconds(2));
  sim_->AwaitRequests(kAccessPath, 1);
  sim_->AwaitRequests(kRefreshPath, 1);
  clock_.AwaitSleepers(1);
  const TokenResponse now = client.CurrentTokens();
  EXPECT_NE(now.AuthToken, first.AuthToken);
  EXPECT_NE(now.RefToken, first.RefToken);
  EXPECT_EQ(auth_token_.Load(), now.AuthToken);
}

// Each renewal replaces its own token only, and only the access token is published; a
// renewal refused is followed by a full login 2 s later, for either kind alike.
TEST_F(TokenTest, EachRenewalReplacesItsOwnTokenAndARefusedOneLogsInAgain) {
  struct Case {
    const char* name;
    std::int64_t auth_lifetime, ref_lifetime;
    const std::string& path;
    bool access;
  };
  const Case cases[] = {
      {"access", 62, 3600, kAccessPath, true},
      {"refresh", 3600, 62, kRefreshPath, false},
  };
  // The fake clock and now_ carry over from case to case, so each case issues tokens at the
  // present reached by the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearRequests();
    Tokens(now_, c.auth_lifetime, c.ref_lifetime);
    TokenClient client(clock_);
    ASSERT_FALSE(client.GetMyToken(auth_token_, info_));
    const TokenResponse first = client.CurrentTokens();

    clock_.AwaitSleepers(1);
    Advance(seconds(2));
    sim_->AwaitRequests(c.path, 1);
    clock_.AwaitSleepers(1);
    const TokenResponse renewed = client.CurrentTokens();
    EXPECT_EQ(renewed.AuthToken != first.AuthToken, c.access);
    EXPECT_EQ(renewed.RefToken != first.RefToken, !c.access);
    EXPECT_EQ(auth_token_.Load(), renewed.AuthToken);

    sim_->Script(c.path, {{{"status", 503}}});
    // The renewed token was issued at the advanced present with the same 62 s lifetime, so its own
    // renewal is due 2 s later; that one is refused.
    Advance(seconds(2));  // the next renewal of the renewed token is refused
    sim_->AwaitRequests(c.path, 2);
    clock_.AwaitSleepers(1);
    EXPECT_EQ(client.CurrentTokens().AuthToken, renewed.AuthToken);
    EXPECT_EQ(client.CurrentTokens().RefToken, renewed.RefToken);
    // The login after a refused renewal waits 2 s, so the count is still the first login.
    EXPECT_EQ(sim_->Requests(kLoginPath).size(), 1u);
    Advance(seconds(2));
    sim_->AwaitRequests(kLoginPath, 2);
    clock_.AwaitSleepers(1);
    EXPECT_NE(client.CurrentTokens().AuthToken, renewed.AuthToken);
    EXPECT_EQ(auth_token_.Load(), client.CurrentTokens().AuthToken);
  }
}

TEST_F(TokenTest, WhileTheAuthServiceIsDownAFullLoginIsTriedEvery2Seconds) {
  Tokens(kStart, 62, 3600);
  TokenClient client(clock_);
  ASSERT_FALSE(client.GetMyToken(auth_token_, info_));
  const std::string first = auth_token_.Load();
  sim_->Script(kAccessPath, {{{"status", 503}}});
  // The first three logins are refused; the fourth, the fifth request in all, succeeds.
  sim_->Script(kLoginPath, {{{"status", 503}, {"count", 3}}});

  clock_.AwaitSleepers(1);
  Advance(seconds(2));  // the renewal fails
  sim_->AwaitRequests(kAccessPath, 1);
  std::size_t logins = 1;
  // Each attempt checks after 1 s that no login came early, then expects the next one at 2 s:
  // logins 2 to 5.
  for (int attempt = 0; attempt < 4; ++attempt) {  // three refused logins, then one that succeeds
    clock_.AwaitSleepers(1);
    Advance(seconds(1));
    clock_.AwaitSleepers(1);
    EXPECT_EQ(sim_->Requests(kLoginPath).size(), logins) << "a login before its 2 s were up";
    Advance(seconds(1));
    sim_->AwaitRequests(kLoginPath, ++logins);
  }
  clock_.AwaitSleepers(1);
  const json reqs = sim_->Requests(kLoginPath);
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[4]["status"], 200);
  EXPECT_EQ(reqs[4]["body"], R"({"uid":"","name":"srv1","fdn":""})");
  EXPECT_NE(auth_token_.Load(), first);
  EXPECT_EQ(auth_token_.Load(), client.CurrentTokens().AuthToken);

  // Both timers were rescheduled from the new pair: the next renewal comes 2 s later.
  Advance(seconds(2));
  sim_->AwaitRequests(kAccessPath, 2);
}

TEST_F(TokenTest, AnExpiredAccessTokenIsRenewedAtOnce) {
  // A lifetime of -30 puts the deadline 90 s in the past, so the renewal is due at once.
  Tokens(kStart, -30, 3600);
  TokenClient client(clock_);
  ASSERT_FALSE(client.GetMyToken(auth_token_, info_));
  const std::string first = auth_token_.Load();
  // Renewed tokens get an hour's lifetime, so the refresher does not go on renewing immediately.
  Tokens(kStart, 3600, 3600);
  sim_->AwaitRequests(kAccessPath, 1);  // without moving the clock
  clock_.AwaitSleepers(1);
  EXPECT_NE(auth_token_.Load(), first);
}

TEST_F(TokenTest, ATokenWithoutExpiryIsALoginErrorNotACrash) {
  // With "exp" omitted the deadline cannot be derived; GetMyToken returns an error and never
  // publishes a token.
  sim_->SetTokens({{"now", kStart}, {"authLifetime", 62}, {"refLifetime", 3600}, {"omitExp", true}});
  TokenClient client(clock_);
  EXPECT_TRUE(client.GetMyToken(auth_token_, info_));
  EXPECT_EQ(auth_token_.Load(), "");
}

TEST_F(TokenTest, LoginFailureIsReturned) {
  sim_->Script(kLoginPath, {{{"status", 500}}});
  TokenClient client(clock_);
  const base::Error err = client.GetMyToken(auth_token_, info_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("response code 500"), std::string::npos) << err.Text();
  EXPECT_EQ(client.CurrentTokens().AuthToken, "");
}

TEST_F(TokenTest, NoHttpsSwitchesTheTokenRequestsToPlainHttp) {
  setenv("KIV_NOHTTPS", "TRUE", 1);
  Tokens(kStart, 62, 3600);
  TokenClient client(clock_);
  info_.Ip = sim_->Http();  // host:port of the plain listener
  ASSERT_FALSE(client.GetMyToken(auth_token_, info_));
  EXPECT_EQ(client.UrlScheme(), "http://");
  clock_.AwaitSleepers(1);
  Advance(seconds(2));
  const json renewals = sim_->AwaitRequests(kAccessPath, 1);
  EXPECT_EQ(sim_->Requests(kLoginPath).at(0)["tls"], false);
  EXPECT_EQ(renewals.at(0)["tls"], false);

  // An address that already names its scheme is used as it is.
  unsetenv("KIV_NOHTTPS");
  TokenClient other(clock_);
  info_.Ip = "https://" + sim_->Https();
  ASSERT_FALSE(other.GetMyToken(auth_token_, info_));
  EXPECT_EQ(sim_->Requests(kLoginPath).at(1)["tls"], true);
}

}  // namespace
}  // namespace qjwtclient
