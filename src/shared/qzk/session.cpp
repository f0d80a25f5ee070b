#include "shared/qzk/session.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zookeeper/zookeeper.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace qzk::internal {
namespace {

// The C client logs through one callback without a context; its error lines are kept so
// that a failed connection can say why (only errors are passed: see InitClientLog).
struct ClientErrors {
  std::mutex mu;
  std::string last;
};

ClientErrors& Errors() {
  static ClientErrors* errors = new ClientErrors;  // never destroyed: the client's threads may log until exit
  return *errors;
}

void ClientLog(const char* message) {
  std::string line(message);
  // "<time>:<pid>(<thread>):ZOO_ERROR@<function>@<line>: <text>"
  const auto at = line.find("@");
  if (at != std::string::npos) {
    const auto text = line.find(": ", line.find('@', at + 1));
    if (text != std::string::npos) line.erase(0, text + 2);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  ClientErrors& e = Errors();
  std::lock_guard lock(e.mu);
  e.last = std::move(line);
}

void InitClientLog() {
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR); });
}

// The client writes its TLS records with write(2): a server that has closed the connection
// would end the process with SIGPIPE. While one of these lives, SIGPIPE is blocked in the
// calling thread (and in the threads it starts, which inherit the mask); a SIGPIPE raised
// meanwhile is taken off the thread before the mask is restored, so only EPIPE remains.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace

std::string LastClientError() {
  ClientErrors& e = Errors();
  std::lock_guard lock(e.mu);
  return e.last;
}

std::string DigestId(const std::string& credentials) {
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size(), sha);
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, sha, SHA_DIGEST_LENGTH);
  return credentials.substr(0, credentials.find(':')) + ":" + reinterpret_cast<const char*>(b64);
}

void Watch::Deliver(zhandle_t*, int type, int state, const char*, void* ctx) {
  auto* w = static_cast<Watch*>(ctx);
  // Every watch also hears the session's state changes; only the end of the session
  // ends the watch (after a reconnection the server keeps it).
  if (type == ZOO_SESSION_EVENT && state != ZOO_EXPIRED_SESSION_STATE && state != ZOO_AUTH_FAILED_STATE) return;
  std::lock_guard lock(w->mu_);
  if (w->fired_) return;
  w->fired_ = true;
  w->type_ = type;
  w->state_ = state;
  w->cv_.notify_all();
}

void Session::OnSession(zhandle_t*, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT) return;
  auto* s = static_cast<Session*>(ctx);
  std::lock_guard lock(s->mu_);
  s->state_ = state;
  s->cv_.notify_all();
}

base::Result<std::unique_ptr<Session>> Session::Open(const std::string& servers, const TlsFiles& files,
                                                     std::chrono::milliseconds wait) {
  InitClientLog();
  for (const std::string* f : {&files.root_ca, &files.cert, &files.key}) {
    // the client takes the three paths as one comma-separated text
    if (f->find(',') != std::string::npos) return base::Fail("zk: a TLS file path contains a comma: " + *f);
  }
  const std::string cert = files.root_ca + "," + files.cert + "," + files.key;
  std::unique_ptr<Session> s(new Session);
  {
    ClientErrors& e = Errors();
    std::lock_guard lock(e.mu);
    e.last.clear();
  }
  {
    NoSigpipe no_sigpipe;  // the client's threads start here and inherit the blocked SIGPIPE
    s->zh_ = zookeeper_init_ssl2(servers.c_str(), cert.c_str(), OnSession, 1000, nullptr, s.get(),
                                 ZOO_NO_LOG_CLIENTENV, ClientLog);
  }
  if (s->zh_ == nullptr) return base::Fail(base::Error::FromErrno(errno, "zk: connect", servers));
  std::unique_lock lock(s->mu_);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (s->state_ != ZOO_CONNECTED_STATE) {
    if (s->state_ == ZOO_EXPIRED_SESSION_STATE || s->state_ == ZOO_AUTH_FAILED_STATE) break;
    if (s->cv_.wait_until(lock, deadline) == std::cv_status::timeout && s->state_ != ZOO_CONNECTED_STATE) break;
  }
  if (s->state_ != ZOO_CONNECTED_STATE) {
    lock.unlock();
    s.reset();  // closes the handle
    std::string why = LastClientError();
    if (why.empty()) why = "no session within " + std::to_string(wait.count()) + " ms";
    return base::Fail("zk: connect " + servers + ": " + why);
  }
  return s;
}

Session::~Session() {
  if (zh_ == nullptr) return;
  NoSigpipe no_sigpipe;  // closing may send the close request from this thread
  zookeeper_close(zh_);  // no callback runs after this returns
}

base::Error Session::Fail(int rc, const std::string& op, const std::string& path) const {
  return base::Error::New("zk: " + op + " " + path + ": " + zerror(rc));
}

base::Error Session::AddDigest(const std::string& credentials, std::chrono::milliseconds wait) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
  };
  auto done = std::make_shared<Done>();
  // The completion may come after we stop waiting: it owns a reference of its own.
  auto* ref = new std::shared_ptr<Done>(done);
  const int rc = zoo_add_auth(
      zh_, "digest", credentials.data(), static_cast<int>(credentials.size()),
      [](int rc, const void* data) {
        auto* r = static_cast<std::shared_ptr<Done>*>(const_cast<void*>(data));
        {
          std::lock_guard lock((*r)->mu);
          (*r)->done = true;
          (*r)->rc = rc;
          (*r)->cv.notify_all();
        }
        delete r;
      },
      ref);
  if (rc != ZOK) {
    delete ref;
    return Fail(rc, "add digest authentication", "");
  }
  std::unique_lock lock(done->mu);
  if (!done->cv.wait_for(lock, wait, [&] { return done->done; })) {
    return base::Error::New("zk: add digest authentication: no answer within " + std::to_string(wait.count()) + " ms");
  }
  return done->rc == ZOK ? base::Error{} : Fail(done->rc, "add digest authentication", "");
}

base::Result<bool> Session::Exists(const std::string& path) {
  Stat stat;
  const int rc = zoo_exists(zh_, path.c_str(), 0, &stat);
  if (rc == ZOK) return true;
  if (rc == ZNONODE) return false;
  return base::Fail(Fail(rc, "exists", path));
}

base::Error Session::Create(const std::string& path, const std::string& data, const std::string& credentials) {
  std::string id = DigestId(credentials);
  std::string scheme = "digest";
  ACL acl{ZOO_PERM_ALL, {scheme.data(), id.data()}};
  ACL_vector acls{1, &acl};
  const int rc = zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), &acls, ZOO_PERSISTENT,
                            nullptr, 0);
  return rc == ZOK ? base::Error{} : Fail(rc, "create", path);
}

base::Result<Read> Session::GetW(const std::string& path) {
  auto watch = std::make_shared<Watch>();
  {
    std::lock_guard lock(mu_);
    // Fired watches are out of the client's tables; their callbacks have returned.
    watches_.remove_if([](const std::shared_ptr<Watch>& w) { return w->Fired(); });
    watches_.push_back(watch);
  }
  std::vector<char> buf(4096);
  int len = static_cast<int>(buf.size());
  Stat stat;
  int rc = zoo_wget(zh_, path.c_str(), Watch::Deliver, watch.get(), buf.data(), &len, &stat);
  if (rc == ZOK && stat.dataLength > static_cast<int>(buf.size())) {
    // larger than the first buffer: read it whole (the watch is already set)
    buf.resize(static_cast<std::size_t>(stat.dataLength));
    len = stat.dataLength;
    rc = zoo_get(zh_, path.c_str(), 0, buf.data(), &len, &stat);
  }
  if (rc != ZOK) return base::Fail(Fail(rc, "get", path));
  return Read{std::string(buf.data(), len > 0 ? static_cast<std::size_t>(len) : 0), std::move(watch)};
}

bool Session::Expired() const {
  const int s = zoo_state(zh_);
  return s == ZOO_EXPIRED_SESSION_STATE || s == ZOO_AUTH_FAILED_STATE;
}

}  // namespace qzk::internal
