#include "clients/discovery/tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/system_path.h"

namespace discovery {
namespace {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

base::Result<std::string> ReadFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return base::Fail(base::Error::FromErrno(EISDIR, "read", path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail(base::Error::FromErrno(EIO, "read", path));
  return text.str();
}

// Adds every CERTIFICATE block of pem to the store; other blocks and text are skipped.
void AddCertificates(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert) X509_STORE_add_cert(store, cert.get());
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
}

std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return "";
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

}  // namespace

base::Result<X509StorePtr> LoadTrustedRoots() {
  const std::string dir = base::SystemPath(kCaDir);
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "open", dir));
  std::sort(names.begin(), names.end());

  X509StorePtr store(X509_STORE_new());
  for (const std::string& name : names) {
    auto pem = ReadFile(dir + (dir.ends_with('/') ? "" : "/") + name);
    if (!pem) return base::Fail(pem.error());
    AddCertificates(store.get(), *pem);
  }
  return store;
}

base::Result<std::string> ServerCertName() {
  const std::string path = base::SystemPath(kServerCert);
  auto pem = ReadFile(path);
  if (!pem) return base::Fail(pem.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return base::Fail("failed to decode PEM block of " + path);
  }
  const unsigned char* p = data;
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!cert) {
    ERR_clear_error();
    return base::Fail("x509: malformed certificate in " + path);
  }
  return CommonName(cert.get());
}

std::string GetServerName() {
  auto name = ServerCertName();
  return name ? *name : std::string();
}

}  // namespace discovery
