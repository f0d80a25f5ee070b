// shared/httpclient/tls_objects.h: PEM texts turned into the OpenSSL objects of a client (internal).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace httpclient::internal {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Every certificate of the CERTIFICATE blocks of pem, in order; other blocks, text between
// blocks and blocks that do not parse are skipped.
std::vector<X509Ptr> CertificatesIn(std::string_view pem);

// A store that trusts exactly the certificates of pem.
StorePtr TrustStore(std::string_view pem);

// The client's certificate chain and key: the chain is every certificate block of chain_pem,
// the key the first private-key block of key_pem, and the key must match the first
// certificate. Errors read as the pairing failure they are.
struct KeyPair {
  std::vector<X509Ptr> chain;
  KeyPtr key;
};
base::Result<KeyPair> LoadKeyPair(std::string_view chain_pem, std::string_view key_pem);

// The first PEM block of pem parsed as a certificate (whatever its label says). Fails with
// kNoPemBlock (base::ErrorCode::kNoPemBlock) when pem holds no block, and with "x509: malformed certificate" otherwise.
inline constexpr std::string_view kNoPemBlock = "no PEM block found";
base::Result<X509Ptr> FirstCertificate(std::string_view pem);

// The common name of the certificate's subject; empty when it has none.
std::string SubjectCommonName(X509* cert);

}  // namespace httpclient::internal
