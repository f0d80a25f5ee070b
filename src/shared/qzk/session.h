// qzk/session.h: one session with a ZooKeeper ensemble over TLS, through the C client.
//
//   auto s = Session::Open("zk1:2281,zk2:2281", files, 2s);   // waits for the session
//   s->AddDigest("user:password", 2s);
//   s->Exists(path); s->Create(path, data, acl); s->GetW(path) ...
//
// The client checks the ensemble's certificate against the root file alone and requires it
// to name the host of the entry reached (our build of the client). Every call may come from
// any thread. A closed or expired session fails every call; Open a new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"

typedef struct _zhandle zhandle_t;

namespace qzk::internal {

// The TLS files of a connection.
struct TlsFiles {
  std::string root_ca;  // the only trusted root
  std::string cert;     // the client's certificate
  std::string key;      // its private key
};

// The event that ends a data watch: the node changed or was deleted, or the session ended.
class Watch {
 public:
  // Waits until the watch fires or `stop` returns true after a Wake(). True when it fired.
  template <class Stop>
  bool Wait(Stop stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_ || stop(); });
    return fired_;
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // Wakes the threads in Wait so that they re-check their stop condition.
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // The event's type and the session state it came with (the C client's codes).
  int type() const { return type_; }
  int state() const { return state_; }

 private:
  friend class Session;
  static void Deliver(zhandle_t*, int type, int state, const char* path, void* ctx);
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  int type_ = 0, state_ = 0;
};

struct Read {
  std::string data;
  std::shared_ptr<Watch> watch;  // set by GetW
};

class Session {
 public:
  // Connects to `servers` (comma-separated host:port) with a session time-out of 1 s and
  // waits up to `wait` for the session. The error names the client's last complaint.
  static base::Result<std::unique_ptr<Session>> Open(const std::string& servers, const TlsFiles& files,
                                                     std::chrono::milliseconds wait);
  ~Session();  // closes the session
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Adds digest authentication with "user:password" and waits for the server's answer.
  base::Error AddDigest(const std::string& credentials, std::chrono::milliseconds wait);

  // Whether the node exists.
  base::Result<bool> Exists(const std::string& path);
  // Creates a persistent node with `data`, readable and writable only with the digest
  // credentials "user:password" (all permissions).
  base::Error Create(const std::string& path, const std::string& data, const std::string& credentials);
  // Reads the node's data and sets a data watch on it.
  base::Result<Read> GetW(const std::string& path);
  // Whether the server has ended this session (it then fails every call).
  bool Expired() const;

 private:
  Session() = default;
  static void OnSession(zhandle_t*, int type, int state, const char* path, void* ctx);
  base::Error Fail(int rc, const std::string& op, const std::string& path) const;

  zhandle_t* zh_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;                            // the latest session state
  std::list<std::shared_ptr<Watch>> watches_;  // kept until the session closes
};

// The digest identity of "user:password" as an ACL names it: user, colon, base64 of the
// SHA-1 of the credentials.
std::string DigestId(const std::string& credentials);

// The last error line of the C client, without its prefix; empty when there is none.
std::string LastClientError();

}  // namespace qzk::internal
