// The HTTPS client against real TLS servers: lmqsim with fresh certificates per test.
#include "shared/httpclient/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <openssl/evp.h>

#include <map>
#include <set>
#include <thread>

#include "base/gofmt.h"
#include "shared/httpclient/init_client.h"
#include "testbed/lmqsim/harness.h"

namespace httpclient {
namespace {

namespace fs = std::filesystem;

// Tests the HTTPS client end to end against lmqsim, a simulator that runs real TLS servers and
// records each request it receives. Most tests call SetUpSim, which installs agent certificates
// under a fresh root and points KIV_ROOT at it. They then either call InitClient, which reads that
// root and installs the shared client returned by HttpClient, or build a Client directly from PEM
// texts with Client::Create. Assertions read sim_->Requests(), which holds the path, headers, body
// and remote address of each call. Counting distinct remote addresses shows how many connections
// carried the calls. Url and CaDir read sim_ and root_, so SetUpSim must come first.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or overwrites the file; if it cannot be opened, the write does nothing and no error is
// reported.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// SetUpSim is not run automatically, so a test that needs no simulator (the stalled handshake)
// never starts one.
class ClientTest : public ::testing::Test {
 protected:
  // setenv overwrites any earlier KIV_ROOT, so each test's InitClient reads only the certificates
  // just installed for it.
  void SetUpSim(const lmqsim::StartOptions& options = {}) {
    sim_ = lmqsim::Sim::Start(options);
    root_ = sim_->Dir() + "/root";
    sim_->InstallAgentCerts(root_);
    setenv("KIV_ROOT", root_.c_str(), 1);
  }
  // KIV_ROOT is process-wide, and clearing it keeps a later test from reading a root whose
  // simulator is gone.
  void TearDown() override { unsetenv("KIV_ROOT"); }

  fs::path CaDir() const { return fs::path(root_) / "etc/opt/tolvar/certs"; }
  // The default path is the login endpoint that kLogin is shaped for; tests that post kLogin only
  // check the status.
  std::string Url(const std::string& path = "auth/srv/gettoken") const {
    return "https://" + sim_->Https() + "/api/v1/" + path;
  }
  static constexpr std::string_view kLogin = R"({"uid":"","name":"srv1","fdn":""})";

  std::unique_ptr<lmqsim::Sim> sim_;
  std::string root_;
};

// The bundle puts the other CA first, so the call only succeeds if every CERTIFICATE block is
// trusted, not just the first one. The README holds no PEM and must be skipped rather than
// rejected.
TEST_F(ClientTest, InitClientTrustsEveryCertificateOfTheCaFolderAndIgnoresOtherFiles) {
  SetUpSim({.client_cn = "fileserver-7.example"});
  // One bundle holding two CAs (ours second) and a text file that holds no certificate.
  fs::remove(CaDir() / "ca.pem");
  WriteFile(CaDir() / "bundle.pem", Slurp(sim_->CertsDir() + "/otherca.pem") + Slurp(sim_->CertsDir() + "/ca.pem"));
  WriteFile(CaDir() / "README.txt", "these are the CAs of the central server\n");

  // InitClient reports success with a false result; the client it installs is then fetched through
  // HttpClient.
  ASSERT_FALSE(InitClient());
  // ServerDnsName is expected to report the client_cn the simulator was started with.
  EXPECT_EQ(ServerDnsName(), "fileserver-7.example");
  auto resp = HttpClient()->Post({.url = Url(), .headers = {{"Content-Type", "application/json"}}, .body = kLogin});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_NE(resp->body.find("authtoken"), std::string::npos);
}

// Each case spoils its own copy of the root in a different way and expects InitClient to fail.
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
    // &c - cases is the case's index, so the roots are case-0 to case-5, and damage from one case
    // never carries into the next.
    const fs::path root = fs::path(sim_->Dir()) / ("case-" + std::to_string(&c - cases));
    sim_->InstallAgentCerts(root.string());
    c.spoil(root);
    setenv("KIV_ROOT", root.c_str(), 1);
    // Comparing the pointer before and after shows whether the failed InitClient still replaced
    // the shared client. Only the mismatched-key case expects it to.
    const std::shared_ptr<Client> before = HttpClient();
    EXPECT_TRUE(InitClient());
    EXPECT_EQ(HttpClient() != before, c.client_installed);
  }
}

// A client holding only the roots offers no certificate, so the server ends the handshake and Post
// returns an error instead of any status.
TEST_F(ClientTest, ServerRefusesAClientWithoutCertificate) {
  SetUpSim();
  const std::string roots = Slurp(sim_->CertsDir() + "/ca.pem");
  auto bare = Client::Create({}, {.trusted_roots_pem = roots});
  ASSERT_TRUE(bare);
  EXPECT_FALSE((*bare)->Post({.url = Url(), .body = kLogin}));

  // Fields are given by position: trusted roots, certificate chain, key.
  auto with_cert = Client::Create({}, {roots, Slurp(sim_->CertsDir() + "/client.pem"), Slurp(sim_->CertsDir() + "/client.key")});
  ASSERT_TRUE(with_cert);
  auto resp = (*with_cert)->Post({.url = Url(), .body = kLogin});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
}

// The SSL_CERT_* variables make OpenSSL's default store trust the other CA, so the call must fail
// because the client trusts only the roots it was given.
TEST_F(ClientTest, RefusesAServerThatOnlyTheSystemStoreTrusts) {
  SetUpSim({.other_ca = true});
  // Make the other CA the default store of OpenSSL for this process.
  setenv("SSL_CERT_FILE", (sim_->CertsDir() + "/otherca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", sim_->CertsDir().c_str(), 1);
  ASSERT_FALSE(InitClient());
  auto resp = HttpClient()->Post({.url = Url(), .body = kLogin});
  EXPECT_FALSE(resp);
  if (!resp) {
    // The error text is expected to name the certificate problem, not just a generic transport
    // failure.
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

// The server only speaks TLS 1.0 and 1.1, so the handshake fails before any HTTP is sent, and the
// simulator records no request.
TEST_F(ClientTest, RefusesATls11OnlyServer) {
  SetUpSim({.tls_min = "1.0", .tls_max = "1.1"});
  ASSERT_FALSE(InitClient());
  EXPECT_FALSE(HttpClient()->Post({.url = Url(), .body = kLogin}));
  EXPECT_EQ(sim_->Requests().size(), 0u);
}

// Twenty-five calls from one thread, one after another, should all come from a single remote
// address, meaning one kept connection.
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

TEST_F(ClientTest, EachRequestGoesToItsOwnUrlWhateverTheConnectionServedBefore) {
  SetUpSim();
  ASSERT_FALSE(InitClient());
  // More paths than a connection keeps parsed, visited twice in an order that returns to
  // ones it let go, on one kept connection; then text that is no URL, and paths again.
  std::vector<std::string> paths;
  // Eleven paths, visited forward, then backward, then p3 again: 23 requests in all, each checked
  // against the path the server saw.
  for (int i = 0; i < 11; ++i) paths.push_back("/api/v1/objects/p" + std::to_string(i));
  std::vector<std::string> order = paths;
  order.insert(order.end(), paths.rbegin(), paths.rend());
  order.push_back(paths[3]);
  for (const std::string& path : order) {
    auto resp = HttpClient()->Post({.url = "https://" + sim_->Https() + path, .body = kLogin});
    ASSERT_TRUE(resp) << resp.error().Text();
  }
  // Each malformed URL must fail with no request sent, and its error must begin with "Post", the
  // quoted URL and a colon.
  for (const std::string bad : {"https://[::1/api/v1/objects/p0", "no scheme at all", "ftp://x/api/v1/objects/p0"}) {
    auto resp = HttpClient()->Post({.url = bad, .body = kLogin});
    ASSERT_FALSE(resp) << bad;
    EXPECT_NE(resp.error().Text().find("Post " + base::Quote(bad) + ": "), std::string::npos) << resp.error().Text();
  }
  // A good call after the failures must still reuse the kept connection. It is added to order,
  // making 24 requests that are compared one by one.
  ASSERT_TRUE(HttpClient()->Post({.url = "https://" + sim_->Https() + paths[0], .body = kLogin}));
  order.push_back(paths[0]);
  const auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), order.size());
  std::set<std::string> remotes;
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(reqs[i]["path"], order[i]) << i;
    remotes.insert(reqs[i]["remote"].get<std::string>());
  }
  EXPECT_EQ(remotes.size(), 1u);
}

TEST_F(ClientTest, SendsTheBodyAndHeadersAsGiven) {
  SetUpSim();
  ASSERT_FALSE(InitClient());
  // The length is given explicitly because the embedded NUL would cut a C-string constructor
  // short.
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(HttpClient()->Post({.url = Url("policy/jobs/agent_update_job_status"),
                                  .headers = {{"Authorization", "tok"}}, .body = R"({"id":1})"}));
  ASSERT_TRUE(HttpClient()->Post({.url = Url("policy/ttl/update_ttl_info"),
                                  .headers = {{"Content-Type", "binary/octet-stream"}}, .body = binary}));
  const auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& h0 = reqs[0]["headers"];
  EXPECT_EQ(h0["Authorization"][0], "tok");
  // The client adds no Content-Type, Accept or Expect of its own; only the headers listed in the
  // Request are sent.
  EXPECT_FALSE(h0.contains("Content-Type"));
  EXPECT_FALSE(h0.contains("Accept"));
  EXPECT_FALSE(h0.contains("Expect"));
  EXPECT_EQ(reqs[0]["body"], R"({"id":1})");
  EXPECT_EQ(reqs[1]["headers"]["Content-Type"][0], "binary/octet-stream");
  // The simulator reports a non-text body as Base64 under bodyBase64 rather than as text under
  // body.
  EXPECT_EQ(reqs[1]["bodyBase64"], "YQBi/w==");
}

TEST_F(ClientTest, ReadsAReplyIntoTheCallersBufferAndCutsWhatDoesNotFit) {
  SetUpSim();
  ASSERT_FALSE(InitClient());
  // Two scripted replies are served in order: first a 200 with a 10-byte body and an LMQ-Arg
  // header, then a 404.
  sim_->Script("/api/v1/objects/download_chunk",
               {{{"status", 200}, {"body", "0123456789"}, {"headers", {{"LMQ-Arg", R"({"checksum":"ab"})"}}}},
                {{"status", 404}, {"body", "gone"}}});
  // The buffer holds 4 bytes, so "0123" lands in it, the other 6 bytes are read and dropped, and
  // body_size still reports 10.
  std::string buf(4, '.');
  auto resp = HttpClient()->Post({.url = Url("objects/download_chunk"), .body_into = std::span<char>(buf)});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  // The lower-case name finds LMQ-Arg because HeaderValue matches names without regard to case.
  EXPECT_EQ(resp->HeaderValue("lmq-arg"), R"({"checksum":"ab"})");
  EXPECT_EQ(buf, "0123");
  EXPECT_EQ(resp->body_size, 10u);
  EXPECT_TRUE(resp->body.empty());

  // Without body_into, the reply body goes into Response::body, and status_text holds the full
  // status line.
  auto missing = HttpClient()->Post({.url = Url("objects/download_chunk")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_text, "404 Not Found");
  EXPECT_EQ(missing->body, "gone");
}

TEST_F(ClientTest, GivesUpOnAStalledTlsHandshake) {
  // A listener that takes the connection and never answers.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the kernel choose a free port; getsockname then reads it back for the
  // URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The socket is never accepted, but the kernel still completes TCP connects into the backlog.
  // The client therefore gets past connect and waits in the TLS handshake until the 200 ms limit.
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // Empty TLS material is enough here, since no certificate is ever exchanged.
  auto client = Client::Create({.tls_handshake_timeout = std::chrono::milliseconds(200)}, {});
  ASSERT_TRUE(client);
  auto resp = (*client)->Post({.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/v1/x"});
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Text().find("TLS handshake timeout"), std::string::npos) << resp.error().Text();
  close(fd);
}

TEST_F(ClientTest, AConnectionClosedWithoutReplyIsOneFailureNotASilentResend) {
  SetUpSim();
  ASSERT_FALSE(InitClient());
  // The first call leaves an idle pooled connection. The scripted drop then makes the server close
  // its next connection without replying.
  ASSERT_TRUE(HttpClient()->Post({.url = Url(), .body = kLogin}));  // leaves an idle connection
  sim_->Script("/api/v1/auth/srv/gettoken", {{{"drop", true}}});
  EXPECT_FALSE(HttpClient()->Post({.url = Url(), .body = kLogin}));
  // Two recorded requests mean the dropped call was sent once and not resent. The third call then
  // succeeds on a new exchange.
  EXPECT_EQ(sim_->Requests().size(), 2u);
  auto again = HttpClient()->Post({.url = Url(), .body = kLogin});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->status, 200);
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Produces the raw digest bytes; len is set to the digest's size, 16 for MD5 and 32 for SHA-256.
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Base64(const std::string& bytes) {
  // The +1 leaves room for the NUL that EVP_EncodeBlock writes. For example, a 16-byte MD5 digest
  // needs 4*6+1 = 25 bytes, and the encoder returns n = 24.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lower-case digits, high nibble first; for example, 0xaf becomes "af".
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// One after another, the requests run on one pooled handle and connection: each goes out with
// its own headers and body alone, whatever the request before it had.
TEST_F(ClientTest, EachRequestOnAKeptConnectionCarriesOnlyItsOwnHeadersAndBody) {
  SetUpSim();
  ASSERT_FALSE(InitClient());
  std::string big(900 << 10, '\0');  // listed whole by the server (up to 1 MiB)
  // Fills the body with varying bytes, so a misplaced or repeated piece would change the Base64
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 11);
  const std::string mid = big.substr(0, 70000);
  struct Case {
    std::vector<Header> headers;
    std::string_view body;
  };
  // The cases alternate header sets and body sizes, so any header or body left over from the
  // previous request would show up in the next one.
  const std::vector<Case> cases = {
      {{{"Authorization", "first"}, {"LMQ-Arg", R"({"runid":1})"}}, R"({"a":1})"},
      {{}, ""},                                                   // no header, no body after both
      {{{"Content-Type", "binary/octet-stream"}}, big},            // a large body after an empty one
      {{{"Authorization", "second"}}, R"({"b":2})"},                // a small body after a large one
      {{{"Content-Type", "binary/octet-stream"}}, mid},  // past one piece, below the large
      {{}, "x"},
  };
  const std::string url = Url("policy/jobs/agent_update_job_status");
  for (const Case& c : cases) {
    auto resp = HttpClient()->Post({.url = url, .headers = c.headers, .body = c.body});
    ASSERT_TRUE(resp) << resp.error().Text();
  }
  const auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), cases.size());
  std::set<std::string> remotes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& seen = reqs[i];
    remotes.insert(seen["remote"].get<std::string>());
    EXPECT_EQ(seen["bodySize"].get<std::size_t>(), cases[i].body.size());
    // An empty body is recorded as null, which matches Base64 of an empty string, "".
    const std::string body = seen["bodyBase64"].is_null() ? std::string() : seen["bodyBase64"].get<std::string>();
    EXPECT_EQ(body, Base64(std::string(cases[i].body)));
    // Header names as the server keeps them (canonical case): compared in lower case.
    auto lower = [](std::string t) {
      for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return t;
    };
    std::map<std::string, std::string> names;
    for (const auto& [name, values] : seen["headers"].items()) names[lower(name)] = values[0].get<std::string>();
    // Removing the headers the client adds itself leaves only those the caller asked for, so
    // equality also proves nothing from an earlier request leaked in.
    for (const char* hop : {"host", "content-length", "user-agent", "accept-encoding"}) names.erase(hop);
    std::map<std::string, std::string> asked;
    for (const auto& [k, v] : cases[i].headers) asked[lower(k)] = v;
    EXPECT_EQ(names, asked);
  }
  EXPECT_EQ(remotes.size(), 1u);
}

TEST_F(ClientTest, AFourMebibyteChunkGoesUpAndComesBackIntact) {
  SetUpSim();
  ASSERT_FALSE(InitClient());
  std::string chunk(4 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The upload's LMQ-Arg carries the MD5 of the chunk in Base64, and the reply's JSON carries the
  // chunkid used to fetch it back.
  const std::string arg = R"({"runid":1,"tierid":2,"checksum":")" + Base64(Digest(EVP_md5(), chunk)) + R"("})";
  auto up = HttpClient()->Post({.url = Url("objects/upload_chunk"),
                                .headers = {{"Content-Type", "binary/octet-stream"}, {"LMQ-Arg", arg}},
                                .body = chunk});
  ASSERT_TRUE(up) << up.error().Text();
  ASSERT_EQ(up->status, 200) << up->body;
  const std::string id = nlohmann::json::parse(up->body)["chunkid"];

  // The buffer is larger than the 4 MiB chunk, so body_size equal to the chunk size means nothing
  // was cut.
  std::vector<char> buf(4'194'373);
  auto down = HttpClient()->Post({.url = Url("objects/download_chunk"),
                                  .headers = {{"Content-Type", "application/json"}, {"LMQ-Arg", R"({"chunkid":")" + id + R"("})"}},
                                  .body_into = std::span<char>(buf)});
  ASSERT_TRUE(down) << down.error().Text();
  ASSERT_EQ(down->status, 200);
  ASSERT_EQ(down->body_size, chunk.size());
  EXPECT_EQ(std::string_view(buf.data(), chunk.size()), chunk);
  // The download's LMQ-Arg carries the SHA-256 of the chunk as lower-case hex.
  EXPECT_EQ(down->HeaderValue("LMQ-Arg"), R"({"checksum":")" + Hex(Digest(EVP_sha256(), chunk)) + R"("})");
}

TEST_F(ClientTest, ManyThreadsShareTheClientAndItsConnections) {
  SetUpSim();
  ASSERT_FALSE(InitClient());
  const std::shared_ptr<Client> client = HttpClient();
  constexpr int kThreads = 8, kCalls = 20;
  std::atomic<int> ok{0};
  {
    // The jthreads join when this block ends, so all 160 calls finish before ok and the recorded
    // requests are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          auto resp = client->Post({.url = Url(), .body = kLogin});
          if (resp && resp->status == 200) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  std::set<std::string> remotes;
  for (const auto& r : sim_->Requests()) remotes.insert(r["remote"].get<std::string>());
  // At most one connection per thread: calls reuse pooled connections instead of opening one each.
  EXPECT_LE(remotes.size(), static_cast<std::size_t>(kThreads));  // connections are reused
}

// Large bodies go out with their TLS records gathered into fewer sends; each must arrive
// whole, in order, on kept connections, also with several threads sending at once.
TEST_F(ClientTest, LargeBodiesFromSeveralThreadsArriveIntactOnKeptConnections) {
  SetUpSim();
  ASSERT_FALSE(InitClient());
  const std::shared_ptr<Client> client = HttpClient();
  constexpr int kThreads = 4, kCalls = 3;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Sizes that end inside a record and inside a batch.
          std::string body((3 << 20) + 16385 * (t + 1) + i * 7, '\0');
          for (std::size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>((k * 2654435761u + t * 31 + i) >> 11);
          const std::string arg = R"({"runid":1,"tierid":2,"checksum":")" + Base64(Digest(EVP_md5(), body)) + R"("})";
          auto up = client->Post({.url = Url("objects/upload_chunk"),
                                  .headers = {{"Content-Type", "binary/octet-stream"}, {"LMQ-Arg", arg}},
                                  .body = body});
          if (up && up->status == 200) ++ok;
          // A small call between the large ones goes out on the same kept connection.
          auto small = client->Post({.url = Url(), .body = kLogin});
          if (small && small->status == 200) ++ok;
        }
      });
    }
  }
  // Each of the 4 threads makes 3 rounds of two calls each, so 24 successes are expected.
  EXPECT_EQ(ok.load(), 2 * kThreads * kCalls);
  std::set<std::string> remotes;
  for (const auto& r : sim_->Requests()) remotes.insert(r["remote"].get<std::string>());
  EXPECT_LE(remotes.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace httpclient
