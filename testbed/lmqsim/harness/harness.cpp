/*
 * Starts an lmqsim server for one test and drives it through its plain-HTTP control API. Start
 * makes a temporary folder, generates certificates into it, spawns "lmqsim serve" with the chosen
 * server certificate and TLS range, and reads the service addresses from the first JSON line the
 * child prints. From then on the Sim owns both the folder and the child. Every control method goes
 * through ControlCall, which opens one libcurl handle per call and throws on a transport error or
 * any status other than 200. The two Await methods poll Requests until a count is reached or the
 * deadline passes, and RpcCall and RpcCallFrom run the binary's rpc client as a separate process.
 */
#include "testbed/lmqsim/harness.h"

#include <curl/curl.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "shared/httpclient/client.h"
#include "testbed/harness/files.h"
#include "testbed/harness/process.h"

namespace lmqsim {
namespace {

namespace fs = std::filesystem;

// Throws instead of returning, so callers need no error path; the prefix marks the message as
// coming from this harness.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("lmqsim harness: " + what); }

// Runs argv to its end; its exit status and standard output (and error, with `with_stderr`).
testbed::Ran Run(std::vector<std::string> argv, bool with_stderr = false) {
  // err_to_out merges standard error into the captured output, which is how RpcCallFrom gets the
  // client's message into its "error: " text.
  auto ran = testbed::Run({.argv = std::move(argv), .err_to_out = with_stderr});
  if (!ran) Fail(ran.error().Text());
  return *ran;
}

// libcurl write callback: appends each received chunk to the std::string given as
// CURLOPT_WRITEDATA and returns the full byte count, since returning less makes libcurl abort the
// transfer with a write error.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::unique_ptr<Sim> Sim::Start(const StartOptions& options) {
  // libcurl as the programs under test set it up, whichever of them uses it first.
  httpclient::InitCurl();
  // Plain new because the constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<Sim> sim(new Sim);
  auto dir = testbed::TempDir::Make((fs::temp_directory_path() / "lmqsim-").string());
  if (!dir) Fail(dir.error().Text());
  sim->dir_ = std::move(*dir);
  sim->certs_ = sim->dir_.Path() + "/certs";
  // The generated files include the ones the argv below and InstallAgentCerts name (ca.pem, server
  // and client pairs); the client certificate's CN comes from options.
  if (auto err = testbed::MakeCerts(LMQSIM_MAKE_CERTS, sim->certs_, {options.client_cn})) Fail(err.Text());

  // other_ca swaps only the served certificate and key; -client-ca stays ca.pem either way, so
  // client certificates are checked the same in both modes.
  const std::string server = options.other_ca ? "other-server" : "server";
  std::vector<std::string> argv = {LMQSIM_BIN, "serve", "-cert", sim->certs_ + "/" + server + ".pem",
                                   "-key", sim->certs_ + "/" + server + ".key",
                                   "-client-ca", sim->certs_ + "/ca.pem",
                                   "-tls-min", options.tls_min, "-tls-max", options.tls_max,
                                   "-exit-on-stdin-eof"};
  // Extra flags are appended after the fixed ones, in the order given.
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  // Standard input is a pipe held open by process_; with -exit-on-stdin-eof the server exits once
  // that pipe closes, which also happens if the test process dies.
  auto child = testbed::Child::Spawn({.argv = std::move(argv), .pipe_in = true, .pipe_out = true, .cpus = options.cpus});
  if (!child) Fail(child.error().Text());
  sim->process_ = std::move(*child);

  // The first line of its output names the addresses.
  auto line = sim->process_.ReadLine(std::chrono::seconds(30));
  // Closed before the result is checked, so the failure path releases the pipe too; nothing reads
  // the child's output after the first line.
  sim->process_.CloseOut();
  if (!line) Fail("lmqsim did not start: " + line.error().Text());
  const auto addrs = nlohmann::json::parse(*line, nullptr, false);
  if (addrs.is_discarded() || !addrs.contains("https")) Fail("lmqsim did not start: " + *line);
  sim->https_ = addrs.value("https", "");
  sim->http_ = addrs.value("http", "");
  sim->control_ = addrs.value("control", "");
  return sim;
}

// Members are destroyed in reverse order, so process_ goes before dir_ and the child has ended
// before its folder is removed.
Sim::~Sim() = default;

// Overwrites existing files, so calling it twice on one root is harmless. The client certificate
// and key become the agent's server certificate. Filesystem failures throw
// std::filesystem::filesystem_error rather than this harness's runtime_error.
void Sim::InstallAgentCerts(const std::string& root) const {
  const fs::path servercerts = fs::path(root) / "etc/ssl/servercerts";
  const fs::path cas = fs::path(root) / "etc/opt/tolvar/certs";
  fs::create_directories(servercerts);
  fs::create_directories(cas);
  fs::copy_file(certs_ + "/client.pem", servercerts / "servercert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(certs_ + "/client.key", servercerts / "serverkey.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(certs_ + "/ca.pem", cas / "ca.pem", fs::copy_options::overwrite_existing);
}

// A fresh easy handle per call keeps the const methods independent of each other. NOSIGNAL stops
// libcurl from using signals for its timeout, and the 30 s limit covers the whole transfer.
std::string Sim::ControlCall(const std::string& method, const std::string& path, const std::string& body) const {
  CURL* h = curl_easy_init();
  if (!h) Fail("curl_easy_init");
  std::string reply;
  const std::string url = "http://" + control_ + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string turns off any proxy taken from environment variables such as http_proxy,
  // so the call goes straight to the local control port.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // With an empty body no POSTFIELDS are set and the request has no body; CUSTOMREQUEST alone sets
  // the verb, as in Reset's POST /control/reset. POSTFIELDS points into body, which outlives
  // curl_easy_perform.
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(h);
  // Read before cleanup, since the handle is gone after it; stays 0 when no reply arrived.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // The transport error is reported first, because status means nothing when the transfer failed.
  if (rc != CURLE_OK) Fail(method + " " + path + ": " + curl_easy_strerror(rc));
  // Any status other than 200, including 201 or 204, fails; the reply body is appended to show the
  // server's reason.
  if (status != 200) Fail(method + " " + path + ": status " + std::to_string(status) + ": " + reply);
  return reply;
}

nlohmann::json Sim::Requests(const std::string& path) const {
  std::string query = "/control/requests";
  // For example, "/api/v1/auth/srv/gettoken" gives
  // "/control/requests?path=/api/v1/auth/srv/gettoken".
  if (!path.empty()) query += "?path=" + path;
  // A reply that is not JSON makes parse throw nlohmann's parse_error, not runtime_error.
  return nlohmann::json::parse(ControlCall("GET", query));
}

nlohmann::json Sim::AwaitRequests(const std::string& path, std::size_t n, std::chrono::milliseconds limit) const {
  // steady_clock, so changes to the wall clock do not move the deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto reqs = Requests(path);
    std::size_t answered = 0;
    for (const auto& r : reqs) {
      // A request counts as answered once it has a nonzero status or was dropped; a held one has
      // neither yet. For example, records with status 503, status 0, and dropped=true give
      // answered = 2.
      if (r.value("status", 0) != 0 || r.value("dropped", false)) ++answered;
    }
    if (answered >= n) return reqs;
    // Checked only after a poll, so one last poll happens at or past the deadline before failing.
    if (std::chrono::steady_clock::now() > deadline) {
      Fail("waited in vain for " + std::to_string(n) + " requests to " + path + "; have " +
           std::to_string(answered));
    }
    // Each poll is a full control call that returns all matching records.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

nlohmann::json Sim::AwaitReceived(const std::string& path, std::size_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto reqs = Requests(path);
    // Counts every record, answered or still held.
    if (reqs.size() >= n) return reqs;
    if (std::chrono::steady_clock::now() > deadline) {
      Fail("waited in vain for " + std::to_string(n) + " requests to " + path + " to arrive; have " +
           std::to_string(reqs.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Sim::ClearRequests() const { ControlCall("DELETE", "/control/requests"); }

void Sim::Script(const std::string& path, const nlohmann::json& steps) const {
  ControlCall("POST", "/control/script", nlohmann::json{{"path", path}, {"steps", steps}}.dump());
}

void Sim::OpenGate(const std::string& name) const {
  ControlCall("POST", "/control/gate", nlohmann::json{{"name", name}}.dump());
}

void Sim::SetTokens(const nlohmann::json& settings) const {
  ControlCall("POST", "/control/tokens", settings.dump());
}

void Sim::SetConfig(const nlohmann::json& config, const std::string& fdn) const {
  // Without fdn the config is posted with no query string.
  ControlCall("POST", "/control/config" + (fdn.empty() ? std::string() : "?fdn=" + fdn), config.dump());
}

void Sim::SetOptions(const nlohmann::json& options) const {
  ControlCall("POST", "/control/options", options.dump());
}

nlohmann::json Sim::State() const { return nlohmann::json::parse(ControlCall("GET", "/control/state")); }

void Sim::Reset() const { ControlCall("POST", "/control/reset"); }

std::string RpcCall(const std::string& addr, const std::string& method, const std::string& arg_json) {
  // A generous bound: a request that hashes hundreds of MiB takes minutes in the sanitizer builds.
  auto [rc, out] = Run({LMQSIM_BIN, "rpc", "-addr", addr, "-timeout", "300s", method, arg_json});
  // A nonzero exit puts the client's standard output into the message; Run itself throws if the
  // binary cannot be run at all.
  if (rc != 0) Fail("lmqsim rpc " + method + " exited with " + std::to_string(rc) + ": " + out);
  return out;
}

std::string RpcCallFrom(const std::string& from, const std::string& addr, const std::string& method,
                        const std::string& arg_json) {
  // No -timeout flag is passed here. Standard error is merged into out, and a nonzero exit returns
  // "error: " plus that text instead of throwing.
  auto [rc, out] = Run({LMQSIM_BIN, "rpc", "-addr", addr, "-from", from, method, arg_json}, true);
  return rc == 0 ? out : "error: " + out;
}

}  // namespace lmqsim
