/*
 * Serves the process's diagnostics pages through a shared HTTP server: a lazily built,
 * process-wide router carries an index page and a command-line page, and DebugListener wraps one
 * HttpServer with limits set at construction. ListenAndServe creates that server under a mutex so
 * that Shutdown, called on another thread, can reach it, and it publishes the port only after
 * binding. The command-line page reads /proc/self/cmdline, splits it at NULs and passes the result
 * through ShownCommandLine, which hides secret-sounding flag values and everything after the
 * flags. StartDebugListener runs the listener on a detached thread.
 */
#include "base/rpc/debug_listener.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

namespace rpc {
namespace {

HttpResponse PprofIndex(const HttpRequest&) {
  HttpResponse r;
  r.content_type = "text/html; charset=utf-8";
  r.body =
      "<html><head><title>/debug/pprof/</title></head><body>/debug/pprof/<br><br>"
      "<a href=\"cmdline\">cmdline</a>: the running program's command line<br></body></html>\n";
  return r;
}

// The command line, arguments separated by NUL bytes; what may hold a secret is hidden.
HttpResponse PprofCmdline(const HttpRequest&) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  std::string raw = body.str();
  // Dropping the final NUL keeps the split below from yielding an empty last argument: "a\0b\0"
  // splits into "a" and "b".
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::vector<std::string> argv;
  for (std::size_t start = 0;;) {
    // With no NUL left, end is npos, substr takes the rest of the string, and the loop then stops.
    const auto end = raw.find('\0', start);
    argv.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  HttpResponse r;
  r.body = ShownCommandLine(argv);
  return r;
}

}  // namespace

Router& DebugRouter() {
  // A function-local static is initialized once even when first called from several threads, so
  // the routes are registered once.
  static Router* router = [] {
    auto* r = new Router;  // lives until exit: the listener may serve until then
    r->HandlePage("/debug/pprof/", PprofIndex);
    r->HandlePage("/debug/pprof/cmdline", PprofCmdline);
    return r;
  }();
  return *router;
}

DebugListener::DebugListener(std::string address, std::function<void(const std::string&)> log,
                             std::function<void(const std::string&)> refused)
    : address_(std::move(address)) {
  limits_.max_conns = 256;
  limits_.log = std::move(log);
  limits_.refused = std::move(refused);
  // Pages answer only peers on this machine; each path refused to a remote peer goes to `refused`.
  limits_.local_pages_only = true;
  limits_.wait_for_takeovers = false;  // the routes of the router live as long as the process
}

void DebugListener::SetLimits(std::chrono::milliseconds head, int max_conns) {
  limits_.head = head;
  limits_.max_conns = max_conns;
}

base::Error DebugListener::ListenAndServe(Router& router) {
  HttpServer* server;
  {
    std::lock_guard lock(mu_);
    // A listener serves at most once: after Shutdown, or while a server already exists, the call
    // ends at once with the text a normal end gives.
    if (closed_ || server_) return base::Error::New("http: Server closed");
    // Created under the lock, so a concurrent Shutdown either sets closed_ first or finds this
    // server and stops it.
    server_ = std::make_unique<HttpServer>(router);
    server = server_.get();
  }
  server->SetLimits(limits_);
  auto port = server->Listen(address_);
  if (!port) return port.error();
  // Set only after binding, so Port() stays 0 until the socket listens; callers poll it for that.
  port_ = *port;
  if (base::Error err = server->Serve()) return base::Error::New("accept tcp " + address_ + ": " + err.Text());
  return base::Error::New("http: Server closed");
}

void DebugListener::Shutdown() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (server_) server_->Shutdown();
}

std::string ShownCommandLine(const std::vector<std::string>& argv) {
  static constexpr std::string_view kSecretWords[] = {"pass", "secret", "token", "key", "cred", "auth"};
  static constexpr std::string_view kBoolFlags[] = {"two-pass-migration", "h", "help"};
  auto secret = [](std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view w : kSecretWords)
      if (name.find(w) != std::string::npos) return true;
    return false;
  };
  std::string out;
  bool in_flags = true, value_next = false, hide_value = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string a = argv[i];
    const bool looks_like_flag = a.size() >= 2 && a[0] == '-' && a != "--";
    if (i == 0) {
    } else if (value_next && (hide_value || !looks_like_flag)) {
      // A flag this list does not know may be a boolean one: what follows it and looks like
      // a flag is read as one, unless the flag's value is to be hidden anyway.
      if (hide_value) a = "<hidden>";
      value_next = false;
    } else if (!in_flags || !looks_like_flag) {
      // A bare "--" met while still in the flags is shown and ends them; every later argument, a
      // second "--" included, is hidden.
      if (a != "--" || !in_flags) a = "<hidden>";  // no arguments are taken after the flags
      in_flags = false;
    } else {
      value_next = false;
      // Leading dashes are stripped, so "--api-token" and "-api-token" match alike.
      const std::string name = a.substr(a.find_first_not_of('-'));
      const auto eq = name.find('=');
      if (eq != std::string::npos) {
        // Example: "-password=hunter2" gives the name part "password", which contains "pass", so a
        // becomes "-password=<hidden>".
        if (secret(name.substr(0, eq))) a = a.substr(0, a.find('=') + 1) + "<hidden>";
      } else if (std::find(std::begin(kBoolFlags), std::end(kBoolFlags), name) == std::end(kBoolFlags)) {
        // A flag missing from kBoolFlags is taken to own the next argument: "-nfile" then "60"
        // shows 60, while "--api-token" then "abc" shows <hidden>.
        value_next = true;
        hide_value = secret(name);
      }
    }
    // Arguments are joined by single NULs with none at the end.
    if (i > 0) out += '\0';
    out += a;
  }
  return out;
}

void StartDebugListener(DebugListener& listener, std::function<void(const base::Error&)> ended) {
  // The listener is captured by reference and the thread is detached, so the listener must outlive
  // serving, as a static one does.
  std::thread([&listener, ended = std::move(ended)] {
    const base::Error err = listener.ListenAndServe(DebugRouter());
    if (ended) ended(err);
  }).detach();
}

}  // namespace rpc
