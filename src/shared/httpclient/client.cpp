#include "shared/httpclient/client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "shared/httpclient/block_cache.h"
#include "shared/httpclient/tls_objects.h"

namespace httpclient {

// One request at a time runs on a slot: an easy handle and the multi handle whose cache
// keeps the slot's connection between requests. libcurl cannot share one connection cache
// among threads safely, so connections are pooled as whole slots instead: a request takes the
// slot used last (its connection is the one least likely to have been closed by the server)
// and gives it back when done.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool configured = false;  // the settings of every request are set
  long upload_piece = 64 * 1024;  // the handle's CURLOPT_UPLOAD_BUFFERSIZE
  // The request's header lines, each ended by a NUL, and the list handed to libcurl, whose
  // entries point into them: kept with the slot and refilled by each request, so that a
  // request allocates nothing for its headers once the slot has served one like it.
  std::string header_text;
  std::vector<curl_slist> header_list;
  // The URLs this slot's requests went to, parsed once each (CURLOPT_CURLU): a request to one
  // of them spares libcurl parsing its text again.
  std::vector<std::pair<std::string, CURLU*>> urls;
  ~Slot() {
    for (auto& [text, url] : urls) curl_url_cleanup(url);
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

struct Client::Impl {
  Settings settings;
  internal::StorePtr store;
  internal::KeyPair pair;  // empty chain: no client certificate
  CURLSH* share = nullptr;  // TLS sessions and resolved names, which libcurl can share safely
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mu;
  std::vector<std::unique_ptr<Slot>> idle;  // most recently used last

  ~Impl() {
    idle.clear();  // closes the pooled connections before the share goes
    if (share) curl_share_cleanup(share);
  }

  std::unique_ptr<Slot> TakeSlot() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        std::unique_ptr<Slot> slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = curl_multi_init();
    slot->easy = curl_easy_init();
    if (!slot->multi || !slot->easy) return nullptr;
    curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);  // the slot's one connection
    return slot;
  }

  // A slot beyond the idle limit is closed together with its connection.
  void GiveBack(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(idle_mu);
    if (static_cast<long>(idle.size()) < settings.max_idle_connections) idle.push_back(std::move(slot));
  }
};

namespace {

// libcurl's global set-up, which its rules allow once per process.
std::once_flag curl_once;

// ---- Sending a connection's TLS records together ----
//
// OpenSSL hands its output one record (at most 16 KiB of data) at a time, and libcurl's own
// output passes each record to the socket in a send of its own: 64 sends for a 1 MiB body.
// Once a connection's handshake is done, its output goes through a BatchWriter instead, which
// gathers the records and sends up to kBatchBytes at once; what is left when libcurl returns
// is sent by Perform before it waits (waiting for the socket to take more when it is full).

constexpr std::size_t kBatchBytes = 256 * 1024;    // sent as soon as this much is gathered
constexpr std::size_t kBatchLimit = 1024 * 1024;   // more is refused (retry) until sent

struct BatchWriter {
  int fd = -1;
  std::vector<char> pending;  // records not yet sent, from `sent` on
  std::size_t sent = 0;
  bool failed = false;  // a send failed: the connection is broken
  bool closed = false;  // the connection let go of its writer (its socket may be closed)

  std::size_t Left() const { return pending.size() - sent; }

  // What sending the pending records came to.
  enum class Drained {
    kAll,     // all of it went out
    kFull,    // the socket takes no more now; the rest waits
    kBroken,  // the connection is broken or gone
  };

  // Sends what is pending.
  Drained Drain() {
    if (failed || closed) return Drained::kBroken;
    while (sent < pending.size()) {
      const ssize_t n = ::send(fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Drained::kFull;
      failed = true;
      return Drained::kBroken;
    }
    pending.clear();
    sent = 0;
    return Drained::kAll;
  }
};

// The BIO's data: the writer, shared with the transfers that flush it (the connection may
// free its BIO inside libcurl while a transfer still holds the writer).
using WriterRef = std::shared_ptr<BatchWriter>;

int BatchWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  auto& w = **static_cast<WriterRef*>(BIO_get_data(b));
  if (len <= 0) return 0;
  if (w.Left() >= kBatchLimit) {
    if (w.Drain() == BatchWriter::Drained::kBroken) return -1;  // the BIO's "failed"
    if (w.Left() >= kBatchLimit) {
      BIO_set_retry_write(b);
      return -1;
    }
  }
  if (w.sent > 0) {
    w.pending.erase(w.pending.begin(), w.pending.begin() + static_cast<std::ptrdiff_t>(w.sent));
    w.sent = 0;
  }
  w.pending.insert(w.pending.end(), data, data + len);
  // The record is taken; a failed send shows at the next write or flush.
  if (w.Left() >= kBatchBytes) (void)w.Drain();
  return len;
}

long BatchCtrl(BIO* b, int cmd, long, void*) {
  auto& w = **static_cast<WriterRef*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: {
      // The BIO's answers: 1 flushed, 0 with the retry flag set, -1 failed.
      BIO_clear_retry_flags(b);
      switch (w.Drain()) {
        case BatchWriter::Drained::kAll: return 1;
        case BatchWriter::Drained::kFull: BIO_set_retry_write(b); return 0;
        case BatchWriter::Drained::kBroken: break;
      }
      return -1;
    }
    case BIO_CTRL_WPENDING:
      return static_cast<long>(w.Left());
    default:
      return 0;
  }
}

int BatchCreate(BIO* b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 1);
  return 1;
}

int BatchDestroy(BIO* b) {
  if (auto* ref = static_cast<WriterRef*>(BIO_get_data(b))) {
    (*ref)->closed = true;
    delete ref;
  }
  BIO_set_data(b, nullptr);
  return 1;
}

struct BatchKind {
  int type = 0;
  BIO_METHOD* method = nullptr;
};

const BatchKind& Batch() {
  static const BatchKind kind = [] {
    BatchKind k;
    k.type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
    BIO_METHOD* m = BIO_meth_new(k.type, "batched record writer");
    if (m) {
      BIO_meth_set_write(m, BatchWrite);
      BIO_meth_set_ctrl(m, BatchCtrl);
      BIO_meth_set_create(m, BatchCreate);
      BIO_meth_set_destroy(m, BatchDestroy);
    }
    k.method = m;
    return k;
  }();
  return kind;
}

// The socket of the transfer's connection among the sockets libcurl made during the transfer:
// the one whose local and remote ports are the connection's; nothing when none is.
std::optional<int> ConnectionSocket(CURL* handle, const std::vector<int>& sockets) {
  long local = 0, remote = 0;
  if (curl_easy_getinfo(handle, CURLINFO_LOCAL_PORT, &local) != CURLE_OK ||
      curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &remote) != CURLE_OK || local <= 0 || remote <= 0)
    return std::nullopt;
  auto port = [](const sockaddr_storage& a) -> long {  // 0, no port, for other families
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
  };
  for (int fd : sockets) {
    sockaddr_storage mine{}, peer{};
    socklen_t mine_len = sizeof mine, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 && port(mine) == local &&
        port(peer) == remote)
      return fd;
  }
  return std::nullopt;
}

// The writer of the transfer's TLS connection, put in place when the connection has none yet
// (`sockets`: those libcurl made for this transfer; a new connection's is among them). Null
// when the connection is not TLS or its socket is not known (its records then go out one by
// one, as libcurl sends them).
WriterRef BatchWriterOf(CURL* handle, const std::vector<int>& sockets) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr)
    return nullptr;
  SSL* ssl = static_cast<SSL*>(info->internals);
  const BatchKind& kind = Batch();
  if (kind.method == nullptr) return nullptr;
  BIO* current = SSL_get_wbio(ssl);
  if (current != nullptr && BIO_method_type(current) == kind.type) return *static_cast<WriterRef*>(BIO_get_data(current));
  const std::optional<int> fd = ConnectionSocket(handle, sockets);
  if (!fd) return nullptr;
  BIO* b = BIO_new(kind.method);
  if (b == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  auto writer = std::make_shared<BatchWriter>();
  writer->fd = *fd;
  BIO_set_data(b, new WriterRef(writer));
  SSL_set0_wbio(ssl, b);  // releases the connection's own output BIO (still its input)
  return writer;
}

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* impl) {
  static_cast<Client::Impl*>(impl)->locks[data].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void* impl) {
  static_cast<Client::Impl*>(impl)->locks[data].unlock();
}

struct Transfer {
  CURLM* multi;
  CURL* handle;
  const Client::Impl* impl;
  const Request* request;
  Response* response;
  int sends = 0;
  bool died = false;
  // When the TLS handshake of a new connection began (its TCP connect is done by then).
  std::optional<std::chrono::steady_clock::time_point> tls_started{};
  WriterRef batch{};  // the output of the connection the request goes out on
  std::vector<int> sockets{};  // the sockets libcurl made during this transfer
};

int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// Every new TLS connection gets exactly our trust store and client certificate, whatever
// libcurl or OpenSSL would have loaded by default. Called as the handshake begins.
CURLcode SetUpTls(CURL*, void* ssl_ctx, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->tls_started = std::chrono::steady_clock::now();
  const Client::Impl* impl = transfer->impl;
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // A connection keeps its record buffers between requests (libcurl has it give them back
  // whenever it is idle, and take them again, some 17 KiB each, for the next request's records).
  SSL_CTX_clear_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set1_cert_store(ctx, impl->store.get());
  if (!impl->pair.chain.empty()) {
    if (SSL_CTX_use_certificate(ctx, impl->pair.chain.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, impl->pair.key.get()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CERTPROBLEM;
    }
    for (std::size_t i = 1; i < impl->pair.chain.size(); ++i) {
      SSL_CTX_add1_chain_cert(ctx, impl->pair.chain[i].get());
    }
  }
  return CURLE_OK;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new status line: an interim reply's headers are dropped
    t->response->headers.clear();
    const auto sp = line.find(' ');
    t->response->status_text = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  Response& r = *t->response;
  if (t->request->body_into.data() != nullptr) {
    const std::size_t room = r.body_size < t->request->body_into.size() ? t->request->body_into.size() - r.body_size : 0;
    std::memcpy(t->request->body_into.data() + r.body_size, data, std::min(room, len));
  } else {
    r.body.append(data, len);
  }
  r.body_size += len;
  return len;
}

// libcurl silently sends a request again when a reused connection closes before any reply.
// The server may have acted on the first send, and every caller counts its own sends, so a
// second send within one call is refused: the call fails as a transport failure instead.
int OnPrerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->sends > 1) {
    t->died = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->batch = BatchWriterOf(t->handle, t->sockets);
  return CURL_PREREQFUNC_OK;
}

// Runs the transfer to its end, as curl_easy_perform would, and also ends it when the TLS
// handshake of a new connection outlasts its limit (libcurl's own connect limit covers the
// TCP connect and the handshake together).
CURLcode Perform(Transfer& t, std::chrono::milliseconds handshake_limit, bool& handshake_timed_out) {
  CURLM* m = t.multi;
  if (curl_multi_add_handle(m, t.handle) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (int running = 1; running;) {
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (!running) break;
    // The records libcurl wrote go out now; when the socket is full, the wait below also
    // ends once it takes more.
    const BatchWriter::Drained drained = t.batch ? t.batch->Drain() : BatchWriter::Drained::kAll;
    if (drained == BatchWriter::Drained::kBroken) {
      result = CURLE_SEND_ERROR;
      break;
    }
    long wait_ms = 1000;
    curl_multi_timeout(m, &wait_ms);
    if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;
    if (t.tls_started) {
      curl_off_t secured = 0;
      curl_easy_getinfo(t.handle, CURLINFO_APPCONNECT_TIME_T, &secured);
      if (secured == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *t.tls_started + handshake_limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          handshake_timed_out = true;
          result = CURLE_OPERATION_TIMEDOUT;
          break;
        }
        wait_ms = std::min<long>(wait_ms, static_cast<long>(left.count()) + 1);
      }
    }
    const bool full = drained == BatchWriter::Drained::kFull;
    curl_waitfd writable{.fd = full ? t.batch->fd : CURL_SOCKET_BAD, .events = CURL_WAIT_POLLOUT, .revents = 0};
    curl_multi_poll(m, full ? &writable : nullptr, full ? 1u : 0u, static_cast<int>(wait_ms), nullptr);
  }
  if (!handshake_timed_out && result == CURLE_OK) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.handle) result = msg->data.result;
    }
  }
  // An unfinished transfer's connection is closed here; a finished one's stays in the cache.
  curl_multi_remove_handle(m, t.handle);
  return result;
}

// libcurl's own piece size for a body handed to TLS.
constexpr std::size_t kUploadPiece = 64 * 1024;

// The settings of every request, set once on a slot's handle: they do not change from one
// request to the next, and setting them again is a good part of a small request's cost.
void ConfigureSlot(CURL* h, const Settings& s, CURLSH* share) {
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.request_timeout.count()));
  // libcurl's connect limit runs until the handshake is done; the handshake has its own
  // limit besides (see Perform).
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((s.connect_timeout + s.tls_handshake_timeout).count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepalive_interval.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepalive_interval.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_timeout.count()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(s.expect_continue_timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, SetUpTls);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrerequest);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocket);
}

// Points the handle's callbacks at one request's transfer (null: at nothing).
void SetTransfer(CURL* h, Transfer* t) {
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, t);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, t);
}

// The header lines of a request as libcurl takes them (CURLOPT_HTTPHEADER, which libcurl only
// reads), built in the slot's own memory: the caller's headers as given, then nothing but what
// the caller asked for: no form content type, no Accept, no Expect.
curl_slist* HeaderList(Slot& slot, const std::vector<Header>& given) {
  std::string& text = slot.header_text;
  text.clear();
  bool has_type = false;
  for (const auto& [k, v] : given) {
    text.append(k).append(": ").append(v).push_back('\0');
    if (k.size() == 12 && strncasecmp(k.c_str(), "Content-Type", 12) == 0) has_type = true;
  }
  if (!has_type) text.append("Content-Type:").push_back('\0');
  text.append("Accept:").push_back('\0');
  text.append("Expect:").push_back('\0');
  // The text is complete: the entries may point into it now.
  std::vector<curl_slist>& list = slot.header_list;
  list.clear();
  for (std::size_t at = 0; at < text.size(); at = text.find('\0', at) + 1) list.push_back({text.data() + at, nullptr});
  for (std::size_t i = 0; i + 1 < list.size(); ++i) list[i].next = &list[i + 1];
  return list.data();
}

// The slot's parsed form of `text`, parsed now when the slot has not seen it; null when it
// does not parse (libcurl then reports the URL's fault as it would for the text).
constexpr std::size_t kParsedUrls = 8;
CURLU* ParsedUrl(Slot& slot, const std::string& text) {
  for (auto& [seen, url] : slot.urls)
    if (seen == text) return url;
  CURLU* url = curl_url();
  if (url == nullptr) return nullptr;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(url);
    return nullptr;
  }
  if (slot.urls.size() >= kParsedUrls) {
    curl_url_cleanup(slot.urls.front().second);
    slot.urls.erase(slot.urls.begin());
  }
  slot.urls.emplace_back(text, url);
  return url;
}

}  // namespace

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

void InitCurl() {
  std::call_once(curl_once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, internal::CachedMalloc, internal::CachedFree, internal::CachedRealloc,
                         internal::CachedStrdup, internal::CachedCalloc);
  });
}

base::Result<std::shared_ptr<Client>> Client::Create(const Settings& settings, const TlsMaterial& tls) {
  InitCurl();
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->store = internal::TrustStore(tls.trusted_roots_pem);
  if (!tls.cert_chain_pem.empty() || !tls.key_pem.empty()) {
    auto pair = internal::LoadKeyPair(tls.cert_chain_pem, tls.key_pem);
    if (!pair) return base::Fail(pair.error());
    impl->pair = std::move(*pair);
  }
  impl->share = curl_share_init();
  if (!impl->share) return base::Fail("cannot create the connection pool");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, ShareLock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

base::Result<Response> Client::Post(const Request& request) const {
  const Settings& s = impl_->settings;
  std::unique_ptr<Slot> slot = impl_->TakeSlot();
  if (!slot) return base::Fail("Post " + base::Quote(request.url) + ": cannot create a request");
  CURL* h = slot->easy;
  Response response;
  Transfer transfer{slot->multi, h, impl_.get(), &request, &response};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = HeaderList(*slot, request.headers);
  // The reply's headers are few; room for them up front spares the list its growth.
  response.headers.reserve(8);

  if (!slot->configured) {
    ConfigureSlot(h, s, impl_->share);
    slot->configured = true;
  }
  CURLU* url = ParsedUrl(*slot, request.url);
  if (url) curl_easy_setopt(h, CURLOPT_CURLU, url);
  else curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data() ? request.body.data() : "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  // A large body is handed to TLS in pieces of up to 1 MiB instead of libcurl's 64 KiB (a
  // new size drops the handle's buffer: it is set only when it changes).
  const long piece = static_cast<long>(std::clamp<std::size_t>(request.body.size(), kUploadPiece, 1024 * 1024));
  if (piece != slot->upload_piece) {
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, piece);
    slot->upload_piece = piece;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  SetTransfer(h, &transfer);

  bool handshake_timed_out = false;
  const CURLcode rc = Perform(transfer, s.tls_handshake_timeout, handshake_timed_out);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle must not point at this call's memory once it is back in the pool; the rest of
  // its settings are the same for every request and stay.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  if (url) curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  SetTransfer(h, nullptr);
  impl_->GiveBack(std::move(slot));
  if (handshake_timed_out) return base::Fail("Post " + base::Quote(request.url) + ": net/http: TLS handshake timeout");
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (transfer.died) why = "the server closed the connection without a reply";
    return base::Fail("Post " + base::Quote(request.url) + ": " + why);
  }
  return response;
}

}  // namespace httpclient
