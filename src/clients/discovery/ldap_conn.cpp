/*
 * Opens the directory connection and runs the bind and base-object search over it. Each connect
 * path dials TCP, builds a verifying TLS context from the machine's trusted roots and certificate
 * name, and runs the TLS handshake itself. It then hands the socket to the LDAP library with
 * ldap_init_fd and pushes a socket-buffer layer whose callbacks carry reads and writes through the
 * SSL session. In the StartTLS path the extended operation runs in plain text before the
 * handshake. Impl owns the LDAP handle, the context and the socket.
 */
#include "clients/discovery/ldap_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include <lber.h>
#include <ldap.h>
#include <openldap.h>

#include "base/gofmt.h"
#include "clients/discovery/tls_files.h"

namespace discovery {

// Members start empty so the destructor can run at any failure point of the connect functions; it
// releases only what was set. The fd is closed directly only when no LDAP handle took it over.
struct LdapConn::Impl {
  LDAP* ld = nullptr;
  SSL_CTX* ctx = nullptr;
  int fd = -1;
  ~Impl() {
    if (ld != nullptr) {
      ldap_unbind_ext_s(ld, nullptr, nullptr);  // closes fd and frees the TLS layer
    } else if (fd >= 0) {
      ::close(fd);
    }
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

namespace {

// The TLS layer of the connection's socket buffer: reads and writes go through the SSL
// session, which works on the socket directly.
int TlsSetup(Sockbuf_IO_Desc* sbiod, void* arg) {
  // Keeps the SSL session given to ber_sockbuf_add_io, so the other callbacks can reach it through
  // sbiod_pvt.
  sbiod->sbiod_pvt = arg;
  return 0;
}

int TlsRemove(Sockbuf_IO_Desc* sbiod) {
  // From PushTls on, the layer owns the session, so removing the layer frees it.
  SSL_free(static_cast<SSL*>(sbiod->sbiod_pvt));
  sbiod->sbiod_pvt = nullptr;
  return 0;
}

int TlsCtrl(Sockbuf_IO_Desc* sbiod, int opt, void* arg) {
  auto* ssl = static_cast<SSL*>(sbiod->sbiod_pvt);
  // Bytes already decrypted inside the SSL session are invisible to a poll on the socket, so
  // readiness is reported here. Other questions pass to the layer below.
  if (opt == LBER_SB_OPT_DATA_READY && SSL_pending(ssl) > 0) return 1;
  return LBER_SBIOD_CTRL_NEXT(sbiod, opt, arg);
}

// Maps an SSL_read/SSL_write return to the socket-buffer convention. The result is a byte count, 0
// for a clean TLS close, or -1 with errno set. Want-read/want-write become EWOULDBLOCK; other
// failures keep errno, or EIO when errno is 0.
ber_slen_t TlsResult(SSL* ssl, int n) {
  if (n > 0) return n;
  const int err = SSL_get_error(ssl, n);
  // Empties the OpenSSL error queue so a later OpenSslText does not report this call's error.
  ERR_clear_error();
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  errno = (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) ? EWOULDBLOCK : (errno ? errno : EIO);
  return -1;
}

ber_slen_t TlsRead(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
  auto* ssl = static_cast<SSL*>(sbiod->sbiod_pvt);
  return TlsResult(ssl, SSL_read(ssl, buf, static_cast<int>(len)));
}

ber_slen_t TlsWrite(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
  auto* ssl = static_cast<SSL*>(sbiod->sbiod_pvt);
  return TlsResult(ssl, SSL_write(ssl, buf, static_cast<int>(len)));
}

int TlsClose(Sockbuf_IO_Desc* sbiod) {
  // Sends the close-notify once without checking the result, then clears the error queue as
  // TlsResult does.
  SSL_shutdown(static_cast<SSL*>(sbiod->sbiod_pvt));
  ERR_clear_error();
  return 0;
}

// Not const only because the LDAP library takes the table by a non-const pointer; never written.
Sockbuf_IO kTlsLayer = {TlsSetup, TlsRemove, TlsCtrl, TlsRead, TlsWrite, TlsClose};

// Takes the oldest queued OpenSSL error and empties the queue. With nothing queued, the generic
// handshake text is used.
std::string OpenSslText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls: handshake failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Gives e.g. LDAP Result Code 49 "Invalid credentials", with the library's text quoted by %q.
std::string LdapText(int rc) { return base::Sprintf("LDAP Result Code %d %q", rc, ldap_err2string(rc)); }

// A TCP connection to host:port, trying each address of the host in turn.
base::Result<int> DialTcp(const std::string& host, int port) {
  const std::string addr = base::Sprintf("%s:%d", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return base::Fail(base::Sprintf("dial tcp %s: lookup %s: %s", addr, host, gai_strerror(rc)));
  // Reported only if no address records its own errno.
  int last_errno = ECONNREFUSED;
  int fd = -1;
  // Stops at the first address that connects. A failed socket or connect records its errno and
  // moves on, so the error returned is the last address's.
  for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int r;
    while ((r = ::connect(fd, ai->ai_addr, ai->ai_addrlen)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      last_errno = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) return base::Fail(base::Error::FromErrno(last_errno, "dial tcp", addr));
  return fd;
}

// The TLS settings of the directory connection, from the machine's certificate files.
base::Result<SSL_CTX*> DirectoryTlsContext(std::string& peer_name) {
  auto roots = LoadTrustedRoots();
  if (!roots) return base::Fail(roots.error());
  auto name = ServerCertName();
  if (!name) return base::Fail(name.error());
  // Without a certificate name the peer cannot be checked by name, so the connection is refused
  // before dialing.
  if (name->empty()) {
    return base::Fail("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  peer_name = *name;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Fail(OpenSslText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // release() hands the store to the context, which frees it along with itself.
  SSL_CTX_set_cert_store(ctx, roots->release());
  // With no callback, any chain error aborts the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Runs the TLS handshake on fd and checks the peer. The session is returned on success.
base::Result<SSL*> Handshake(SSL_CTX* ctx, int fd, const std::string& peer_name) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return base::Fail(OpenSslText());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  unsigned char ip[16];
  // An IPv4 or IPv6 literal is matched against IP address entries. Any other name is matched as a
  // DNS name, never the subject common name, and is also sent as SNI. The 16-byte buffer fits an
  // IPv6 address.
  const bool is_ip = inet_pton(AF_INET, peer_name.c_str(), ip) == 1 || inet_pton(AF_INET6, peer_name.c_str(), ip) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, peer_name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    X509_VERIFY_PARAM_set1_host(param, peer_name.c_str(), peer_name.size());
    SSL_set_tlsext_host_name(ssl, peer_name.c_str());
  }
  SSL_set_fd(ssl, fd);
  int rc;
  while ((rc = SSL_connect(ssl)) != 1) {
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    const long verify = SSL_get_verify_result(ssl);
    // A failed chain or name check is reported as "x509: " plus the verify text. Other failures
    // take the OpenSSL queue text.
    std::string text = verify != X509_V_OK ? std::string("x509: ") + X509_verify_cert_error_string(verify) : OpenSslText();
    ERR_clear_error();
    SSL_free(ssl);
    return base::Fail(text);
  }
  return ssl;
}

// Puts the LDAP client on fd, with ssl (when given) as its transport layer.
base::Error AttachLdap(LdapConn::Impl& impl, const std::string& url) {
  // On failure ld is reset, so the destructor closes the fd itself.
  if (int rc = ldap_init_fd(impl.fd, LDAP_PROTO_TCP, url.c_str(), &impl.ld); rc != LDAP_SUCCESS) {
    impl.ld = nullptr;
    return base::Error::New(LdapText(rc));
  }
  int version = LDAP_VERSION3;
  ldap_set_option(impl.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Referrals are not chased, so the library opens no connection to another server.
  ldap_set_option(impl.ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  return {};
}

base::Error PushTls(LdapConn::Impl& impl, SSL* ssl) {
  Sockbuf* sb = nullptr;
  ldap_get_option(impl.ld, LDAP_OPT_SOCKBUF, &sb);
  // On failure the layer never took the session, so it is freed here.
  if (sb == nullptr || ber_sockbuf_add_io(sb, &kTlsLayer, LBER_SBIOD_LEVEL_TRANSPORT, ssl) != 0) {
    SSL_free(ssl);
    return base::Error::New("ldap: cannot install the TLS layer");
  }
  return {};
}

}  // namespace

LdapConn::LdapConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LdapConn::~LdapConn() = default;

base::Error LdapConn::Bind(const std::string& user, const std::string& password) {
  if (password.empty()) return base::Error::New("ldap: empty password not allowed by the client");
  berval cred;
  // The berval points at the password bytes without copying. It lives only for the synchronous
  // call.
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  const int rc = ldap_sasl_bind_s(impl_->ld, user.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return base::Error::New(LdapText(rc));
  return {};
}

base::Result<std::unique_ptr<LdapConn>> GetSecureLdapConnection(const std::string& host) {
  auto impl = std::make_unique<LdapConn::Impl>();
  std::string peer_name;
  auto ctx = DirectoryTlsContext(peer_name);
  if (!ctx) return base::Fail(ctx.error());
  // Stored at once, so every later failure frees the context through Impl.
  impl->ctx = *ctx;
  auto fd = DialTcp(host, kLdapsPort);
  if (!fd) return base::Fail(fd.error());
  impl->fd = *fd;
  auto ssl = Handshake(impl->ctx, impl->fd, peer_name);
  if (!ssl) return base::Fail(ssl.error());
  if (base::Error err = AttachLdap(*impl, base::Sprintf("ldaps://%s:%d", host, kLdapsPort))) {
    // The session is not yet owned by any layer, so it is freed here. PushTls frees it on its own
    // failure.
    SSL_free(*ssl);
    return base::Fail(err);
  }
  if (base::Error err = PushTls(*impl, *ssl)) return base::Fail(err);
  return std::make_unique<LdapConn>(std::move(impl));
}

base::Result<std::unique_ptr<LdapConn>> GetStartTlsLdapConnection(const std::string& host) {
  auto impl = std::make_unique<LdapConn::Impl>();
  auto fd = DialTcp(host, kLdapPort);
  if (!fd) return base::Fail(fd.error());
  impl->fd = *fd;
  if (base::Error err = AttachLdap(*impl, base::Sprintf("ldap://%s:%d", host, kLdapPort))) return base::Fail(err);

  char* oid = nullptr;
  berval* data = nullptr;
  // The response's OID and data are freed whatever rc is.
  const int rc = ldap_extended_operation_s(impl->ld, LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, &oid, &data);
  ldap_memfree(oid);
  ber_bvfree(data);
  if (rc != LDAP_SUCCESS) return base::Fail(LdapText(rc));

  // The certificate is checked exactly as on port 636 before any credential is sent.
  std::string peer_name;
  // The context is built only after the server accepts StartTLS.
  auto ctx = DirectoryTlsContext(peer_name);
  if (!ctx) return base::Fail(ctx.error());
  impl->ctx = *ctx;
  auto ssl = Handshake(impl->ctx, impl->fd, peer_name);
  if (!ssl) return base::Fail(ssl.error());
  if (base::Error err = PushTls(*impl, *ssl)) return base::Fail(err);
  return std::make_unique<LdapConn>(std::move(impl));
}

base::Result<std::string> Search(LdapConn& conn, const std::string& dn) {
  static constexpr const char* kFilter =
      "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=KBPServer))";
  char attr[] = "kivhost-info";
  char* attrs[] = {attr, nullptr};
  LDAPMessage* res = nullptr;
  // Base scope reads only the object `dn` itself. The filter accepts it only if it has one of the
  // three classes, and only "kivhost-info" is requested, with values.
  const int rc = ldap_search_ext_s(conn.impl().ld, dn.c_str(), LDAP_SCOPE_BASE, kFilter, attrs, 0, nullptr, nullptr,
                                   nullptr, 0, &res);
  // The guard frees res on every path, including a failed rc.
  std::unique_ptr<LDAPMessage, decltype(&ldap_msgfree)> guard(res, &ldap_msgfree);
  if (rc != LDAP_SUCCESS) return base::Fail(LdapText(rc));

  const std::string not_found = base::Sprintf("Updated entry %s not found\n", kKivInfoAttribute);
  LDAP* ld = conn.impl().ld;
  LDAPMessage* entry = ldap_first_entry(ld, res);
  if (entry == nullptr) return base::Fail(not_found);
  BerElement* ber = nullptr;
  // Only one attribute was requested, so the first returned is that one.
  char* name = ldap_first_attribute(ld, entry, &ber);
  if (ber != nullptr) ber_free(ber, 0);
  if (name == nullptr) return base::Fail(not_found);
  berval** values = ldap_get_values_len(ld, entry, name);
  ldap_memfree(name);
  // A missing attribute and an empty value list both count as not found.
  if (values == nullptr || values[0] == nullptr) {
    ldap_value_free_len(values);
    return base::Fail(not_found);
  }
  std::string value(values[0]->bv_val, values[0]->bv_len);
  ldap_value_free_len(values);
  return value;
}

}  // namespace discovery
