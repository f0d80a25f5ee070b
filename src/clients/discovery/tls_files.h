// discovery/tls_files.h: the machine's certificate files as the directory connection uses
// them (paths relocated under KIV_ROOT).
//   trusted roots  every certificate in the files of "/etc/opt/tolvar/certs/"
//   own name       the subject common name of "/etc/ssl/servercerts/servercert.pem"
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace discovery {

inline constexpr const char* kCaDir = "/etc/opt/tolvar/certs/";
inline constexpr const char* kServerCert = "/etc/ssl/servercerts/servercert.pem";

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// A store trusting every certificate found in the files of the CA folder (entries in name
// order; a file without certificates adds nothing). Fails when the folder cannot be listed or
// an entry (a sub-folder too) cannot be read.
base::Result<X509StorePtr> LoadTrustedRoots();

// The subject common name of the first PEM block of the server certificate. Fails when the
// file cannot be read, holds no PEM block or the block is not a certificate.
base::Result<std::string> ServerCertName();

// The subject common name of the server certificate, or an empty text on any error.
std::string GetServerName();

}  // namespace discovery
