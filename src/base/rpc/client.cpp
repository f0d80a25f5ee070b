/*
 * Client dials, does an HTTP CONNECT handshake and then starts one reader thread that decodes
 * replies. Callers encode requests under send_mu_. Each call puts a Pending from its own stack
 * frame into pending_ under its Seq, then waits on cv_ until ReadLoop or FailAll marks it done.
 * ReadLoop stops at the first stream error, and FailAll fails every waiting call and sets
 * shutdown_ so that later calls fail at once.
 */
#include "base/rpc/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/rpc/conn.h"
#include "base/rpc/server.h"

namespace rpc {

namespace {
const char* const kShutdown = "connection is shut down";
}

base::Result<std::unique_ptr<Client>> Client::DialHTTP(std::string_view address, std::string_view path) {
  auto fd = DialTcp(address);
  if (!fd) return base::Fail(fd.error());
  const std::string prefix = "dial-http tcp " + std::string(address) + ": ";
  // The descriptor is owned here until a Client takes it, so each early failure closes it.
  auto fail = [&](std::string text) {
    ::close(*fd);
    return base::Fail(prefix + text);
  };
  if (base::Error err = WriteAll(*fd, "CONNECT " + std::string(path) + " HTTP/1.0\n\n"); err) {
    return fail(err.Text());
  }
  // The response head: a status line and headers up to an empty line.
  std::string head;
  // end is where the blank line starts and sep is its length (2 or 4), so head.substr(end + sep)
  // begins just after it.
  std::size_t end = std::string::npos, sep = 0;
  while (end == std::string::npos) {
    // Caps the head at a little over 8 KiB, so a peer that never sends the blank line cannot make
    // it grow without end.
    if (head.size() > 8192) return fail("malformed HTTP response");
    char buf[512];
    ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::Error::FromErrno(errno, "read").Text());
    if (n == 0) return fail("unexpected EOF");
    head.append(buf, static_cast<std::size_t>(n));
    if (auto a = head.find("\n\n"); a != std::string::npos) end = a, sep = 2;
    // The earlier terminator wins: for a head ending in "\r\n\r\n" only b is found, so end = b and
    // sep = 4.
    if (auto b = head.find("\r\n\r\n"); b != std::string::npos && b < end) end = b, sep = 4;
  }
  std::string line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const auto sp = line.find(' ');
  const std::string status = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (status != kConnected) return fail("unexpected HTTP response: " + status);
  // Bytes read past the head may already hold the start of the first reply, so they go to the
  // Client and are read before the socket.
  return std::unique_ptr<Client>(new Client(*fd, head.substr(end + sep)));
}

Client::Client(int fd, std::string buffered) : fd_(fd), buffered_(std::move(buffered)) {
  // reader_ is declared last, so every other member is built before the thread runs.
  reader_ = std::thread([this] { ReadLoop(); });
}

// Close shuts the socket down so the reader's blocked read returns and the join can finish. The
// descriptor is closed only after the join, so the reader never reads a reused descriptor.
Client::~Client() {
  Close();
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

void Client::Close() {
  std::lock_guard lock(mu_);
  if (closing_) return;
  closing_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

// p lives in this frame and pending_ holds its address, so the call may return early only after it
// has erased its own entry itself.
base::Error Client::CallErased(std::string_view method, const EncodeFn& encode, const DecodeFn& decode) {
  Pending p;
  p.decode = decode;
  std::uint64_t seq;
  {
    std::lock_guard lock(mu_);
    if (closing_ || shutdown_) return base::Error::New(kShutdown);
    seq = seq_++;
    pending_[seq] = &p;
  }
  base::Error err;
  {
    // send_mu_ guards the shared encoder and out_, so a request header and its arguments reach the
    // socket together; replies are matched by Seq, so send order does not matter.
    std::lock_guard lock(send_mu_);
    out_.clear();
    err = enc_.Encode(out_, Request{std::string(method), seq});
    if (!err) err = encode(enc_, out_);
    if (!err) err = WriteAll(fd_, out_);
  }
  std::unique_lock lock(mu_);
  if (err) {
    // A call that could not be sent is not waited for; a broken stream is ended.
    if (pending_.erase(seq)) {
      ::shutdown(fd_, SHUT_RDWR);
      return err;
    }
  }
  cv_.wait(lock, [&] { return p.done; });
  return p.err;
}

void Client::FailAll(const base::Error& err) {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  for (auto& [seq, p] : pending_) {
    p->err = err;
    p->done = true;
  }
  pending_.clear();
  cv_.notify_all();
}

void Client::ReadLoop() {
  FdSource src(fd_, std::move(buffered_));
  gob::Decoder dec(&src);
  base::Error err;
  for (;;) {
    Response resp;
    if (err = dec.Decode(resp); err) break;
    Pending* p = nullptr;
    {
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(resp.Seq); it != pending_.end()) {
        p = it->second;
        pending_.erase(it);
      }
    }
    base::Error call_err;
    if (!p) {
      // No call waits for this reply (its send failed); drop the body.
      if (err = dec.Skip(); err) break;
      continue;
    }
    if (!resp.Error.empty()) {
      call_err = base::Error::New(resp.Error);
      // The call gets the server's text, but a body that cannot be skipped also ends the stream.
      if (base::Error body = dec.Skip(); body) err = base::Error::New("reading error body: " + body.Text());
    } else if (base::Error body = p->decode(dec); body) {
      call_err = base::Error::New("reading body " + body.Text());
      err = call_err;
    }
    {
      std::lock_guard lock(mu_);
      p->err = call_err;
      p->done = true;
    }
    cv_.notify_all();
    if (err) break;
  }
  bool closing;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
  }
  // After Close, both EOF and any other error read as "connection is shut down"; an EOF without
  // Close becomes unexpected EOF.
  if (gob::IsEOF(err)) err = closing ? base::Error::New(kShutdown) : base::Error::UnexpectedEOF();
  else if (closing) err = base::Error::New(kShutdown);
  FailAll(err);
}

}  // namespace rpc
