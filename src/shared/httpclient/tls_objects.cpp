/*
 * Parses PEM text into OpenSSL objects with OpenSSL's memory BIOs and DER decoder. Blocks splits
 * text into labelled, decoded PEM blocks, and every public function starts from its output. They
 * then build a certificate list, a trust store, a matched certificate and key pair, or the subject
 * common name. Each step that can push onto OpenSSL's per-thread error queue clears it again, so
 * failures reach callers only as returned values.
 */
#include "shared/httpclient/tls_objects.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <string>

namespace httpclient::internal {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The memory BIO reads the text in place, so the text must outlive the BIO.
BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// One PEM block: its label and its decoded bytes.
struct Block {
  std::string name;
  std::string data;
};

// Every PEM block of text, in order. Stops quietly at the first malformed block, as the
// end of the usable input.
std::vector<Block> Blocks(std::string_view text) {
  std::vector<Block> out;
  BioPtr bio = MemBio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Returns something other than 1 at the end of input as well as on a malformed block. Both end
    // the loop.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reaching the end leaves an error on the queue, which is cleared here.
  ERR_clear_error();
  return out;
}

X509Ptr ParseDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 returns null when the DER bytes do not decode.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return cert;
}

}  // namespace

std::vector<X509Ptr> CertificatesIn(std::string_view pem) {
  std::vector<X509Ptr> out;
  for (const Block& b : Blocks(pem)) {
    // Blocks with other labels are skipped silently, as are certificates that fail to decode.
    if (b.name != "CERTIFICATE") continue;
    if (X509Ptr cert = ParseDer(b.data)) out.push_back(std::move(cert));
  }
  return out;
}

StorePtr TrustStore(std::string_view pem) {
  StorePtr store(X509_STORE_new());
  // Each add takes its own reference to the certificate, so the store outlives the list.
  for (const X509Ptr& cert : CertificatesIn(pem)) X509_STORE_add_cert(store.get(), cert.get());
  ERR_clear_error();  // a certificate given twice is no error
  return store;
}

base::Result<KeyPair> LoadKeyPair(std::string_view chain_pem, std::string_view key_pem) {
  KeyPair pair;
  // Tells an input with no PEM at all apart from one whose blocks are all non-certificates, so
  // each case gets its own message.
  bool any_block = false;
  for (const Block& b : Blocks(chain_pem)) {
    any_block = true;
    if (b.name != "CERTIFICATE") continue;
    X509Ptr cert = ParseDer(b.data);
    if (!cert) return base::Fail("tls: failed to parse certificate: x509: malformed certificate");
    pair.chain.push_back(std::move(cert));
  }
  // No CERTIFICATE block was found in the chain text.
  if (pair.chain.empty()) {
    return base::Fail(any_block ? "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may have been switched"
                                : "tls: failed to find any PEM data in certificate input");
  }
  bool any_key_block = false;
  for (const Block& b : Blocks(key_pem)) {
    any_key_block = true;
    // The label must be "PRIVATE KEY" or end in " PRIVATE KEY" with something before it, such as
    // "EC PRIVATE KEY". A 12-character " PRIVATE KEY" alone fails the size test.
    if (b.name != "PRIVATE KEY" && !(b.name.size() > 12 && b.name.ends_with(" PRIVATE KEY"))) continue;
    // The whole block again as PEM text, so that OpenSSL picks the decoder by its label.
    BioPtr bio = MemBio(key_pem);
    // Reads the first private key in the whole key text, with no password callback.
    pair.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!pair.key) return base::Fail("tls: failed to parse private key");
    break;
  }
  if (!pair.key) {
    return base::Fail(any_key_block ? "tls: found a certificate rather than a key in the PEM for the private key"
                                    : "tls: failed to find any PEM data in key input");
  }
  // Only the first certificate in the chain is checked against the key.
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  return pair;
}

base::Result<X509Ptr> FirstCertificate(std::string_view pem) {
  std::vector<Block> blocks = Blocks(pem);
  // Empty or PEM-free text gets the kNoPemBlock code, so callers can tell it apart from a bad
  // certificate.
  if (blocks.empty()) return base::Fail(base::Error::WithCode(base::ErrorCode::kNoPemBlock, std::string(kNoPemBlock)));
  // The first block is decoded whatever its label.
  X509Ptr cert = ParseDer(blocks.front().data);
  if (!cert) return base::Fail("x509: malformed certificate");
  return cert;
}

std::string SubjectCommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Like the usual readers of a certificate, the last CN of the subject counts.
  int idx = -1;
  // Walks every CN entry and keeps the last index. For a subject with CN=a and then CN=b, the
  // result is "b".
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    idx = i;
  }
  if (idx < 0) return {};
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // Converts from any ASN.1 string type into a newly allocated UTF-8 buffer, freed below. A
  // negative length means the conversion failed.
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) {
    ERR_clear_error();
    return {};
  }
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return cn;
}

}  // namespace httpclient::internal
