// kivutil --verify-volume over a secondary of many stubs (default 100,000 in 1,000 folders)
// on wuqfs with the journal in the test MariaDB, beside `find -type f` + `getfattr` reading
// every stub's .cbvsig on the same tree: prints files per second of both and their ratio.
//
//   kivutil_verify_benchmark [FILES [FOLDERS]]      (as root: FUSE)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/gofmt.h"
#include "clients/jex/kivutil/config/base64.h"
#include "clients/jex/kivutil/config/crypt.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/kivutil/secondary/engine.h"
#include "clients/jex/kivutil/walk/run.h"
#include "clients/jex/volfmt/cbvsig.h"
#include "testbed/mariadb/harness.h"
#include "wuqfs_mount.h"

namespace {

// A UUID-shaped id whose first character is the kind and whose last twelve digits are n: Id('a',
// 300042) gives "a0000000-0000-0000-0000-000000300042".
std::string Id(char kind, long n) { return base::Sprintf("%c0000000-0000-0000-0000-%012d", kind, n); }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 100000;
  const long folders = argc > 2 ? std::atol(argv[2]) : 1000;
  // Integer division drops the remainder: 100,050 files in 1,000 folders make 100 per folder, so
  // totals below use per_folder * folders.
  const long per_folder = files / folders;
  auto mount = wuqfs::testing::WuqfsMount::Start({.volumes = {"PRI", "SEC"}});
  if (!mount) {
    std::fprintf(stderr, "wuqfs: %s\n", mount.error().Text().c_str());
    return 1;
  }
  ::setenv("KIV_ROOT", (*mount)->Root().c_str(), 1);
  // The temporary stream writes the line and closes at the end of this statement, before kivutil
  // reads the volume.
  std::ofstream((*mount)->VolumePath("PRI") + "/._VELMARK/.vol.kiv") << "PRI SEC\n";
  auto db = mariadbtest::Server::Start();
  const std::string log = (*mount)->Root() + "/kivutil.log";
  util::SetLogOutput(::open(log.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644));

  std::printf("building %ld stubs in %ld folders and their journal ...\n", per_folder * folders, folders);
  std::fflush(stdout);
  // The root folder's row is the parent of every folder row; SOURCE 10 matches the policy_tiers
  // row inserted with it.
  const std::string root = Id('f', 0);
  db->Sql(base::Sprintf("INSERT INTO policy_tiers VALUES (10, 'PRI', 'agent-0001');"
                        "INSERT INTO core_metadata_journal (fileid, name, metadata, isfile, parentid, time, SOURCE) "
                        "VALUES ('%s', 'PRI', '{}', 0, 'root', 1, 10);",
                        root));
  const std::string sec = (*mount)->VolumePath("SEC");
  for (long d = 1; d <= folders; ++d) {
    const std::string dir = base::Sprintf("%s/d%04d", sec, d);
    ::mkdir(dir.c_str(), 0755);
    // One multi-row INSERT per folder: the folder's own row, then one row per stub appended with a
    // leading comma.
    std::string sql = base::Sprintf(
        "INSERT INTO core_metadata_journal (fileid, name, metadata, isfile, parentid, time, SOURCE) VALUES "
        "('%s', 'd%04d', '{}', 0, '%s', 1, 10)",
        Id('d', d), d, root);
    for (long f = 1; f <= per_folder; ++f) {
      // Distinct across folders while per_folder stays below 100,000; folder 3, file 42 gives
      // 300042.
      const long n = d * 100000 + f;
      volfmt::CbvSig sig;
      sig.FileId = *shared::UUID::Parse(Id('a', n));
      sig.Blob.ChunkSize = 1 << 20;
      sig.Blob.FileSize = 4096 + f;
      sig.Blob.FileID = sig.FileId;
      sig.ChunkIds.resize(1);
      const std::string record = volfmt::EncodeCbvSig(sig);
      const std::string path = base::Sprintf("%s/f%05d.dat", dir, f);
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      // The stub's length is set to the FileSize in its signature, 4096 + f bytes.
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(sig.Blob.FileSize)) != 0) return 1;
      ::close(fd);
      // The same encoded record goes on the stub and, base64-encoded, into the journal row's
      // metadata, so stub and journal agree.
      if (::lsetxattr(path.c_str(), ".cbvsig", record.data(), record.size(), 0) != 0) return 1;
      sql += base::Sprintf(",('%s', 'f%05d.dat', '{\".cbvsig\":\"%s\"}', 1, '%s', 1, 10)", Id('a', n), f,
                           util::Base64Encode(record, util::Base64Alphabet::kStd), Id('d', d));
    }
    db->Sql(sql + ";");
  }

  model::Config config;
  config.VolumeName = "PRI";
  config.FDN = "CN=fs1.OU=sys.O=org";
  config.Database.Type = "mysql";
  config.Database.Host = db->Host();
  config.Database.User = db->User();
  // The config holds the password in the form processors::encrypt produces.
  config.Database.Password = *processors::encrypt(db->Password());
  config.Database.Secure = "yes";
  config.Database.ClientCaPath = db->CertsDir() + "/ca.pem";
  config.Database.ClientCertPath = db->CertsDir() + "/client.pem";
  config.Database.ClientKeyPath = db->CertsDir() + "/client.key";
  config.Database.DBTimeout = 60;

  // The plain walk first, so that both runs find the file system's caches alike warm.
  auto start = std::chrono::steady_clock::now();
  // Pruning ._VELMARK keeps the marker files out; xargs hands getfattr up to 1,000 paths per run
  // and the output is discarded.
  const std::string find = base::Sprintf(
      "find '%s' -path '%s/._VELMARK' -prune -o -type f -print0 | xargs -0 -n 1000 getfattr --absolute-names "
      "-n .cbvsig -e hex >/dev/null",
      sec, sec);
  if (std::system(find.c_str()) != 0) return 1;
  const double plain = Seconds(start);

  start = std::chrono::steady_clock::now();
  const processors::Console console(stdout, stderr);
  const processors::Summary summary = processors::VerifyKivSecondary(console, config, false);
  const double verify = Seconds(start);
  const int status = summary.Status();
  // Both rates use the count of stubs built, not the FILES argument.
  const double total = static_cast<double>(per_folder * folders);
  std::printf("kivutil --verify-volume: status %d, %llu broken, %.2f s, %.0f files/s (20 workers)\n", status,
              static_cast<unsigned long long>(summary.processed), verify, total / verify);
  std::printf("find -type f + getfattr: %.2f s, %.0f files/s\n", plain, total / plain);
  // Both rates divide the same total, so their ratio is plain seconds over verify seconds: plain 5
  // s and verify 10 s print 0.50.
  std::printf("ratio verify/plain files per second: %.2f\n", plain / verify);
  // The exit status is the verify's own, so a failed verify fails the run.
  return status;
}
