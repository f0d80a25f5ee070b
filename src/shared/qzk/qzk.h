// qzk/qzk.h: the ZooKeeper source of the log level for processes started without one.
//
//   auto watch = qzk::GetLogLevelW(report);   // connects on first use
//   if (watch) { use(watch->level); while (auto next = watch->updates->Recv()) use(*next); }
//
// The ensemble is ZK_URI (host:port,host:port...), reached over TLS with the client
// certificate certs/servercert.pem and key certs/serverkey.pem; its certificate must chain to
// certs/rootCAs/SSCert.pem alone and name the host reached. Each file is looked for under
// the current directory, then under /etc/opt/tolvar/kiv/ (relocated by KIV_ROOT).
// The session authenticates with the digest credentials of KIV_ZK_DIGEST ("user:password",
// a built-in pair by default; never logged) and makes sure the nodes of Nodes() exist, each
// persistent and open only to those credentials.
//
// InitQZK fails at once with "ErrConfigReadFailed: Invalid ZK details" when ZK_URI is empty
// or unset; an ensemble that cannot be reached is tried three times, 3 s apart.
//
// One connection per Client; the process's own is Client::Process(), used by the free
// functions. Calls may come from any thread; they are serialised.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/stop_signal.h"

namespace qzk {

namespace internal {
class Session;
class Watch;
struct TlsFiles;
}  // namespace internal

inline constexpr char kLogLevelNode[] = "/dravelinor/kiv/config/loglevel";

// The nodes made sure of at connection, in creation order, with their initial data.
const std::vector<std::pair<std::string, std::string>>& Nodes();

struct LogLevelWatch {
  std::string level;                                  // the node's text now
  std::shared_ptr<base::Chan<std::string>> updates;  // later texts, one at a time (rendezvous)
};

// Told by the watch thread when reading the level node fails: the error and the wait before
// it tries again. The level last handed on stays in force meanwhile.
using Reporter = std::function<void(const base::Error& err, std::chrono::milliseconds retry_in)>;

struct Options {
  base::Clock* clock = &base::Clock::Real();
  int tries = 3;                                 // connection tries
  std::chrono::milliseconds retry_wait{3000};    // between two tries
  std::chrono::milliseconds connect_wait{2000};  // for the session, in each try
  std::chrono::milliseconds backoff_min{1000};   // the watch thread's first wait after a failed read
  std::chrono::milliseconds backoff_max{60000};  // its longest wait
};

class Client {
 public:
  explicit Client(Options options = {});
  // Stops the watch threads (their channels are closed) and closes the connection.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, authenticates and makes sure of the nodes, unless connected already. On any
  // failure nothing stays open and the next call starts again.
  base::Error InitQZK();

  // The level node's text, and a channel that delivers each later text: a thread follows
  // the node's data watch and hands every new text on, waiting until it is taken.
  base::Result<LogLevelWatch> GetLogLevelW(Reporter report = {});

  // The process-wide client (never destroyed).
  static Client& Process();

 private:
  base::Result<std::shared_ptr<internal::Session>> Connect();
  base::Result<std::shared_ptr<internal::Session>> Current();
  void Follow(std::size_t slot, std::shared_ptr<internal::Watch> watch,
              std::shared_ptr<base::Chan<std::string>> updates, Reporter report);

  Options options_;
  std::mutex mu_;  // guards conn_, watching_ and the connection steps
  std::shared_ptr<internal::Session> conn_;
  base::StopSignal stop_;
  std::vector<std::shared_ptr<internal::Watch>> watching_;  // what the watch threads wait on
  std::vector<std::shared_ptr<base::Chan<std::string>>> channels_;
  std::vector<std::thread> threads_;
};

base::Error InitQZK();
base::Result<LogLevelWatch> GetLogLevelW(Reporter report = {});

// The TLS files of the next connection (each relative path if it exists, else the fixed
// one if that exists, else the relative one).
internal::TlsFiles initTLS();

// Creates the node with `data` (persistent, the digest ACL of `credentials`) unless it
// exists.
base::Error initzNode(internal::Session& session, const std::string& path, const std::string& data,
                      const std::string& credentials);

}  // namespace qzk
