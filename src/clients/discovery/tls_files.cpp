/*
 * Reads the machine's certificate files. Every certificate in every entry of the CA folder goes
 * into one X509 store, and the subject common name of the server certificate is extracted. All
 * paths go through base::SystemPath.
 */
#include "clients/discovery/tls_files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/system_path.h"
#include "shared/httpclient/tls_objects.h"

namespace discovery {
namespace {

// A folder is refused with EISDIR before opening; an error from the folder test itself counts as
// "not a folder".
base::Result<std::string> ReadFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return base::Fail(base::Error::FromErrno(EISDIR, "read", path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::ostringstream text;
  text << in.rdbuf();
  // The stream keeps no errno, so a read failure is reported as EIO.
  if (in.bad()) return base::Fail(base::Error::FromErrno(EIO, "read", path));
  return text.str();
}

}  // namespace

// Lists the folder without descending, sorts the names bytewise and loads them in that order; one
// unreadable entry fails the whole load, and the partly filled store is freed.
base::Result<X509StorePtr> LoadTrustedRoots() {
  const std::string dir = base::SystemPath(kCaDir);
  std::error_code ec;
  std::vector<std::string> names;
  // A listing error ends the loop and is checked just after it.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "open", dir));
  std::sort(names.begin(), names.end());

  X509StorePtr store(X509_STORE_new());
  for (const std::string& name : names) {
    // A "/" is added only when the relocated folder path lacks a trailing one.
    auto pem = ReadFile(dir + (dir.ends_with('/') ? "" : "/") + name);
    if (!pem) return base::Fail(pem.error());
    // Every CERTIFICATE block; other blocks and text are skipped.
    for (const auto& cert : httpclient::internal::CertificatesIn(*pem)) X509_STORE_add_cert(store.get(), cert.get());
  }
  return store;
}

base::Result<std::string> ServerCertName() {
  const std::string path = base::SystemPath(kServerCert);
  auto pem = ReadFile(path);
  if (!pem) return base::Fail(pem.error());
  auto cert = httpclient::internal::FirstCertificate(*pem);
  if (!cert) {
    // A missing PEM block and a block that does not parse as a certificate give different
    // messages.
    return base::Fail(cert.error().Is(base::ErrorCode::kNoPemBlock) ? "failed to decode PEM block of " + path
                                                                   : "x509: malformed certificate in " + path);
  }
  return httpclient::internal::SubjectCommonName(cert->get());
}

// Every error collapses to an empty name.
std::string GetServerName() {
  auto name = ServerCertName();
  return name ? *name : std::string();
}

}  // namespace discovery
