/*
 * Sets up and tears down the migration test world, and provides small helpers for the tests.
 * Env::Start mounts wuqfs with the primary and secondary volumes, links the admin folders and
 * exports KIV_ROOT. It writes the marker that pairs the two volumes and, when asked, starts lmqsim
 * and points the agent's HTTPS client at it. InstantClock and ScopedInstantClock replace the
 * agent's clock for one scope. RunPools starts a dispatcher and installs its queues in the current
 * agent values until it is destroyed. The remaining functions read files, descriptors and
 * attributes, make seeded bytes, and download committed chunks with curl.
 */
#include "tests/migration/migration_env.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "clients/jex/agents/migrate/data_step.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/process/agent_context.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/servers.h"

namespace migtest {
namespace fs = std::filesystem;

std::unique_ptr<Env> Env::Start(Options options) {
  auto env = std::unique_ptr<Env>(new Env());
  agents::CurrentEnv().stages = agents::AgentStages(agents::CurrentEnv());
  auto mount = wuqfs::testing::WuqfsMount::Start({.volumes = {kPrimary, kSecondary}, .parent = options.parent});
  if (!mount) throw std::runtime_error("wuqfs: " + mount.error().Text());
  env->fs_ = std::move(*mount);
  // Each of "/_admin" and "/admin" under the mount's root becomes a link to the same name under
  // the mount point; an existing entry makes this throw.
  for (const char* top : {"/_admin", "/admin"}) {
    std::error_code ec;
    fs::create_directory_symlink(env->fs_->MountPoint() + top, env->fs_->Root() + top, ec);
    if (ec) throw std::runtime_error(std::string("symlink ") + top + ": " + ec.message());
  }
  setenv("KIV_ROOT", env->fs_->Root().c_str(), 1);
  // The marker holds one line, "VOL1 VOL1_KIV", and this write is not checked.
  std::ofstream(env->PrimaryRoot() + "/._VELMARK/.vol.kiv") << kPrimary << " " << kSecondary << "\n";
  if (options.with_sim) {
    env->sim_ = lmqsim::Sim::Start({.cpus = options.server_cpus});
    env->sim_->InstallAgentCerts(env->fs_->Root());
    if (auto err = httpclient::InitClient()) throw std::runtime_error("client: " + err.Text());
    if (auto err = httpclient::SetServers({env->sim_->Https()}, {})) throw std::runtime_error(err.Text());
    httpclient::AuthToken().Store("test-token");
  }
  return env;
}

Env::~Env() {
  // Teardown runs in the reverse order of Start: the simulator first, then the mount, then the
  // environment variable.
  sim_.reset();
  fs_.reset();
  unsetenv("KIV_ROOT");
}

std::string Env::Write(std::string_view rel, std::string_view content) {
  const std::string path = P(rel);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string Env::WriteRandom(std::string_view rel, std::size_t n) {
  // The seed is the hash of the relative name, so within one build the same name always gives the
  // same bytes.
  return Write(rel, RandomBytes(n, std::hash<std::string_view>{}(rel)));
}

void Env::Control(std::string_view command) {
  if (auto err = fs_->Control(command)) throw std::runtime_error("wuqfs control: " + err.Text());
}

base::Clock::TimePoint InstantClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

// Never blocks, and ignores the condition variable and lock. A later deadline jumps now_ forward
// and records the gap: from 1'700'000'000 s, a deadline 5 s ahead records 5 s. An earlier or equal
// deadline records nothing.
bool InstantClock::WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline) {
  std::lock_guard lock(mu_);
  if (deadline > now_) {
    pauses_.push_back(deadline - now_);
    now_ = deadline;
  }
  return false;
}

std::vector<base::Clock::Duration> InstantClock::Pauses() {
  std::lock_guard lock(mu_);
  return pauses_;
}

// The previous clock is captured before the swap so the destructor can put it back; nested scopes
// must end in reverse order.
ScopedInstantClock::ScopedInstantClock() : previous_(&agents::CurrentEnv().Clock()) { agents::CurrentEnv().SetClock(clock_); }
ScopedInstantClock::~ScopedInstantClock() { agents::CurrentEnv().SetClock(*previous_); }

RunPools::RunPools()
    : dispatcher_(std::make_unique<agents::Dispatcher>(
          agents::PoolSizes{.njob = 1, .nfile = 4, .npxtjob = 1, .npxtfile = 1, .nchunk = 8, .nttl = 1, .ndir = 4},
          agents::DispatchSources::Entry(), agents::CurrentEnv().stages, quit_, wg_)) {
  // The dispatcher is started before the agent values point at its chunk and directory queues.
  dispatcher_->Start();
  agents::AgentEnv& agent = agents::CurrentEnv();
  chunksize_before_ = agent.flags.chunksize;
  // The old chunk size is kept and restored by the destructor; the tests expect 1024-byte chunks
  // under this setting.
  agent.flags.chunksize = 1;
  agent.chunk_workers = &dispatcher_->ChunkWorkerQueue();
  agent.dir_workers = &dispatcher_->DirWorkerQueue();
}

RunPools::~RunPools() {
  // Workers are stopped and awaited before the queue pointers are cleared, so no worker still
  // reads them afterwards.
  quit_.Close();
  wg_.Wait();
  agents::AgentEnv& agent = agents::CurrentEnv();
  agent.chunk_workers = nullptr;
  agent.dir_workers = nullptr;
  agent.flags.chunksize = chunksize_before_;
}

std::vector<std::string> OpenUnder(const std::string& root) {
  std::vector<std::string> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
    // Links that cannot be read are skipped. The prefix match also counts paths such as root +
    // "x".
    if (!ec && target.string().starts_with(root)) open.push_back(target.string());
  }
  return open;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string GetX(const std::string& path, const char* name) {
  std::string v(8192, '\0');
  const ssize_t n = ::lgetxattr(path.c_str(), name, v.data(), v.size());
  if (n < 0) return "<none>";
  v.resize(static_cast<std::size_t>(n));
  return v;
}

std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  // Each byte is the low 8 bits of one 64-bit draw.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

namespace {
std::size_t Append(char* p, std::size_t size, std::size_t n, void* out) {
  // The callback appends every byte and returns the full count; a smaller return would make curl
  // abort the transfer.
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
}  // namespace

std::string DownloadFile(lmqsim::Sim& sim, const std::string& file_id) {
  // The test talks to lmqsim over plain HTTP: the agent's client is what is under test.
  auto list = sim.State()["files"];
  nlohmann::json entries;
  for (const auto& f : list)
    if (f["fileid"] == file_id) entries = f["entries"];
  if (entries.is_null()) throw std::runtime_error("no committed file " + file_id);
  std::string data;
  for (const auto& e : entries) {
    CURL* h = curl_easy_init();
    const std::string url = "http://" + sim.Http() + "/api/v1/objects/download_chunk";
    const std::string arg = "LMQ-Arg: " + nlohmann::json{{"chunkid", e["chunkid"]}}.dump();
    curl_slist* headers = curl_slist_append(nullptr, arg.c_str());
    headers = curl_slist_append(headers, "Authorization: test-token");
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // An empty POST body; the chunk id travels only in the LMQ-Arg header.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    // A transport error or any status other than 200 throws; otherwise the chunk's body is
    // appended in order.
    if (rc != CURLE_OK || status != 200) throw std::runtime_error("download of " + e["chunkid"].get<std::string>());
    data += body;
  }
  return data;
}

}  // namespace migtest
