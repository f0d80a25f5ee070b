#include "clients/jex/agents/tier/kbpIpcClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "base/system_path.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/tier/mounts.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

constexpr std::size_t kNameField = 64;
constexpr std::size_t kPathField = 4096;
constexpr std::size_t kReplyBuffer = 1024;
constexpr std::size_t kReplyHeader = 12;


// The CIFS client path is one fixed file: one exchange at a time in this process. A flag under
// a plain mutex, not a timed mutex: the thread checker cannot follow a timed mutex's waits.
// Process-wide: it guards one file of the system, whichever context's request binds it.
struct CifsPath {
  std::mutex mu;
  std::condition_variable freed;
  bool busy = false;
};
CifsPath g_cifs;

void Put32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

std::int32_t Get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return static_cast<std::int32_t>(v);
}

void PutText(std::string& out, std::size_t at, std::size_t width, std::string_view text) {
  std::memcpy(out.data() + at, text.data(), std::min(width, text.size()));
}

// "@name" is an abstract address, anything else a file-system path.
socklen_t Address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const bool abstract = name.starts_with('@');
  const std::string_view bare = abstract ? std::string_view(name).substr(1) : std::string_view(name);
  const std::size_t n = std::min(bare.size(), sizeof addr.sun_path - 2);
  std::memcpy(addr.sun_path + (abstract ? 1 : 0), bare.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
}

// One request and its reply on a connection of its own. The socket does not block: each wait
// is a poll that ends at the exchange's deadline or, checked every kStopCheck, once the
// agent's shutdown signal has closed.
class Exchange {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStopCheck{100};
  // While the server's queue of connections is full, connect is tried again this often.
  static constexpr std::chrono::milliseconds kBacklogRetry{10};

  explicit Exchange(std::chrono::milliseconds deadline) : deadline_(Clock::now() + deadline) {}
  ~Exchange() {
    if (fd_ >= 0) ::close(fd_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Why the exchange must end now ("" when it may go on): its deadline passed, or the agent
  // is stopping.
  std::string Over() const {
    if (ShutdownCh().IsClosed()) return "the agent is stopping";
    if (Clock::now() >= deadline_) return "i/o timeout";
    return {};
  }

  // A socket, bound to the file-system path `local` when it is not empty.
  base::Error Open(const std::string& local) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return base::Error::FromErrno(errno, "socket");
    if (local.empty()) return {};
    sockaddr_un addr;
    const socklen_t len = Address(local, addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return base::Error::FromErrno(errno, "bind unix", local);
    return {};
  }

  // Connects to the server at `name` and checks that the server runs as root.
  base::Error Connect(const std::string& name) {
    sockaddr_un addr;
    const socklen_t len = Address(name, addr);
    while (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Error::FromErrno(errno, "dial unix", name);
      if (base::Error err = Wait(0, kBacklogRetry, "dial unix", name)) return err;
    }
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return base::Error::FromErrno(errno, "peer credentials", name);
    if (cred.uid != 0) return base::Error::New("peer of " + name + " is not root (uid " + std::to_string(cred.uid) + ")");
    return {};
  }

  base::Error Send(std::string_view data, const std::string& name) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno == EAGAIN) {
        if (base::Error err = Wait(POLLOUT, kStopCheck, "write unix", name)) return err;
      } else if (errno != EINTR) {
        return base::Error::FromErrno(errno, "write unix", name);
      }
    }
    return {};
  }

  // One read of at most kReplyBuffer bytes (0 bytes when the server closed without a reply).
  base::Result<std::string> ReadOnce(const std::string& name) {
    std::string buf(kReplyBuffer, '\0');
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      if (errno == EAGAIN) {
        if (base::Error err = Wait(POLLIN, kStopCheck, "read unix", name)) return base::Fail(err);
      } else if (errno != EINTR) {
        return base::Fail(base::Error::FromErrno(errno, "read unix", name));
      }
    }
  }

 private:
  // Waits until the socket is ready for `events` (none: until `longest` has passed), at most
  // `longest`; an error once the exchange is over.
  base::Error Wait(short events, std::chrono::milliseconds longest, std::string_view op, const std::string& name) const {
    for (;;) {
      if (std::string why = Over(); !why.empty()) return base::Error::New(std::string(op) + " " + name + ": " + why);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      pollfd p{events ? fd_ : -1, events, 0};  // a negative descriptor is ignored: a plain pause
      const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, longest).count()));
      if (rc > 0 || events == 0) return {};
      if (rc < 0 && errno != EINTR) return base::Error::FromErrno(errno, "poll", name);
    }
  }

  Clock::time_point deadline_;
  int fd_ = -1;
};

}  // namespace

std::string EncodeKbpHeader(std::uint32_t verb, std::uint32_t version, std::size_t payload_len) {
  std::string out(kKbpHeaderSize, '\0');
  Put32(out, 0, kIpcSig);
  Put32(out, 4, kKbpReqid);
  Put32(out, 8, static_cast<std::uint32_t>(12 + payload_len));
  Put32(out, 12, verb);
  Put32(out, 16, version);
  Put32(out, 20, static_cast<std::uint32_t>(payload_len));
  return out;
}

std::string EncodeAddTierEvent(std::string_view primary, std::string_view secondary, std::string_view mount) {
  std::string out(kAddTierEventSize, '\0');
  PutText(out, 0, kNameField, primary);
  PutText(out, 64, kNameField, secondary);
  PutText(out, 128, kPathField, mount);
  PutText(out, 4224, kPathField, mount);
  return out;
}

std::string EncodeRemoveTierEvent(std::string_view primary, std::string_view secondary, std::string_view mount,
                                  bool force) {
  std::string out(kRemoveTierEventSize, '\0');
  out[0] = force ? 1 : 0;
  PutText(out, 4, kNameField, primary);
  PutText(out, 68, kNameField, secondary);
  Put32(out, 132, static_cast<std::uint32_t>(mount.size()));
  PutText(out, 136, kPathField, mount);
  return out;
}

std::string EncodeCifsMessage(std::uint32_t cmd, std::string_view primary, std::string_view secondary,
                              std::string_view mount) {
  std::string out(12 + kCifsMsgbufSize, '\0');
  Put32(out, 0, kIpcSig);
  Put32(out, 4, kCifsReqid);
  Put32(out, 8, static_cast<std::uint32_t>(kCifsMsgbufSize));
  constexpr std::size_t m = 12;  // msgbuf
  Put32(out, m + 0, 16);
  Put32(out, m + 4, 1);
  Put32(out, m + 8, static_cast<std::uint32_t>(kCifsMsgbufSize - 12));
  Put32(out, m + 12, cmd);
  PutText(out, m + 16, kNameField, primary);
  PutText(out, m + 80, kNameField, secondary);
  PutText(out, m + 144, kPathField, mount);
  PutText(out, m + 4240, kPathField, mount);
  return out;
}

base::Error SendEventToKBP(const TierSocketAddresses& where, std::uint32_t verb, std::uint32_t version,
                          std::string_view payload) {
  const std::string header = EncodeKbpHeader(verb, version, payload.size());
  const std::string& name = where.KbpServer;
  Exchange ex(where.Deadline);
  if (base::Error err = ex.Open(""); err || (err = ex.Connect(name))) {
    qlog::Errorf("Could not connect to KBP, err: %s", err);
    return err;
  }
  if (base::Error err = ex.Send(header, name)) {
    qlog::Errorf("Could not write header to KBP, err: %s", err);
    return err;
  }
  if (base::Error err = ex.Send(payload, name)) {
    qlog::Errorf("Could not write to KBP, err: %s", err);
    return err;
  }
  auto reply = ex.ReadOnce(name);
  if (!reply) {
    qlog::Errorf("Could not read from KBP, err: %s", reply.error());
    return reply.error();
  }
  if (reply->size() < kReplyHeader) {
    qlog::Errorf("Incorrect response from KBP, reply-size: %s", static_cast<std::int64_t>(reply->size()));
    return base::Error::New("Invalid reply length from KBP");
  }
  qlog::Infof("KBP response received : %s", *reply);
  const std::int32_t code = Get32(reply->data() + 8);
  if (code != 0) {
    qlog::Errorf("KBP request failed for msgVerb %d, err: %d", verb, code);
    return base::Error::New("KBP request failed for msg");
  }
  return {};
}

base::Error RemovePairFromKBP(const TierSocketAddresses& where, std::string_view primary, std::string_view secondary,
                             bool force) {
  auto mount = MountPathOf(secondary);
  if (!mount) {
    qlog::Errorf("%s", mount.error());
    return mount.error();
  }
  if (base::Error err = SendEventToKBP(where, 2, 1, EncodeRemoveTierEvent(primary, secondary, *mount, force))) {
    qlog::Errorf("Could not send remove tier event to KBP, err: %s", err);
    return err;
  }
  qlog::Debugf("Successfully sent remove tier event to KBP");
  return {};
}

base::Result<std::optional<std::int32_t>> ExchangeWithCIFS(const TierSocketAddresses& where, std::string_view request) {
  Exchange ex(where.Deadline);
  // The wait for the client path counts against the exchange's deadline.
  {
    std::unique_lock lock(g_cifs.mu);
    while (!g_cifs.freed.wait_for(lock, Exchange::kStopCheck, [] { return !g_cifs.busy; })) {
      if (std::string why = ex.Over(); !why.empty()) {
        base::Error err = base::Error::New("dial unix " + where.CifsEvent + ": " + why);
        qlog::Errorf("Could not connect to CIFS : %s\n", err);
        return base::Fail(err);
      }
    }
    g_cifs.busy = true;
  }
  struct Release {
    ~Release() {
      {
        std::lock_guard lock(g_cifs.mu);
        g_cifs.busy = false;
      }
      g_cifs.freed.notify_one();
    }
  } release;
  const std::string client = base::SystemPath(where.CifsClient);
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_on_return{client};

  if (base::Error err = ex.Open(client); err || (err = ex.Connect(where.CifsEvent))) {
    qlog::Errorf("Could not connect to CIFS : %s\n", err);
    return base::Fail(err);
  }
  const std::string_view header = request.substr(0, 12), msgbuf = request.substr(12);
  if (base::Error e = ex.Send(header, where.CifsEvent); e || (e = ex.Send(msgbuf, where.CifsEvent))) {
    qlog::Errorf("Could not write to CIFS : %s\n", e);
    return base::Fail(e);
  }
  auto reply = ex.ReadOnce(where.CifsEvent);
  if (!reply) {
    qlog::Errorf("Could not read from CIFS : %s\n", reply.error());
    return base::Fail(reply.error());
  }
  if (reply->size() < kReplyHeader) {
    qlog::Errorf("Incorrect response from CIFS, reply-size: %s", static_cast<std::int64_t>(reply->size()));
    return std::optional<std::int32_t>{};
  }
  const std::int32_t code = Get32(reply->data() + 8);
  if (code != 0) qlog::Errorf("CIFS request failed, err: %d", code);
  return std::optional<std::int32_t>{code};
}

}  // namespace agents
