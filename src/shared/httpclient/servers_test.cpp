/*
 * Checks how server addresses, URL schemes, request headers and error statuses behave through the
 * public httpclient functions. The server cases run in sequence on the same process-wide address
 * set. Each SetServers call therefore builds on what the previous one left.
 */
#include "shared/httpclient/servers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "shared/httpclient/rest.h"
#include "shared/httpclient/scheme.h"

namespace httpclient {
namespace {

TEST(ServersTest, AddressesFollowEachAppliedConfiguration) {
  // Only the first gateway and first data server are used. "G9" and "D2" are ignored.
  ASSERT_FALSE(SetServers({"G:443", "G9"}, {"D1", "D2"}));
  ServerAddresses a = Servers();
  EXPECT_EQ(a.AuthServer, "G:443");
  EXPECT_EQ(a.PolicyServer, "G:443");
  EXPECT_EQ(a.MetadataServer, "G:443");
  EXPECT_EQ(a.DataServerList, (std::array<std::string, 2>{"D1", "G:443"}));
  EXPECT_EQ(a.DataServer, "D1");

  // No data servers: the first entry becomes the gateway, the second keeps its value.
  ASSERT_FALSE(SetServers({"G2"}, {}));
  a = Servers();
  EXPECT_EQ(a.AuthServer, "G2");
  // "G:443" survives in the second slot from the first configuration, because no data servers were
  // given.
  EXPECT_EQ(a.DataServerList, (std::array<std::string, 2>{"G2", "G:443"}));
  EXPECT_EQ(a.DataServer, "G2");

  // No gateway: an error, and nothing changes.
  EXPECT_TRUE(SetServers({}, {"D3"}));
  // The rejected call must leave the set exactly as the G2 configuration made it.
  const ServerAddresses b = Servers();
  EXPECT_EQ(b.AuthServer, "G2");
  EXPECT_EQ(b.DataServerList, a.DataServerList);
}

TEST(SchemeTest, OnlyExactTrueSwitchesToPlainHttp) {
  const struct {
    const char* value;
    const char* scheme;
  } cases[] = {{"true", "http://"}, {"TRUE", "http://"}, {"True", "https://"},
               {"1", "https://"}, {"", "https://"}, {nullptr, "https://"}};
  for (const auto& c : cases) {
    if (c.value) setenv("KIV_NOHTTPS", c.value, 1); else unsetenv("KIV_NOHTTPS");
    EXPECT_EQ(NoHttpsScheme(), c.scheme) << (c.value ? c.value : "(unset)");
  }
  unsetenv("KIV_NOHTTPS");
  // The default scheme is fixed and does not depend on the environment.
  EXPECT_STREQ(UrlScheme, "https://");
}

TEST(RestTest, RequestShape) {
  const std::string body = R"({"a":1})";
  Request r = MakeRequest({.host = "h:1", .path = "policy/agents/register", .token = "T"}, body);
  EXPECT_EQ(r.url, "https://h:1/api/v1/policy/agents/register");
  // With default scheme and content type, exactly two headers come out in this order.
  EXPECT_EQ(r.headers, (std::vector<Header>{{"Content-Type", "application/json"}, {"Authorization", "T"}}));
  EXPECT_EQ(r.body, body);

  r = MakeRequest({.scheme = "http://", .host = "h", .path = "objects/upload_chunk", .content_type = "binary/octet-stream",
                   .token = "T", .extra_headers = {{"LMQ-Arg", "{}"}}}, body);
  EXPECT_EQ(r.url, "http://h/api/v1/objects/upload_chunk");
  EXPECT_EQ(r.headers, (std::vector<Header>{{"Content-Type", "binary/octet-stream"}, {"Authorization", "T"}, {"LMQ-Arg", "{}"}}));

  // An empty content type and authorize = false together leave no headers at all.
  r = MakeRequest({.host = "h", .path = "auth/srv/gettoken", .content_type = "", .authorize = false}, body);
  EXPECT_TRUE(r.headers.empty());
}

TEST(RestTest, ErrorStatuses) {
  // Every status from 300 up counts as an error, including 600 and above.
  for (long s : {300L, 400L, 429L, 503L, 510L, 511L, 599L, 600L}) EXPECT_TRUE(IsErrorStatus(s)) << s;
  for (long s : {200L, 201L, 204L, 299L}) EXPECT_FALSE(IsErrorStatus(s)) << s;
}

}  // namespace
}  // namespace httpclient
