/*
 * Builds the process-wide HTTPS client from certificate files and publishes it, with the common
 * name of the client certificate, behind one mutex. InitClient reads every entry of the CA folder
 * into one trusted-roots PEM text, then reads the client certificate and key, and hands all three
 * to Client::Create. HttpClient and ServerDnsName only copy the shared values out under the same
 * lock. The name is stored as soon as the certificate parses. A later failure therefore leaves the
 * new name next to whichever client was installed before.
 */
#include "shared/httpclient/init_client.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <mutex>
#include <vector>

#include "base/system_path.h"
#include "shared/httpclient/tls_objects.h"
#include "shared/qlog/qlog.h"

namespace httpclient {
namespace {

// Process-wide: the one HTTPS client every room's REST call shares, replaced as its
// configuration changes.
std::mutex mu;
std::shared_ptr<Client> client;  // guarded by mu
std::string dns_name;            // guarded by mu

// The whole file; reading a directory fails ("read <path>: is a directory").
base::Result<std::string> ReadFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes started by exec.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read cut short by a signal is retried, not reported.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      close(fd);
      return base::Fail(base::Error::FromErrno(err, "read", path));
    }
    // Appends only the n bytes just read, so a short read is fine.
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// The entry names of dir in name order.
base::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return base::Fail(base::Error::FromErrno(errno, "open", dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; clearing errno first is the only way to
  // tell the two apart afterwards.
  errno = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int err = errno;
  closedir(d);
  if (err != 0) return base::Fail(base::Error::FromErrno(err, "readdirent", dir));
  // Sorting fixes the order in which root files are joined, so repeated starts build the same
  // roots text.
  std::sort(names.begin(), names.end());
  return names;
}

// `err`, its text led by the file or folder it concerns, its code kept.
base::Error About(const std::string& subject, const base::Error& err) {
  return base::Error::WithCode(err.Code(), subject + ": " + err.Text());
}

}  // namespace

base::Error InitClient(const Settings& settings) {
  TlsMaterial tls;
  const std::string dir = base::SystemPath(kCaDir);
  auto names = ListDir(dir);
  if (!names) {
    qlog::Errorf("Error while reading directory %s %v ", dir, names.error());
    return names.error();
  }
  // Every entry counts, including hidden files and sub-folders, and the first one that cannot be
  // read aborts the whole call.
  for (const std::string& name : *names) {
    const std::string path = dir + name;
    qlog::Debugf("Adding file %s to caCertPool in agent client ", path);
    auto text = ReadFile(path);
    if (!text) {
      qlog::Errorf("Error while reading file %s with error %v", path, text.error());
      return text.error();
    }
    // The newline keeps the last line of one file from running into the BEGIN line of the next,
    // for a file that lacks a final newline.
    tls.trusted_roots_pem += *text;
    tls.trusted_roots_pem += '\n';
  }

  const std::string cert_path = base::SystemPath(kClientCert);
  const std::string key_path = base::SystemPath(kClientKey);
  auto cert_pem = ReadFile(cert_path);
  // This error already names the path and is returned unwrapped.
  if (!cert_pem) return cert_pem.error();
  auto first = internal::FirstCertificate(*cert_pem);
  if (!first) {
    qlog::Error("Error while parsing client cert %s\n", first.error());
    return About(cert_path, first.error());
  }
  const std::string name = internal::SubjectCommonName(first->get());
  {
    std::lock_guard lock(mu);
    dns_name = name;
  }
  auto key_pem = ReadFile(key_path);
  if (!key_pem) return key_pem.error();

  tls.cert_chain_pem = *cert_pem;
  tls.key_pem = *key_pem;
  auto built = Client::Create(settings, tls);
  base::Error pairing;
  if (!built) {  // the certificate and key do not make a pair: a client without them
    pairing = About(cert_path + " and " + key_path, built.error());
    // The retry keeps the trusted roots and drops the certificate chain and key, so the server can
    // still be verified.
    built = Client::Create(settings, TlsMaterial{tls.trusted_roots_pem, {}, {}});
    // The error is tagged with the CA folder, since only the roots were left to fail.
    if (!built) return About(dir, built.error());
  }
  {
    std::lock_guard lock(mu);
    // Threads that already hold the previous shared_ptr keep that client alive until they release
    // it.
    client = *built;
  }
  qlog::Debugf("jex server dns name from cert is %s\n", name);
  // Empty on full success. Otherwise it is the pairing error, even though a client is installed.
  return pairing;
}

std::shared_ptr<Client> HttpClient() {
  std::lock_guard lock(mu);
  return client;
}

std::string ServerDnsName() {
  std::lock_guard lock(mu);
  return dns_name;
}

}  // namespace httpclient
