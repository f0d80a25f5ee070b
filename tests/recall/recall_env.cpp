/*
 * Sets up and drives the recall tests' world. Start mounts a wuqfs with a primary and a secondary
 * volume and exports its root as KIV_ROOT. Unless told otherwise, it also starts lmqsim, installs
 * the agent's certificates into the mount, initialises the agent's HTTPS client, points it at the
 * sim and stores a token. MakeStub then uploads content chunk by chunk over plain HTTP, commits
 * the file, and leaves a sparse stub on the secondary carrying a .cbvsig record, an attribute word
 * and set times. TestPools owns a dispatcher fed from its own queues and stops it in a fixed
 * order.
 */
#include "tests/recall/recall_env.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/process/agent_context.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/servers.h"

namespace recalltest {
namespace fs = std::filesystem;

// Each setup failure throws. The mount comes before the sim because the certificates are installed
// under its root, and the client is initialised only after they are there. With with_sim false,
// sim_ stays empty and MakeStub cannot be used.
std::unique_ptr<Env> Env::Start(Options options) {
  auto env = std::unique_ptr<Env>(new Env());
  agents::CurrentEnv().stages = agents::AgentStages(agents::CurrentEnv());
  auto mount = wuqfs::testing::WuqfsMount::Start({.volumes = {kPrimary, kSecondary}, .parent = options.parent});
  if (!mount) throw std::runtime_error("wuqfs: " + mount.error().Text());
  env->fs_ = std::move(*mount);
  // The last argument 1 overwrites any KIV_ROOT already set.
  setenv("KIV_ROOT", env->fs_->Root().c_str(), 1);
  if (options.with_sim) {
    env->sim_ = lmqsim::Sim::Start({.cpus = options.server_cpus});
    env->sim_->InstallAgentCerts(env->fs_->Root());
    if (auto err = httpclient::InitClient()) throw std::runtime_error("client: " + err.Text());
    if (options.with_servers) {
      if (auto err = httpclient::SetServers({env->sim_->Https()}, {})) throw std::runtime_error(err.Text());
    }
    httpclient::AuthToken().Store("test-token");
  }
  return env;
}

// The sim goes before the mount it installed certificates into, and KIV_ROOT is dropped last.
Env::~Env() {
  sim_.reset();
  fs_.reset();
  unsetenv("KIV_ROOT");
}

void Env::Control(std::string_view command) {
  if (auto err = fs_->Control(command)) throw std::runtime_error("wuqfs control: " + err.Text());
}

namespace {

// libcurl write callback. Returning the full size * n tells curl every byte was taken; any other
// count makes curl abort the transfer.
std::size_t Append(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Base64 of the MD5 digest. A 16-byte digest gives 4 * ((16 + 2) / 3) = 24 characters, padding
// included.
std::string Md5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string out(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  return out;
}

}  // namespace

// Only a transport failure throws. Any HTTP status, 500 included, is returned for the caller to
// judge, and the header list and handle are freed before the throw.
std::pair<long, std::string> PlainPost(lmqsim::Sim& sim, const std::string& path, const std::string& body,
                                       const std::vector<std::string>& headers) {
  CURL* h = curl_easy_init();
  const std::string url = "http://" + sim.Http() + path;
  curl_slist* list = curl_slist_append(nullptr, "Authorization: test-token");
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The body size is given explicitly, so chunks containing NUL bytes are sent whole.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw std::runtime_error("POST " + path + ": " + curl_easy_strerror(rc));
  return {status, reply};
}

// Lower-case hex, high nibble first: 32 digest bytes become 64 characters.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

namespace {
// Only canonical UUID text is accepted; anything else throws with the text in the message.
shared::UUID ParseId(const std::string& text) {
  auto id = shared::UUID::ParseCanonical(text);
  if (!id) throw std::runtime_error("bad uuid " + text);
  return *id;
}
}  // namespace

std::string UuidBytes(const std::string& text) {
  const shared::UUID id = ParseId(text);
  return std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
}

// Apart from the arguments, the record's fields are fixed: modified time, a modifier id of 0x07
// bytes and version 1. The file id appears both in the signature and in its blob.
std::string EncodeRecord(const std::string& file_id, std::uint64_t chunk_size, std::uint64_t file_size,
                         const std::vector<std::string>& chunk_ids) {
  agents::CbvSig sig;
  sig.FileId = ParseId(file_id);
  sig.ModifiedTime = 1'650'000'000;
  sig.ModifierID.fill(0x07);
  sig.Blob = {.ChunkSize = chunk_size, .FileSize = file_size, .FileID = sig.FileId, .Version = 1};
  for (const auto& id : chunk_ids) sig.ChunkIds.push_back(ParseId(id));
  return agents::EncodeCbvSig(sig);
}

// For example, 2500 bytes in 1024-byte chunks uploads pieces of 1024, 1024 and 452 bytes at
// offsets 1, 2 and 3, since substr clamps the last one. Empty content uploads nothing and commits
// an empty entry list.
Stub Env::MakeStub(std::string_view rel, std::string_view content, const StubSpec& spec) {
  Stub stub;
  nlohmann::json entries = nlohmann::json::array();
  for (std::size_t at = 0, i = 0; at < content.size(); at += spec.chunk_size, ++i) {
    const std::string chunk(content.substr(at, spec.chunk_size));
    // The sim gets each chunk's MD5 with the upload to check it against.
    const std::string arg = nlohmann::json{{"runid", 1}, {"tierid", 1}, {"checksum", Md5Base64(chunk)}}.dump();
    auto [status, body] = PlainPost(*sim_, "/api/v1/objects/upload_chunk", chunk, {"LMQ-Arg: " + arg});
    if (status != 200) throw std::runtime_error("upload: " + body);
    stub.chunk_ids.push_back(nlohmann::json::parse(body)["chunkid"]);
    entries.push_back({{"chunkid", stub.chunk_ids.back()}, {"offset", i + 1}});
  }
  // One commit covers every entry, and its reply carries the file id the stub's record must name.
  auto [status, body] = PlainPost(*sim_, "/api/v1/objects/upload_chunk/commit_db",
                                  nlohmann::json{{"jobid", 1}, {"entries", entries}}.dump());
  if (status != 200) throw std::runtime_error("commit: " + body);
  stub.file_id = nlohmann::json::parse(body)["fileid"];

  stub.path = S(rel);
  fs::create_directories(fs::path(stub.path).parent_path());
  {
    std::ofstream out(stub.path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + stub.path);
  }
  if (::truncate(stub.path.c_str(), static_cast<off_t>(content.size())) != 0) throw std::runtime_error("truncate stub");
  // Only the first min(max_ids, count) ids go into the record. With 120 chunks and the default of
  // 50, the other 70 are left for the server's chunk list.
  std::vector<std::string> ids(stub.chunk_ids.begin(),
                               stub.chunk_ids.begin() + static_cast<long>(std::min(spec.max_ids, stub.chunk_ids.size())));
  const std::string rec = EncodeRecord(stub.file_id, spec.chunk_size, content.size(), ids);
  if (::setxattr(stub.path.c_str(), ".cbvsig", rec.data(), rec.size(), 0) != 0) throw std::runtime_error("setxattr .cbvsig");
  if (agents::setStatXattr(stub.path.c_str(), static_cast<std::int32_t>(spec.attribute_word)))
    throw std::runtime_error("attribute word");
  // Times are set last, because the truncate above would otherwise leave the modification time at
  // now.
  const struct timeval tv[2] = {{spec.atime, 0}, {spec.mtime, 0}};
  if (::utimes(stub.path.c_str(), tv) != 0) throw std::runtime_error("utimes stub");
  return stub;
}

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Deterministic: the same n and seed always give the same bytes, each the low byte of one 64-bit
// draw.
std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void TestPools::Start(const agents::PoolSizes& sizes, const agents::DispatchSources& sources) {
  // The dispatcher shares this object's quit signal and wait group, which Stop uses to end it.
  pool_.emplace(sizes, sources, agents::CurrentEnv().stages, quit_, wg_);
  pool_->Start();
}

// Since pool_ is reset, a second call, such as the destructor's after an explicit Stop, does
// nothing. The quit signal is closed and every worker waited for before the queues close.
void TestPools::Stop() {
  if (!pool_) return;
  quit_.Close();
  wg_.Wait();
  pool_->CloseWorkerQueues();
  pool_.reset();
}

}  // namespace recalltest
