/*
 * Connects the process to a ZooKeeper ensemble that holds the log level. Connect reads ZK_URI and
 * the digest credentials, then opens a TLS session with a bounded number of tries and
 * authenticates it. InitQZK keeps a single connection in conn_, replacing it once the server has
 * ended it, and creates whichever nodes of Nodes() are missing. Each GetLogLevelW call reads the
 * level node with a watch and starts a Follow thread. Every time the watch fires, that thread
 * re-reads the node through Current and sends the new text on a rendezvous channel. The destructor
 * closes stop_, closes the channels and wakes the watches before joining, so every thread can
 * leave its wait.
 */
#include "shared/qzk/qzk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "base/system_path.h"
#include "shared/lmqerr/lmqerr.h"
#include "shared/qzk/session.h"

namespace qzk {
namespace {

// The credentials that existing nodes' ACLs were made with; KIV_ZK_DIGEST replaces them.
constexpr char kDefaultDigest[] = "daduzad:tiv9mekr";

// True whenever stat reaches the path, directories included: only existence is tested.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// For example, "certs/servercert.pem" in the working folder wins. If it is absent, the fixed path
// is used when it exists. If neither exists, the relative path is returned, so a failed connection
// names the path it looked for.
std::string Locate(const std::string& relative) {
  if (IsFile(relative)) return relative;
  const std::string fixed = base::SystemPath("/etc/opt/tolvar/kiv/" + relative);
  return IsFile(fixed) ? fixed : relative;
}

base::Error InvalidDetails() { return lmqerr::New(lmqerr::ErrConfigReadFailed, "Invalid ZK details"); }

// The digest credentials, "user:password".
base::Result<std::string> Credentials() {
  const char* env = std::getenv("KIV_ZK_DIGEST");
  // An unset or empty variable falls back to the built-in pair.
  std::string c = env != nullptr && *env != '\0' ? env : kDefaultDigest;
  const auto colon = c.find(':');
  // Only the user part must be non-empty. ":pw" fails with the colon at 0, while "ops:" passes.
  if (colon == 0 || colon == std::string::npos) {
    // the value is a secret: it is not repeated
    return base::Fail(lmqerr::New(lmqerr::ErrConfigReadFailed, "Invalid ZK digest credentials"));
  }
  return c;
}

}  // namespace

// Each parent comes before its children, because initzNode creates one node at a time and a child
// cannot be made before its parent.
const std::vector<std::pair<std::string, std::string>>& Nodes() {
  static const std::vector<std::pair<std::string, std::string>> nodes = {
      {"/dravelinor", ""},
      {"/dravelinor/kiv", ""},
      {"/dravelinor/kiv/config", ""},
      {kLogLevelNode, "error"},
      {"/dravelinor/kiv/config/recovery", ""},
      {"/dravelinor/kiv/config/mediavolume", ""},
      {"/dravelinor/kiv/config/mediavolume/mediavolpath", ""},
      {"/dravelinor/kiv/config/mediavolume/servername", ""},
  };
  return nodes;
}

internal::TlsFiles initTLS() {
  return {Locate("certs/rootCAs/SSCert.pem"), Locate("certs/servercert.pem"), Locate("certs/serverkey.pem")};
}

base::Error initzNode(internal::Session& session, const std::string& path, const std::string& data,
                      const std::string& credentials) {
  auto exists = session.Exists(path);
  if (!exists) return exists.error();
  // An existing node is left untouched, keeping its data and its ACL.
  if (*exists) return {};
  base::Error err = session.Create(path, data, credentials);
  // made meanwhile by another process: it exists, which is all that is asked
  if (err && session.Exists(path).value_or(false)) return {};
  return err;
}

Client::Client(Options options) : options_(std::move(options)) {}

Client::~Client() {
  stop_.Close();
  {
    std::lock_guard lock(mu_);
    for (auto& c : channels_) c->Close();
    for (auto& w : watching_) {
      if (w) w->Wake();
    }
  }
  for (auto& t : threads_) t.join();
}

Client& Client::Process() {
  static Client* client = new Client;  // watch threads may run until the process ends
  return *client;
}

// Opens a session and authenticates it (mu_ held).
base::Result<std::shared_ptr<internal::Session>> Client::Connect() {
  const char* uri = std::getenv("ZK_URI");
  // This is checked before any try, so an empty URI costs no retry wait.
  if (uri == nullptr || *uri == '\0') return base::Fail(InvalidDetails());
  auto credentials = Credentials();
  if (!credentials) return base::Fail(credentials.error());

  base::Result<std::unique_ptr<internal::Session>> session = base::Fail("zk: no connection tried");
  // With tries 3, sleeps follow tries 1 and 2 only: two waits of retry_wait.
  for (int attempt = 1; attempt <= options_.tries; ++attempt) {
    // initTLS runs on each try, so certificate files placed between tries are picked up.
    session = internal::Session::Open(uri, initTLS(), options_.connect_wait);
    if (session) break;
    if (attempt < options_.tries) options_.clock->SleepFor(options_.retry_wait);
  }
  if (!session) return base::Fail(session.error());
  if (base::Error err = (*session)->AddDigest(*credentials, options_.connect_wait)) return base::Fail(err);
  return std::shared_ptr<internal::Session>(std::move(*session));
}

base::Error Client::InitQZK() {
  std::lock_guard lock(mu_);
  // Calling again while connected does nothing; the nodes were made at that connection.
  if (conn_ && !conn_->Expired()) return {};
  conn_.reset();
  auto session = Connect();
  if (!session) return session.error();
  // Connect has already accepted these credentials, so the dereference holds.
  const std::string credentials = *Credentials();
  for (const auto& [path, data] : Nodes()) {
    // On failure the new session is dropped and conn_ stays empty, so the next call reconnects.
    if (base::Error err = initzNode(**session, path, data, credentials)) return err;  // closes the session
  }
  conn_ = std::move(*session);
  return {};
}

// The connection for a re-read: the current one, or a new one when the server has ended it.
base::Result<std::shared_ptr<internal::Session>> Client::Current() {
  // mu_ stays held through Connect's retries, so other callers wait for it.
  std::lock_guard lock(mu_);
  if (conn_ && !conn_->Expired()) return conn_;
  conn_.reset();
  auto session = Connect();
  if (session) conn_ = *session;
  return session;
}

base::Result<LogLevelWatch> Client::GetLogLevelW(Reporter report) {
  if (base::Error err = InitQZK()) return base::Fail(err);
  auto session = Current();
  if (!session) return base::Fail(session.error());
  auto read = (*session)->GetW(kLogLevelNode);
  if (!read) return base::Fail(read.error());
  auto updates = std::make_shared<base::Chan<std::string>>(0);
  std::lock_guard lock(mu_);
  // If the destructor has already run stop_.Close, the channel is closed at once; Follow's Send
  // then fails and the thread returns.
  if (stop_.IsClosed()) updates->Close();
  channels_.push_back(updates);
  watching_.push_back(read->watch);
  // The slot is the index just pushed. Follow overwrites it so that the destructor wakes the watch
  // currently waited on.
  threads_.emplace_back(&Client::Follow, this, watching_.size() - 1, read->watch, updates, std::move(report));
  return LogLevelWatch{std::move(read->data), std::move(updates)};
}

void Client::Follow(std::size_t slot, std::shared_ptr<internal::Watch> watch,
                    std::shared_ptr<base::Chan<std::string>> updates, Reporter report) {
  while (!stop_.IsClosed()) {
    // Wait returns false once stop is requested, ending the thread.
    if (!watch->Wait([&] { return stop_.IsClosed(); })) return;
    // The watch has fired (a change, a deletion, or the end of the session): read again
    // with a new watch, retrying with back-off while that fails.
    auto wait = options_.backoff_min;
    base::Result<internal::Read> read = base::Fail("zk: not read");
    while (!stop_.IsClosed()) {
      auto session = Current();
      read = session ? (*session)->GetW(kLogLevelNode) : base::Result<internal::Read>(base::Fail(session.error()));
      if (read) break;
      if (report) report(read.error(), wait);
      if (stop_.WaitFor(wait, *options_.clock)) return;
      // With the defaults the waits run 1 s, 2 s, 4 s and so on, capped at 60 s.
      wait = std::min(wait * 2, options_.backoff_max);
    }
    // The retry loop was left by stop, with the read still failing.
    if (!read) return;
    watch = read->watch;
    {
      std::lock_guard lock(mu_);
      // This is under mu_ because the destructor walks watching_.
      watching_[slot] = watch;
    }
    if (!updates->Send(std::move(read->data))) return;  // closed: the client is going
  }
}

// The free functions go through the process-wide client, which is never destroyed.
base::Error InitQZK() { return Client::Process().InitQZK(); }

base::Result<LogLevelWatch> GetLogLevelW(Reporter report) { return Client::Process().GetLogLevelW(std::move(report)); }

}  // namespace qzk
