// The HTTPS client against lmqsim on loopback: small JSON calls on a reused connection, and
// 4 MiB chunks up and down (the body sent from, and read into, the caller's memory). The small
// call also counts the allocations of one call (libcurl's and OpenSSL's among them): this
// program's malloc, calloc and realloc count and hand on to the C library's.
//
// Beside the small call, its peer: the same request on one TLS connection of OpenSSL's own
// (the same trust store, client certificate and TLS versions, the server's address checked),
// written whole and its answer read up to its Content-Length, with nothing else. Both report
// the processor time of the calling thread per call; the peer also reports the client's
// multiple of it, which is what libcurl's handling of a request costs above the exchange itself.
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "shared/httpclient/init_client.h"
#include "testbed/lmqsim/harness.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
}

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

extern "C" void* malloc(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t k, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(k, n);
}
extern "C" void* realloc(void* p, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

struct Env {
  std::unique_ptr<lmqsim::Sim> sim = lmqsim::Sim::Start();
  std::shared_ptr<httpclient::Client> client;
  Env() {
    const std::string root = sim->Dir() + "/root";
    sim->InstallAgentCerts(root);
    setenv("KIV_ROOT", root.c_str(), 1);
    if (httpclient::InitClient()) std::abort();
    client = httpclient::HttpClient();
  }
  std::string Url(const char* path) const { return "https://" + sim->Https() + "/api/v1/" + path; }
};

Env& E() {
  static Env* env = new Env;
  return *env;
}

constexpr std::string_view kSmallPath = "policy/jobs/agent_update_job_status";
constexpr std::string_view kSmallBody = R"({"tierId":1,"id":7,"instance":1,"status":"completed","ErrorDetails":""})";

// Seconds of processor time the calling thread has used.
double ThreadCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The client's processor time per small call, by thread count, for the peer to compare with.
std::atomic<double> client_cpu_alone{0}, client_cpu_many{0};

void BM_SmallJsonCall(benchmark::State& state) {
  Env& e = E();
  const std::string url = e.Url(kSmallPath.data());
  const std::string body(kSmallBody);
  const std::uint64_t before = allocations.load();
  const double cpu_before = ThreadCpu();
  for (auto _ : state) {
    auto resp = e.client->Post({.url = url, .headers = {{"Authorization", "t"}}, .body = body});
    if (!resp || resp->status != 200) state.SkipWithError("call failed");
  }
  const double cpu_per_call = (ThreadCpu() - cpu_before) / static_cast<double>(state.iterations());
  (state.threads() == 1 ? client_cpu_alone : client_cpu_many) = cpu_per_call;
  state.counters["cpu_us_per_call"] = benchmark::Counter(1e6 * cpu_per_call, benchmark::Counter::kAvgThreads);
  // The threads run side by side: each sees every thread's allocations.
  state.counters["allocations_per_call"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) /
                             (static_cast<double>(state.iterations()) * state.threads()),
                         benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) e.sim->Reset();
}
// Alone, and as the file workers call it: many threads at once, each on a connection of its own.
BENCHMARK(BM_SmallJsonCall)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(16)->UseRealTime();

// One TLS connection of OpenSSL's own to lmqsim, set up as the client sets up its own.
class BareTls {
 public:
  explicit BareTls(const Env& e) {
    const std::string root = std::string(std::getenv("KIV_ROOT"));
    const std::string& hostport = e.sim->Https();
    const std::size_t colon = hostport.rfind(':');
    host_ = hostport.substr(0, colon);
    const std::string port = hostport.substr(colon + 1);
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_.c_str(), port.c_str(), &hints, &found) != 0) return;
    fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!connected) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(ctx_, (root + "/etc/opt/tolvar/certs/ca.pem").c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx_, (root + "/etc/ssl/servercerts/servercert.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (root + "/etc/ssl/servercerts/serverkey.pem").c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str()) != 1 ||
        SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1)
      return;
    ready_ = true;
  }
  ~BareTls() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  BareTls(const BareTls&) = delete;
  BareTls& operator=(const BareTls&) = delete;
  bool Ready() const { return ready_; }

  // Posts `body` to `path` and reads the answer; true when it is a 200 read whole.
  bool Post(std::string_view path, std::string_view body) {
    request_ = "POST /api/v1/";
    request_.append(path).append(" HTTP/1.1\r\nHost: ").append(host_);
    request_.append("\r\nAuthorization: t\r\nContent-Type: application/json\r\nContent-Length: ");
    request_.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    if (SSL_write(ssl_, request_.data(), static_cast<int>(request_.size())) != static_cast<int>(request_.size()))
      return false;
    answer_.clear();
    for (;;) {
      char buf[16384];
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return false;
      answer_.append(buf, static_cast<std::size_t>(n));
      const std::size_t head = answer_.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      const std::size_t length_at = answer_.find("\r\nContent-Length: ");
      if (length_at == std::string::npos || length_at > head) return false;
      const std::size_t length = std::strtoul(answer_.c_str() + length_at + 18, nullptr, 10);
      if (answer_.size() >= head + 4 + length) return answer_.compare(0, 12, "HTTP/1.1 200") == 0;
    }
  }

 private:
  std::string host_, request_, answer_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ready_ = false;
};

void BM_SmallJsonCallBareTls(benchmark::State& state) {
  Env& e = E();
  BareTls tls(e);
  if (!tls.Ready()) {
    state.SkipWithError("no TLS connection");
    return;
  }
  const double cpu_before = ThreadCpu();
  for (auto _ : state) {
    if (!tls.Post(kSmallPath, kSmallBody)) state.SkipWithError("call failed");
  }
  const double cpu_per_call = (ThreadCpu() - cpu_before) / static_cast<double>(state.iterations());
  state.counters["cpu_us_per_call"] = benchmark::Counter(1e6 * cpu_per_call, benchmark::Counter::kAvgThreads);
  const double client = (state.threads() == 1 ? client_cpu_alone : client_cpu_many).load();
  if (client > 0 && cpu_per_call > 0)
    state.counters["client_x"] = benchmark::Counter(client / cpu_per_call, benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) e.sim->Reset();
}
BENCHMARK(BM_SmallJsonCallBareTls)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(16)->UseRealTime();

std::string Md5Base64(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE], out[64];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  const int n = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

void BM_UploadChunk4MiB(benchmark::State& state) {
  Env& e = E();
  const std::string chunk(4 << 20, 'x');
  const std::string arg = R"({"runid":1,"tierid":1,"checksum":")" + Md5Base64(chunk) + R"("})";
  const std::string url = e.Url("objects/upload_chunk");
  for (auto _ : state) {
    auto resp = e.client->Post({.url = url, .headers = {{"Content-Type", "binary/octet-stream"}, {"LMQ-Arg", arg}}, .body = chunk});
    if (!resp || resp->status != 200) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
  e.sim->Reset();
}
BENCHMARK(BM_UploadChunk4MiB)->Unit(benchmark::kMillisecond);

void BM_DownloadChunk4MiB(benchmark::State& state) {
  Env& e = E();
  const std::string chunk(4 << 20, 'y');
  auto up = e.client->Post({.url = e.Url("objects/upload_chunk"),
                            .headers = {{"LMQ-Arg", R"({"runid":1,"tierid":1,"checksum":")" + Md5Base64(chunk) + R"("})"}},
                            .body = chunk});
  const std::string id = up ? up->body.substr(12, 36) : "";
  const std::string arg = R"({"chunkid":")" + id + R"("})";
  std::vector<char> buf(4'194'373);
  const std::string url = e.Url("objects/download_chunk");
  for (auto _ : state) {
    auto resp = e.client->Post({.url = url, .headers = {{"LMQ-Arg", arg}}, .body_into = std::span<char>(buf)});
    if (!resp || resp->status != 200 || resp->body_size != chunk.size()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
  e.sim->Reset();
}
BENCHMARK(BM_DownloadChunk4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
