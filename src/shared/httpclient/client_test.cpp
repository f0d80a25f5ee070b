// The HTTPS client against real TLS servers: lmqsim with fresh certificates per test.
#include "shared/httpclient/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "shared/httpclient/init_client.h"
#include "testbed/lmqsim/harness.h"

namespace httpclient {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUpSim(const lmqsim::StartOptions& options = {}) {
    sim_ = lmqsim::Sim::Start(options);
    root_ = sim_->Dir() + "/root";
    sim_->InstallAgentCerts(root_);
    setenv("KIV_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { unsetenv("KIV_ROOT"); }

  fs::path CaDir() const { return fs::path(root_) / "etc/opt/tolvar/certs"; }
  std::string Url(const std::string& path = "auth/srv/gettoken") const {
    return "https://" + sim_->Https() + "/api/v1/" + path;
  }
  static constexpr std::string_view kLogin = R"({"uid":"","name":"srv1","fdn":""})";

  std::unique_ptr<lmqsim::Sim> sim_;
  std::string root_;
};

TEST_F(ClientTest, InitClientTrustsEveryCertificateOfTheCaFolderAndIgnoresOtherFiles) {
  SetUpSim({.client_cn = "fileserver-7.example"});
  // One bundle holding two CAs (ours second) and a text file that holds no certificate.
  fs::remove(CaDir() / "ca.pem");
  WriteFile(CaDir() / "bundle.pem", Slurp(sim_->CertsDir() + "/otherca.pem") + Slurp(sim_->CertsDir() + "/ca.pem"));
  WriteFile(CaDir() / "README.txt", "these are the CAs of the central server\n");

  ASSERT_FALSE(InitClient());
  EXPECT_EQ(ServerDnsName(), "fileserver-7.example");
  auto resp = HttpClient()->Post({.url = Url(), .headers = {{"Content-Type", "application/json"}}, .body = kLogin});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_NE(resp->body.find("authtoken"), std::string::npos);
}

TEST_F(ClientTest, InitClientFailsOnWhatItCannotRead) {
  SetUpSim();
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> spoil;
    bool client_installed;  // only a bad pairing installs a client anyway
  };
  const std::string other_key = sim_->CertsDir() + "/other-server.key";
  const Case cases[] = {
      {"a sub-folder in the CA folder", [](const fs::path& r) { fs::create_directory(r / "etc/opt/tolvar/certs/old"); }, false},
      {"no CA folder", [](const fs::path& r) { fs::remove_all(r / "etc/opt/tolvar/certs"); }, false},
      {"no client certificate", [](const fs::path& r) { fs::remove(r / "etc/ssl/servercerts/servercert.pem"); }, false},
      {"a certificate file without PEM", [](const fs::path& r) { WriteFile(r / "etc/ssl/servercerts/servercert.pem", "junk\n"); }, false},
      {"no key", [](const fs::path& r) { fs::remove(r / "etc/ssl/servercerts/serverkey.pem"); }, false},
      {"a key of another certificate",
       [&](const fs::path& r) { fs::copy_file(other_key, r / "etc/ssl/servercerts/serverkey.pem", fs::copy_options::overwrite_existing); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = fs::path(sim_->Dir()) / ("case-" + std::to_string(&c - cases));
    sim_->InstallAgentCerts(root.string());
    c.spoil(root);
    setenv("KIV_ROOT", root.c_str(), 1);
    const std::shared_ptr<Client> before = HttpClient();
    EXPECT_TRUE(InitClient());
    EXPECT_EQ(HttpClient() != before, c.client_installed);
  }
}

TEST_F(ClientTest, ServerRefusesAClientWithoutCertificate) {
  SetUpSim();
  const std::string roots = Slurp(sim_->CertsDir() + "/ca.pem");
  auto bare = Client::Create({}, {.trusted_roots_pem = roots});
  ASSERT_TRUE(bare);
  EXPECT_FALSE((*bare)->Post({.url = Url(), .body = kLogin}));

  auto with_cert = Client::Create({}, {roots, Slurp(sim_->CertsDir() + "/client.pem"), Slurp(sim_->CertsDir() + "/client.key")});
  ASSERT_TRUE(with_cert);
  auto resp = (*with_cert)->Post({.url = Url(), .body = kLogin});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
}

TEST_F(ClientTest, RefusesAServerThatOnlyTheSystemStoreTrusts) {
  SetUpSim({.other_ca = true});
  // Make the other CA the default store of OpenSSL for this process.
  setenv("SSL_CERT_FILE", (sim_->CertsDir() + "/otherca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", sim_->CertsDir().c_str(), 1);
  ASSERT_FALSE(InitClient());
  auto resp = HttpClient()->Post({.url = Url(), .body = kLogin});
  EXPECT_FALSE(resp);
  if (!resp) {
    EXPECT_NE(resp.error().Text().find("certificate"), std::string::npos) << resp.error().Text();
  }

  // The same server is fine for a client that was given that CA.
  auto trusting = Client::Create({}, {Slurp(sim_->CertsDir() + "/otherca.pem"), Slurp(sim_->CertsDir() + "/client.pem"),
                                      Slurp(sim_->CertsDir() + "/client.key")});
  ASSERT_TRUE(trusting);
  auto ok = (*trusting)->Post({.url = Url(), .body = kLogin});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

TEST_F(ClientTest, RefusesATls11OnlyServer) {
  SetUpSim({.tls_min = "1.0", .tls_max = "1.1"});
  ASSERT_FALSE(InitClient());
  EXPECT_FALSE(HttpClient()->Post({.url = Url(), .body = kLogin}));
  EXPECT_EQ(sim_->Requests().size(), 0u);
}

TEST_F(ClientTest, SequentialCallsReuseOneConnection) {
  SetUpSim();
  ASSERT_FALSE(InitClient());
  for (int i = 0; i < 25; ++i) {
    auto resp = HttpClient()->Post({.url = Url(), .body = kLogin});
    ASSERT_TRUE(resp) << resp.error().Text();
  }
  std::set<std::string> remotes;
  for (const auto& r : sim_->Requests()) remotes.insert(r["remote"].get<std::string>());
  EXPECT_EQ(remotes.size(), 1u);
}

TEST_F(ClientTest, SendsTheBodyAndHeadersAsGiven) {
  SetUpSim();
  ASSERT_FALSE(InitClient());
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(HttpClient()->Post({.url = Url("policy/jobs/agent_update_job_status"),
                                  .headers = {{"Authorization", "tok"}}, .body = R"({"id":1})"}));
  ASSERT_TRUE(HttpClient()->Post({.url = Url("policy/ttl/update_ttl_info"),
                                  .headers = {{"Content-Type", "binary/octet-stream"}}, .body = binary}));
  const auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& h0 = reqs[0]["headers"];
  EXPECT_EQ(h0["Authorization"][0], "tok");
  EXPECT_FALSE(h0.contains("Content-Type"));
  EXPECT_FALSE(h0.contains("Accept"));
  EXPECT_FALSE(h0.contains("Expect"));
  EXPECT_EQ(reqs[0]["body"], R"({"id":1})");
  EXPECT_EQ(reqs[1]["headers"]["Content-Type"][0], "binary/octet-stream");
  EXPECT_EQ(reqs[1]["bodyBase64"], "YQBi/w==");
}

TEST_F(ClientTest, ReadsAReplyIntoTheCallersBufferAndCutsWhatDoesNotFit) {
  SetUpSim();
  ASSERT_FALSE(InitClient());
  sim_->Script("/api/v1/objects/download_chunk",
               {{{"status", 200}, {"body", "0123456789"}, {"headers", {{"LMQ-Arg", R"({"checksum":"ab"})"}}}},
                {{"status", 404}, {"body", "gone"}}});
  std::string buf(4, '.');
  auto resp = HttpClient()->Post({.url = Url("objects/download_chunk"), .body_into = std::span<char>(buf)});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->HeaderValue("lmq-arg"), R"({"checksum":"ab"})");
  EXPECT_EQ(buf, "0123");
  EXPECT_EQ(resp->body_size, 10u);
  EXPECT_TRUE(resp->body.empty());

  auto missing = HttpClient()->Post({.url = Url("objects/download_chunk")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_text, "404 Not Found");
  EXPECT_EQ(missing->body, "gone");
}

TEST_F(ClientTest, GivesUpOnAStalledTlsHandshake) {
  // A listener that takes the connection and never answers.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto client = Client::Create({.connect_timeout = std::chrono::milliseconds(300)}, {});
  ASSERT_TRUE(client);
  auto resp = (*client)->Post({.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/v1/x"});
  EXPECT_FALSE(resp);
  close(fd);
}

TEST_F(ClientTest, AConnectionClosedWithoutReplyIsOneFailureNotASilentResend) {
  SetUpSim();
  ASSERT_FALSE(InitClient());
  ASSERT_TRUE(HttpClient()->Post({.url = Url(), .body = kLogin}));  // leaves an idle connection
  sim_->Script("/api/v1/auth/srv/gettoken", {{{"drop", true}}});
  EXPECT_FALSE(HttpClient()->Post({.url = Url(), .body = kLogin}));
  EXPECT_EQ(sim_->Requests().size(), 2u);
  auto again = HttpClient()->Post({.url = Url(), .body = kLogin});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->status, 200);
}

}  // namespace
}  // namespace httpclient
