#include "peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tierpeer {
namespace {

// The head's u32 can claim up to 4 GiB; a body is read only up to this many bytes.
constexpr std::size_t kMaxRequest = 1 << 20;

// A leading '@' makes an abstract name: sun_path[0] stays zero and the length ends at the last
// name byte, with no terminator. A plain path gets its terminating zero counted. "@/tmp/.kbpserv"
// (13 bytes after '@') gives offsetof(sun_path) + 14. Names longer than sun_path minus 2 are cut.
socklen_t Address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string bare = name.starts_with('@') ? name.substr(1) : name;
  const std::size_t n = std::min(bare.size(), sizeof addr.sun_path - 2);
  std::memcpy(addr.sun_path + (name.starts_with('@') ? 1 : 0), bare.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
}

// Returns false on end of stream or error; bytes already read stay in p.
bool ReadFull(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Three little-endian u32 words; for err 3 the last four bytes are 03 00 00 00.
std::string Reply(int err) {
  std::string out(12, '\0');
  const std::uint32_t words[3] = {0xFEDCBA98u, 12u, static_cast<std::uint32_t>(err)};
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(4 * w + i)] = static_cast<char>(words[w] >> (8 * i));
  return out;
}

}  // namespace

// Only a line's first word, and the number after err or short, is read; further words are ignored.
// Err takes any integer, negatives included. An empty result means every connection succeeds,
// because Current returns a default Step.
base::Result<std::vector<Step>> ParseScript(std::string_view text) {
  std::vector<Step> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb)) continue;
    Step s;
    if (verb == "ok") {
      s.kind = Step::kOk;
    } else if (verb == "close") {
      s.kind = Step::kClose;
    } else if (verb == "refuse") {
      s.kind = Step::kRefuse;
    } else if (verb == "silent") {
      s.kind = Step::kSilent;
    } else if ((verb == "err" || verb == "short") && (words >> s.n)) {
      s.kind = verb == "err" ? Step::kErr : Step::kShort;
      // Short 0 yields an empty reply, and nothing is sent, so it acts like close.
      if (s.kind == Step::kShort && (s.n < 0 || s.n > 12)) return base::Fail("short takes 0 to 12 bytes: " + line);
    } else {
      return base::Fail("bad script line: " + line);
    }
    out.push_back(s);
  }
  return out;
}

// The script is read before listening so that a first "refuse" step never opens the socket. The
// thread keeps a raw pointer, which the destructor's join keeps valid.
base::Result<std::unique_ptr<Peer>> Peer::Start(std::string name, std::string record_dir) {
  std::unique_ptr<Peer> p(new Peer(std::move(name), std::move(record_dir)));
  p->ReloadScriptFile();
  if (p->Current().kind != Step::kRefuse) {
    if (base::Error err = p->Listen()) return base::Fail(err);
  }
  p->thread_ = std::thread([raw = p.get()] { raw->Serve(); });
  return p;
}

// Serve and WaitForHangUp look at stop_ at least every 50 ms. The listener is closed only after
// the join because the serving thread owns it.
Peer::~Peer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

base::Error Peer::Listen() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  const socklen_t len = Address(name_, addr);
  // errno is taken before close can overwrite it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
    base::Error err = base::Error::FromErrno(errno, "listen unix", name_);
    if (fd >= 0) ::close(fd);
    return err;
  }
  listener_ = fd;
  listening_ = true;
  return {};
}

bool Peer::AwaitListening(bool listening, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (listening_ != listening) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Peer::SetScript(std::vector<Step> steps) {
  std::lock_guard lock(mu_);
  script_ = std::move(steps);
  next_ = 0;
}

// Returns the step the next connection would take. An empty script gives the default ok step.
Step Peer::Current() {
  std::lock_guard lock(mu_);
  if (script_.empty()) return {};
  return script_[std::min(next_, script_.size() - 1)];
}

std::vector<std::string> Peer::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

void Peer::ClearMessages() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

// Only changed text replaces the script, and so restarts it at its first step. A missing file
// reads as empty and so matches the initial empty text. Bad text is remembered too, so its error
// prints once per change.
void Peer::ReloadScriptFile() {
  if (record_dir_.empty()) return;
  std::ifstream in(record_dir_ + "/script");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  {
    std::lock_guard lock(mu_);
    if (text == script_file_text_) return;
    script_file_text_ = text;
  }
  auto steps = ParseScript(text);
  if (!steps) {
    std::fprintf(stderr, "tierpeer %s: %s\n", name_.c_str(), steps.error().Text().c_str());
    return;
  }
  SetScript(std::move(*steps));
}

void Peer::Serve() {
  while (!stop_) {
    ReloadScriptFile();
    const Step step = Current();
    // While a refuse step is current, no listener exists and connects fail. The loop looks again
    // every 20 ms.
    if (step.kind == Step::kRefuse) {
      if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        listening_ = false;
      }
      ::usleep(20000);
      continue;
    }
    // A non-empty Error means Listen failed; it is retried after 20 ms.
    if (listener_ < 0 && Listen()) {
      ::usleep(20000);
      continue;
    }
    pollfd pfd{listener_, POLLIN, 0};
    // The 50 ms timeout lets stop_ and script changes be seen while no one connects.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The step is taken when the connection is, so that a script set just before counts.
    Step taken;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) taken = script_[std::min(next_, script_.size() - 1)];
      // next_ stops at the last index, so the last step repeats. With {err 3, ok}, the first
      // connection gets err 3 and every later one gets ok.
      if (next_ + 1 < script_.size()) ++next_;
    }
    Handle(fd, taken);
    ::close(fd);
  }
}

// The body length is the little-endian u32 at bytes 8 to 11. A short head records an empty
// message, and a short body records the head alone. The step's reply is sent either way.
void Peer::Handle(int fd, const Step& step) {
  std::string msg(12, '\0');
  if (ReadFull(fd, msg.data(), 12)) {
    std::uint32_t rest = 0;
    for (int i = 0; i < 4; ++i) rest |= static_cast<std::uint32_t>(static_cast<unsigned char>(msg[8 + i])) << (8 * i);
    std::string body(std::min<std::size_t>(rest, kMaxRequest), '\0');
    if (!ReadFull(fd, body.data(), body.size())) body.clear();
    msg += body;
  } else {
    msg.clear();
  }
  std::size_t number;
  {
    std::lock_guard lock(mu_);
    messages_.push_back(msg);
    // recorded_ is never reset by ClearMessages, so file numbers keep rising.
    number = ++recorded_;
  }
  if (!record_dir_.empty()) {
    char file[32];
    // 7 becomes "/0007.bin"; numbers above 9999 simply widen.
    std::snprintf(file, sizeof file, "/%04zu.bin", number);
    std::ofstream(record_dir_ + file, std::ios::binary) << msg;
  }
  std::string reply;
  switch (step.kind) {
    case Step::kOk: reply = Reply(0); break;
    case Step::kErr: reply = Reply(step.n); break;
    case Step::kShort: reply = Reply(0).substr(0, static_cast<std::size_t>(step.n)); break;
    // Serve handles one connection at a time, so later clients wait in the listen backlog.
    case Step::kSilent: WaitForHangUp(fd); return;
    // Close, and a refuse step taken after a script change, send nothing.
    default: return;
  }
  // MSG_NOSIGNAL makes a client that already left give EPIPE instead of a SIGPIPE to the test
  // process.
  if (!reply.empty()) (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Drains client bytes one at a time and returns at end of stream or on a real error.
void Peer::WaitForHangUp(int fd) const {
  char byte;
  while (!stop_) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) == 0) continue;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

}  // namespace tierpeer
