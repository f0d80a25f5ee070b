/*
 * Serves Go net/rpc calls over gob streams. Register stores each method through Add in a map keyed
 * by service, then by method. ServeConn decodes each Request, finds its entry with Lookup, checks
 * allow, decodes the argument and runs the call on a detached thread; the reply goes out through
 * the connection's Sender. mu_, conns_ and serving_ link ServeConn to Shutdown, which marks
 * stopping, breaks the open sockets and waits until each ServeConn has drained its calls and
 * closed its descriptor.
 */
#include "base/rpc/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "base/rpc/conn.h"
#include "base/wait_group.h"

namespace rpc {

// Destruction waits for every connection, so no ServeConn still reads the method table.
Server::~Server() { Shutdown(); }

base::Error Server::Add(const std::string& service_method, std::unique_ptr<MethodEntry> m) {
  // The last dot splits the name: "Handler.StopRunHandler" gives service "Handler" and method
  // "StopRunHandler". A missing, leading or trailing dot is refused.
  const auto dot = service_method.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == service_method.size()) {
    return base::Error::New("rpc: method name must be Service.Method: " + service_method);
  }
  std::lock_guard lock(mu_);
  auto& methods = services_[service_method.substr(0, dot)];
  auto [it, inserted] = methods.emplace(service_method.substr(dot + 1), std::move(m));
  // emplace keeps an existing entry, so a duplicate registration fails and the new entry is
  // dropped.
  if (!inserted) return base::Error::New("rpc: method already defined: " + service_method);
  return {};
}

void Server::SetLimits(const ServerLimits& limits) {
  limits_ = limits;
  // ServeConn hands each decoder this same budget, so the byte limit is shared by all connections.
  budget_ = std::make_unique<gob::ByteBudget>(limits.max_partial_bytes);
}

void Server::RestrictMethod(const std::string& service_method, std::function<bool(int fd)> allow) {
  std::string err;
  // An unknown name is ignored, and the lookup error text is discarded.
  if (MethodEntry* m = Lookup(service_method, err)) m->allow = std::move(allow);
}

// Reads services_ without mu_, so registration must be complete before serving starts.
Server::MethodEntry* Server::Lookup(const std::string& service_method, std::string& err) const {
  const auto dot = service_method.rfind('.');
  // Only a missing dot counts as ill-formed here. "Handler." finds the service and then fails as
  // "can't find method Handler.".
  if (dot == std::string::npos) {
    err = "rpc: service/method request ill-formed: " + service_method;
    return nullptr;
  }
  auto svc = services_.find(service_method.substr(0, dot));
  if (svc == services_.end()) {
    err = "rpc: can't find service " + service_method;
    return nullptr;
  }
  auto m = svc->second.find(service_method.substr(dot + 1));
  if (m == svc->second.end()) {
    err = "rpc: can't find method " + service_method;
    return nullptr;
  }
  return m->second.get();
}

namespace {

// The sending half of one connection: replies go out whole, one at a time.
class Sender {
 public:
  explicit Sender(int fd) : fd_(fd) {}

  void SendError(const Response& resp) {
    Send(resp, [](gob::Encoder& enc, std::string& out) { return enc.Encode(out, InvalidRequest{}); });
  }

  template <class F>
  void Send(const Response& resp, F&& encode_body) {
    // Calls finish on many threads, so the mutex keeps each reply's header and body together in
    // one write.
    std::lock_guard lock(mu_);
    if (broken_) return;
    out_.clear();
    // One encoder serves the whole connection, so gob's per-stream state carries across replies.
    base::Error err = enc_.Encode(out_, resp);
    if (!err) err = encode_body(enc_, out_);
    if (!err) err = WriteAll(fd_, out_);
    // A failed encode or write makes the Sender drop later replies. It also shuts the socket, so
    // the read loop's next Decode fails and ServeConn ends.
    if (err) {
      // The stream is out of step or the peer is gone: end the connection, as Go does.
      broken_ = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  gob::Encoder enc_;
  std::string out_;
  bool broken_ = false;
};

}  // namespace

void Server::ServeConn(int fd, std::string buffered) {
  {
    std::lock_guard lock(mu_);
    // A connection arriving after Shutdown started is closed at once. Otherwise it is recorded so
    // that Shutdown can reach it.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.insert(fd);
    ++serving_;
  }
  base::WaitGroup calls;
  std::atomic<int> running{0};  // calls in flight keep an idle connection open
  FdSource src(fd, std::move(buffered), limits_.idle, [&running] { return running.load() > 0; });
  gob::Decoder dec(&src);
  dec.SetBudget(budget_.get());
  Sender sender(fd);
  for (;;) {
    Request req;
    if (base::Error err = dec.Decode(req); err) break;  // end of stream or a broken one
    Response resp{req.ServiceMethod, req.Seq, ""};
    std::string lookup_err;
    MethodEntry* m = Lookup(req.ServiceMethod, lookup_err);
    if (!m) {
      // Skip consumes the unused argument so the next header is read in step. If that fails, the
      // connection ends.
      if (base::Error err = dec.Skip(); err) break;
      resp.Error = lookup_err;
      sender.SendError(resp);
      continue;
    }
    if (m->allow && !m->allow(fd)) {
      if (base::Error err = dec.Skip(); err) break;
      resp.Error = "rpc: " + req.ServiceMethod + " is not allowed for this caller";
      sender.SendError(resp);
      continue;
    }
    // A failed argument decode is answered with an error, and the loop still reads on.
    auto call = m->read(dec);
    if (!call) {
      resp.Error = call.error().Text();
      sender.SendError(resp);
      continue;  // the next read fails if the stream is out of step
    }
    m->calls.fetch_add(1, std::memory_order_relaxed);
    calls.Add(1);
    running.fetch_add(1);
    // sender, calls and running live on this frame. calls.Wait() below keeps the frame alive until
    // each call thread has called Done.
    auto run = [&sender, &calls, &running, resp, c = std::move(*call)]() mutable {
      if (base::Error err = c->Run(); err) {
        resp.Error = err.Text();
        // An empty Error field means success to Go's client, so an error with empty text is sent
        // as "<nil>".
        if (resp.Error.empty()) resp.Error = "<nil>";
        sender.SendError(resp);
      } else {
        sender.Send(resp, [&](gob::Encoder& enc, std::string& out) { return c->EncodeReply(enc, out); });
      }
      running.fetch_sub(1);
      calls.Done();
    };
    try {
      // Each call runs on its own thread, so replies leave in the order the calls finish.
      std::thread(std::move(run)).detach();
    } catch (const std::system_error& e) {
      // No thread for the call (a task limit): this call is refused, the service goes on.
      resp.Error = std::string("rpc: cannot start the call: ") + e.what();
      sender.SendError(resp);
      running.fetch_sub(1);
      calls.Done();
    }
  }
  // Replies of in-flight calls still write to fd, so fd is closed only after they all finish.
  calls.Wait();
  {
    std::lock_guard lock(mu_);
    // The erase and close happen under mu_, so Shutdown never calls shutdown on a descriptor
    // number that was already closed and reused.
    conns_.erase(fd);
    ::close(fd);
    --serving_;
  }
  // Wakes Shutdown, which waits for serving_ to reach zero.
  cv_.notify_all();
}

void Server::ServeHTTPConn(int fd, const HttpRequest& req, std::string buffered) {
  if (req.method != "CONNECT") {
    (void)WriteAll(fd, RenderResponse({405, "text/plain; charset=utf-8", "405 must CONNECT\n"}));
    ::close(fd);
    return;
  }
  // The connected line plus a blank line form the response Go's client expects to its CONNECT. If
  // the write fails, the socket is closed unserved.
  if (WriteAll(fd, std::string("HTTP/1.0 ") + kConnected + "\n\n")) {
    ::close(fd);
    return;
  }
  ServeConn(fd, std::move(buffered));
}

void Server::HandleHTTP(Router& router, const std::string& rpc_path, const std::string& debug_path) {
  router.HandleTakeover(rpc_path, [this](int fd, const HttpRequest& req, std::string buffered) {
    ServeHTTPConn(fd, req, std::move(buffered));
  });
  router.HandlePage(debug_path, [this](const HttpRequest&) {
    return HttpResponse{200, "text/html; charset=utf-8", DebugPage()};
  });
}

namespace {
// Escapes the five HTML-special characters; for example "<x>" becomes "&lt;x&gt;".
std::string Html(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

// Services and methods appear in std::map order, that is, sorted by name.
std::string Server::DebugPage() const {
  std::string out = "<html>\n\t<body>\n\t<title>Services</title>\n\t";
  for (const auto& [service, methods] : services_) {
    out += "\n\t<hr>\n\tService " + Html(service) + "\n\t<hr>\n\t\t<table>\n\t\t";
    out += "<th align=center>Method</th><th align=center>Calls</th>\n\t\t";
    for (const auto& [name, m] : methods) {
      out += "\n\t\t\t<tr>\n\t\t\t<td align=left font=fixed>" + Html(name) + "(" + Html(m->arg_type) + ", " +
             Html(m->reply_type) + ") error</td>\n\t\t\t<td align=center>" +
             std::to_string(m->calls.load(std::memory_order_relaxed)) + "</td>\n\t\t\t</tr>\n\t\t";
    }
    out += "\n\t\t</table>\n\t";
  }
  out += "\n\t</body>\n\t</html>";
  return out;
}

void Server::Shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  // shutdown makes each connection's pending read fail, so its ServeConn leaves the loop and
  // drains its calls. cv_.wait releases mu_ so that each ServeConn can take the lock and decrement
  // serving_.
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  cv_.wait(lock, [&] { return serving_ == 0; });
}

}  // namespace rpc
