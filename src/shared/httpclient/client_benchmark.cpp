// The HTTPS client against lmqsim on loopback: small JSON calls on a reused connection, and
// 4 MiB chunks up and down (the body sent from, and read into, the caller's memory). The small
// call also counts the allocations of one call (libcurl's and OpenSSL's among them): this
// program's malloc, calloc and realloc count and hand on to the C library's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>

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

void BM_SmallJsonCall(benchmark::State& state) {
  Env& e = E();
  const std::string url = e.Url("policy/jobs/agent_update_job_status");
  const std::string body = R"({"tierId":1,"id":7,"instance":1,"status":"completed","ErrorDetails":""})";
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    auto resp = e.client->Post({.url = url, .headers = {{"Authorization", "t"}}, .body = body});
    if (!resp || resp->status != 200) state.SkipWithError("call failed");
  }
  // The threads run side by side: each sees every thread's allocations.
  state.counters["allocations_per_call"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) /
                             (static_cast<double>(state.iterations()) * state.threads()),
                         benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) e.sim->Reset();
}
// Alone, and as the file workers call it: many threads at once, each on a connection of its own.
BENCHMARK(BM_SmallJsonCall)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(16)->UseRealTime();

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
