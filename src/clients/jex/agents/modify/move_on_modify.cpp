#include "clients/jex/agents/modify/move_on_modify.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/migrate/data_step.h"
#include "clients/jex/agents/migrate/migrate_file.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "clients/jex/agents/migrate/stub.h"
#include "clients/jex/agents/migrate/upload.h"
#include "clients/jex/agents/platform/fileLocks.h"
#include "clients/jex/agents/platform/volevent.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/shared/timestamps.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/client.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/scheme.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/mount_table.h"

namespace agents {
namespace {

namespace fs = std::filesystem;

// Whether `path` still names the file `id` describes, to the nanosecond. A foreign change
// moves the change time even when it puts the size and the other times back.
bool StillIs(const std::string& path, const FileIdentity& id) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && IdentityOf(now) == id;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The offsets of `list` as a map offset -> entry, when they are exactly 1..n.
std::optional<std::vector<const rpc::ChunkInfoArr*>> InOffsetOrder(const std::vector<rpc::ChunkInfoArr>& list) {
  std::vector<const rpc::ChunkInfoArr*> order(list.size(), nullptr);
  for (const rpc::ChunkInfoArr& c : list) {
    if (c.Offset < 1 || static_cast<std::uint64_t>(c.Offset) > list.size()) return std::nullopt;
    const rpc::ChunkInfoArr*& slot = order[static_cast<std::size_t>(c.Offset - 1)];
    if (slot != nullptr) return std::nullopt;  // a repeated offset
    slot = &c;
  }
  return order;
}

bool BadComponent(std::string_view part) {
  return part == "." || part == ".." || part.find('/') != std::string_view::npos ||
         part.find('\0') != std::string_view::npos;
}

// The chunks of the open file up to `size`; `failure` gets the synchronous request's text of
// a failure.
base::Result<std::vector<rpc::ChunkInfoArr>> ReadChunks(int fd, const std::string& path, off_t size,
                                                         std::string* failure) {
  ChunkBuffer buffer = ChunkBufferPool().Get();
  const std::size_t c = std::min<std::size_t>(buffer->size(), static_cast<std::size_t>(ChunkBytes()));
  std::vector<rpc::ChunkInfoArr> out;
  base::Error err;
  std::int64_t ordinal = 1;
  for (off_t offset = 0; offset < size; offset += static_cast<off_t>(c), ++ordinal) {
    std::size_t got = 0;
    while (got < c) {
      const ssize_t n = ::pread(fd, buffer->data() + got, c - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::Error::FromErrno(errno, "read", path);
        break;
      }
      if (n == 0) break;  // the end of the file
      got += static_cast<std::size_t>(n);
    }
    if (err) break;
    // The next chunk is read only after this one is hashed: it cannot wait for company.
    out.push_back({"", ordinal, ChunkHash(std::span<const char>(buffer->data(), got), md5::Fill::kNow)});
  }
  ChunkBufferPool().Put(std::move(buffer));
  if (err) {
    qlog::Errorf("Failed to read file. Error = %v", err);
    if (failure) *failure = base::Sprintf("Failed to read file. Error = %v", err);
    return base::Fail(err);
  }
  return out;
}

// The file opened for reading (a descriptor the caller closes), or the open's error.
base::Result<int> OpenForReading(const std::string& path, std::string* failure) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    auto err = base::Error::FromErrno(errno, "open", path);
    qlog::Errorf("Failed to open file. Error = %v", err);
    if (failure) *failure = base::Sprintf("Failed to open file. Error = %v", err);
    return base::Fail(std::move(err));
  }
  qlog::Debugf("File %s opened.", path);
  return fd;
}

// The file's folder, with every link resolved, must still lie on the volume.
base::Error CheckResolvedFolder(const std::string& mount, const std::string& path) {
  char mount_real[PATH_MAX];
  char dir_real[PATH_MAX];
  const std::string dir = fs::path(path).parent_path().string();
  if (::realpath(mount.c_str(), mount_real) == nullptr) return base::Error::FromErrno(errno, "realpath", mount);
  if (::realpath(dir.c_str(), dir_real) == nullptr) return base::Error::FromErrno(errno, "realpath", dir);
  const std::string_view m(mount_real), d(dir_real);
  if (d == m || (d.size() > m.size() && d.starts_with(m) && (m == "/" || d[m.size()] == '/'))) return {};
  return base::Error::New(base::Sprintf("%s does not lie on the volume mounted at %s", path, mount));
}

// What a request holds while it runs, given back by Release.
struct Held {
  explicit Held(AgentEnv& e) : env(e) {}
  AgentEnv& env;  // the agent's context: its files in use and share-mode entries
  std::string path;
  struct stat st {};  // the file as it was read (before that, as it was looked up)
  bool claimed = false;
  bool locked = false;  // the share-mode entry was added by this request
  int fd = -1;             // the file, open for reading, from its examination on
  std::int32_t word = -1;  // the file's attribute word before any change, once read
  // The file as it was examined: taken on the open file before its first chunk is read, and
  // moved on since only by the agent's own attribute writes, each made while the file still
  // showed it. Every later step checks it.
  FileIdentity identity;
  shared::TimeStampPair times;  // its access and modification times before the read
};

// Writing the record may have to clear the file's read-only bits; a file that stays on the
// primary gets its attribute word back. Only the file that was examined, on its open
// descriptor, and only while the path still names it: a file that took the name keeps its own.
void KeepAttributeWord(const Held& h) {
  if (h.word == -1 || h.fd < 0) return;
  struct stat open {}, named {};
  if (::fstat(h.fd, &open) != 0 || ::lstat(h.path.c_str(), &named) != 0 || open.st_dev != named.st_dev ||
      open.st_ino != named.st_ino)
    return;
  const std::int32_t now = ReadKbpstatWord(h.fd).word;
  if (now != -1 && now != h.word && setStatXattr(h.fd, h.word))
    qlog::Errorf("Could not restore file attributes for file %s", h.path);
}

void Release(Held& h) {
  if (h.fd >= 0) {
    ::close(h.fd);
    h.fd = -1;
  }
  if (h.locked) {
    if (const base::Error err = h.env.share_locks.Unlock(h.path, h.st.st_dev, h.st.st_ino))
      qlog::Errorf("Failed to clear share mode lock from samba db for %s with error %d", h.path, ShareLockCode(err));
    else
      qlog::Infof("Cleared share mode lock from samba db for %s", h.path);
    h.locked = false;
  }
  if (h.claimed) {
    h.env.files_in_use.Free(h.path);
    h.claimed = false;
  }
}

std::vector<shared::UUID> FirstIds(std::vector<shared::UUID> ids) {
  if (ids.size() > MaxCbvSigChunkIds) ids.resize(MaxCbvSigChunkIds);
  return ids;
}

std::string IdList(const std::vector<shared::UUID>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += ids[i].String();
  }
  return out + "]";
}

void PutTimesBack(const std::string& path, const shared::TimeStampPair& times, const base::Result<std::uint64_t>& created) {
  (void)shared::SetFileTimeStamps(path, times);
  if (created && *created != 0) (void)SetCreateTime(path, *created);
}

// A file that stays on the primary gets its times back after the read, unless its size or
// modification time moved since it was examined: those are then its writer's times.
void PutTimesBackUnlessChanged(const Held& h, const base::Result<std::uint64_t>& created) {
  struct stat now {};
  if (h.fd < 0 || ::lstat(h.path.c_str(), &now) != 0) return;
  FileIdentity id = IdentityOf(now);
  id.ctime = h.identity.ctime;
  if (id == h.identity) PutTimesBack(h.path, h.times, created);
}

enum class Verdict {
  kSame,      // the file is the one examined, and so far it has the server's chunks
  kModified,  // its chunks differ from the server's, or it changed since it was examined
  kFailed,
};

Verdict Changed(const Held& h, std::string_view when) {
  qlog::Errorf("File %s changed %s, it is kept and reported modified", h.path, when);
  return Verdict::kModified;
}

// Opens the held file, takes its identity and its times, reads and hashes it chunk by chunk,
// and compares the chunks with the server's list. The file must still be the one examined
// once its last chunk was read, and the path must still name it. `failure` gets the
// synchronous request's texts.
Verdict ReadAndCompare(Held& h, const std::vector<rpc::ChunkInfoArr>& theirs, std::string* failure) {
  const auto fd = OpenForReading(h.path, failure);
  if (!fd) return Verdict::kFailed;
  h.fd = *fd;
  struct stat before {};
  if (::fstat(h.fd, &before) != 0) {
    const auto err = base::Error::FromErrno(errno, "stat", h.path);
    qlog::Errorf("Failed to get the timestamp of the file %s. Error: %v", h.path, err);
    if (failure) *failure = base::Sprintf("Failed to open file. Error = %v", err);
    return Verdict::kFailed;
  }
  if (before.st_dev != h.st.st_dev || before.st_ino != h.st.st_ino) return Changed(h, "before it was read");
  h.st = before;
  h.identity = IdentityOf(before);
  h.times = {shared::FileTime{before.st_atim.tv_sec, before.st_atim.tv_nsec},
             shared::FileTime{before.st_mtim.tv_sec, before.st_mtim.tv_nsec}};
  auto own = ReadChunks(h.fd, h.path, before.st_size, failure);
  if (!own) {
    qlog::Errorf("Failed to open file. Error - %v", own.error());
    return StillIs(h.path, h.identity) ? Verdict::kFailed : Changed(h, "while it was read");
  }
  qlog::Debugf("File %s Closed.", h.path);
  struct stat after {};
  if (::fstat(h.fd, &after) != 0 || !(IdentityOf(after) == h.identity) || !StillIs(h.path, h.identity))
    return Changed(h, "while it was read");
  if (!compareChunks(theirs, *own)) {
    qlog::Infof("Chunks are not the same for file - %s", h.path);
    return Verdict::kModified;
  }
  return Verdict::kSame;
}

// Builds the file's .cbvsig and writes it while the file is still the one examined; the
// identity then takes the change time the write gave it. Anything else that moved shows the
// file changed. `failure` gets the synchronous request's text.
Verdict Sign(Held& h, const std::string& file_id, std::vector<shared::UUID> ids, std::string* failure) {
  auto fail = [&](const base::Error& err) {
    qlog::Errorf("Failed to set attributes over file - %s, err: %v", h.path, err);
    if (failure) *failure = err.Text();
    return Verdict::kFailed;
  };
  if (auto id = shared::UUID::ParseCanonical(file_id); !id) {
    qlog::Errorf("Error converting file id information. Error = %v", id.error());
    return fail(id.error());
  }
  const shared::EABlob blob{.ChunkSize = static_cast<std::uint64_t>(ChunkBytes()),
                            .FileSize = static_cast<std::uint64_t>(h.st.st_size), .FileID = {}, .Version = 1};
  auto record = BuildFileSignature(file_id, h.path, FirstIds(std::move(ids)), blob, h.fd);
  if (!StillIs(h.path, h.identity)) return Changed(h, "before its signature was written");
  if (!record) return fail(record.error());
  // The attribute word guards the record's write against the file's read-only bits.
  const base::Error written = WriteFileSignature(h.path, *record, static_cast<std::uint32_t>(h.word), h.fd);
  struct stat now {};
  FileIdentity signed_id;
  if (::lstat(h.path.c_str(), &now) == 0) {
    signed_id = IdentityOf(now);
    signed_id.ctime = h.identity.ctime;
  }
  if (!(signed_id == h.identity)) return Changed(h, "while its signature was written");
  if (written) return fail(written);
  h.identity.ctime = now.st_ctim;
  return Verdict::kSame;
}

// A stub carries the file's attribute word, read-only bits included: RemoveStubFile clears
// them when the volume refuses the removal.
void RemoveNewStub(const std::string& stub_path) {
  if (auto err = RemoveStubFile(stub_path))
    qlog::Errorf("Could not remove secondary file %s with error %v. ", stub_path, err);
}

// The stub's arguments for the examined file.
StubArgs StubOf(const Held& h, const std::string& volume, const std::string& sec_mount, const std::string& stub_path) {
  StubArgs args{.path = h.path, .primary_root = volume, .secondary_root = sec_mount, .stub_path = stub_path,
                .attribute_word = static_cast<std::uint32_t>(h.word), .st = h.st, .extras = AdditionalInfo{},
                .identity = h.identity, .times = h.times};
  args.extras.Primary = volume;
  args.env = &h.env;
  return args;
}

// The queued request's steps up to the stub (1 to 12). On return the report says what
// became of the file; `stub` is set when the stub was made.
void CheckAndStub(const TTLRequest& item, FileStatusResponseV2T& report, Held& h, std::optional<StubArgs>& stub) {
  if (getVolumeStatus(item.VolumeName) == kVolumeOffline) {
    qlog::Errorf("Volume %s is offline", item.VolumeName);
    return;
  }
  auto mount = vfs::GetMountPathFromVolumeName(item.VolumeName);
  if (!mount) {
    qlog::Errorf("Error wile fetching volume mount path %v", mount.error());
    return;
  }
  qlog::Debug("volMntPath for move on modify: ", *mount);
  auto path = RequestFilePath(*mount, item.FilePath, item.Name);
  if (!path) {
    qlog::Errorf("Error doing move on modify %v", base::Sprintf("Incorrect job data, %s", path.error()));
    return;
  }
  h.path = *path;
  qlog::Debugf("file to check : %s", h.path);

  if (!h.env.files_in_use.Use(h.path)) {
    qlog::Errorf("Failed to update lock locally for file %s, file may be in use by another process, will not do move "
                 "on modify for file.",
                 h.path);
    report.FileInUse = true;
    return;
  }
  h.claimed = true;

  struct stat followed {};
  if (::stat(h.path.c_str(), &followed) != 0 && errno == ENOENT) {
    qlog::Errorf("File not present in primary. Has been migrated ? : %s %v", h.path,
                 base::Error::FromErrno(ENOENT, "stat", h.path));
    return;
  }
  if (::lstat(h.path.c_str(), &h.st) != 0) {
    qlog::Errorf("Error fetching lstat info for file: %s, aborting migrate file. Error = %s\n", h.path,
                 ErrnoError(errno));
    return;
  }
  if (auto err = CheckResolvedFolder(*mount, h.path)) {
    qlog::Errorf("Error doing move on modify %v", base::Sprintf("Incorrect job data, %s", err));
    return;
  }

  auto secondary = vfs::GetSecondaryName(item.VolumeName, false);
  if (!secondary) {
    qlog::Errorf("No secondary volume associated with primary volume, error: %v", secondary.error());
    return;
  }
  auto sec_mount = vfs::GetMountPathFromVolumeName(*secondary);
  if (!sec_mount) {
    qlog::Errorf("Error obtaining the secondary volume information, error: %v", sec_mount.error());
    return;
  }

  qlog::Debugf("Lock the file for comparsion : %s", h.path);
  if (const base::Error err = h.env.share_locks.Lock(h.path, &h.locked)) {
    qlog::Errorf("Failed to update samba database with file %s information, file may be in use by another process, "
                 "will not do move on modify for file. Error: %d",
                 h.path, ShareLockCode(err));
    report.FileInUse = true;
    return;
  }

  const auto created = GetCreateTime(h.path);
  const Verdict read = ReadAndCompare(h, item.ChunkInfos, nullptr);
  if (read != Verdict::kSame) {
    report.Modified = read == Verdict::kModified;
    return;
  }

  base::Result<std::string> check = CheckFileRequest(h.path, *mount, *sec_mount, h.st, nullptr);
  if (!check) {
    qlog::Errorf("Error obtaining the primary and secondary volume information. Error: %v", check.error());
    return;
  }
  auto ids = getChunkIds(item.ChunkInfos);
  if (!ids) {
    qlog::Errorf("Error getting the chunk ids for file - %s. Error: %v", h.path, ids.error());
    return;
  }
  qlog::Debugf("Chunks %v for file %s: ", IdList(*ids), h.path);
  // The file's own attribute word goes to the stub (and guards the primary's deletion), so
  // that neither loses its attribute bits.
  h.word = GetExtendedAttributeValue(h.path.c_str());
  if (h.word == -1) {
    qlog::Errorf("Failed to create stub file - %s, err: %v", h.path,
                 base::Error::New("the file's attributes cannot be read"));
    return;
  }
  if (const Verdict sign = Sign(h, item.FileId, std::move(*ids), nullptr); sign != Verdict::kSame) {
    report.Modified = sign == Verdict::kModified;
    return;
  }
  if (!StillIs(h.path, h.identity)) {
    report.Modified = true;
    Changed(h, "before its stub was made");
    return;
  }
  StubArgs args = StubOf(h, item.VolumeName, *sec_mount, *check);
  if (CreateStubFileWithMgBitSet(args)) {
    qlog::Errorf("Failed to create stub file - %s, err: %v", h.path, base::Error::New("stub creation failed"));
    return;
  }
  PutTimesBack(args.stub_path, h.times, created);
  // The report must not name a stub whose primary has already changed.
  if (!StillIs(h.path, h.identity)) {
    RemoveNewStub(args.stub_path);
    report.Modified = true;
    Changed(h, "while its stub was made");
    return;
  }
  stub = std::move(args);
}

}  // namespace

std::string EncodeFileStatusResponseV2(const FileStatusResponseV2T& report) {
  std::string out = "{\"fileid\":";
  base::AppendJsonString(out, report.FileId);
  out += ",\"path\":";
  if (report.FilePath.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < report.FilePath.size(); ++i) {
      if (i > 0) out += ',';
      base::AppendJsonString(out, report.FilePath[i]);
    }
    out += ']';
  }
  out += ",\"volname\":";
  base::AppendJsonString(out, report.VolumeName);
  out += ",\"name\":";
  base::AppendJsonString(out, report.Name);
  out += ",\"err\":null,\"fileinuse\":";
  out += report.FileInUse ? "true" : "false";
  out += ",\"modified\":";
  out += report.Modified ? "true" : "false";
  out += '}';
  return out;
}

base::Result<std::vector<rpc::ChunkInfoArr>> readChunksFromFile(const std::string& path, const struct stat& st) {
  const auto fd = OpenForReading(path, nullptr);
  if (!fd) return base::Fail(fd.error());
  auto out = ReadChunks(*fd, path, st.st_size, nullptr);
  struct stat now {};
  if (out && (::fstat(*fd, &now) != 0 || !(IdentityOf(now) == IdentityOf(st))))
    out = base::Fail("file changed while it was read");
  ::close(*fd);
  return out;
}

bool compareChunks(const std::vector<rpc::ChunkInfoArr>& a, const std::vector<rpc::ChunkInfoArr>& b) {
  if (a.size() != b.size()) return false;
  const auto theirs = InOffsetOrder(a);
  if (!theirs) return false;
  std::map<std::int64_t, std::string_view> own;
  for (const rpc::ChunkInfoArr& c : b) own[c.Offset] = c.Hash;
  for (const rpc::ChunkInfoArr* c : *theirs) {
    const auto it = own.find(c->Offset);
    if (it == own.end() || TrimSpaces(c->Hash) != TrimSpaces(it->second)) return false;
  }
  return true;
}

base::Result<std::vector<shared::UUID>> getChunkIds(const std::vector<rpc::ChunkInfoArr>& list) {
  const auto order = InOffsetOrder(list);
  if (!order) return base::Fail("the chunk list does not hold the offsets 1 to n");
  std::vector<shared::UUID> ids;
  ids.reserve(list.size());
  for (const rpc::ChunkInfoArr* c : *order) {
    auto id = shared::UUID::ParseCanonical(c->ChunkID);
    if (!id) return base::Fail(id.error());
    ids.push_back(*id);
  }
  return ids;
}

base::Error CheckRequestPath(const std::vector<std::string>& file_path, const std::string& name) {
  for (const std::string& part : file_path) {
    if (BadComponent(part)) return base::Error::New(base::Sprintf("path component %q refused", part));
  }
  if (name.empty() || BadComponent(name)) return base::Error::New(base::Sprintf("file name %q refused", name));
  return {};
}

std::string getFileAbsPath(const std::string& mount, const std::vector<std::string>& file_path,
                           const std::string& name) {
  fs::path out(mount);
  for (const std::string& part : file_path) {
    if (!part.empty()) out /= part;
  }
  out /= name;
  std::string text = out.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

base::Result<std::string> RequestFilePath(const std::string& mount, const std::vector<std::string>& file_path,
                                          const std::string& name) {
  if (auto err = CheckRequestPath(file_path, name)) return base::Fail(err);
  std::string path = getFileAbsPath(mount, file_path, name);
  std::string root = fs::path(mount).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!(path.size() > root.size() && path.starts_with(root) && (root == "/" || path[root.size()] == '/')))
    return base::Fail(base::Sprintf("%s does not lie under the volume's mount path %s", path, root));
  return path;
}

std::int32_t getVolumeStatus(const std::string& volume) { return VolumeEventState(volume); }

base::Error SetAttributes(const std::string& file_id, const std::string& path, const std::vector<shared::UUID>& ids,
                          const struct stat& st) {
  if (auto id = shared::UUID::ParseCanonical(file_id); !id) {
    auto err = id.error();
    qlog::Errorf("Error converting file id information. Error = %v", err);
    return err;
  }
  shared::EABlob blob{.ChunkSize = static_cast<std::uint64_t>(ChunkBytes()), .FileSize = static_cast<std::uint64_t>(st.st_size), .FileID = {},
                      .Version = 1};
  // The attribute word guards the record's write against the file's read-only bits.
  return SetFileAttributes(file_id, path, ids, static_cast<std::uint32_t>(GetExtendedAttributeValue(path.c_str())),
                           blob);
}

base::Error sendTTLResponseToServer(const std::string& path, const FileStatusResponseV2T& report) {
  const std::string body = EncodeFileStatusResponseV2(report);
  const std::string url = base::Sprintf("%s%s/api/v1/policy/ttl/update_ttl_info", httpclient::UrlScheme,
                                        httpclient::Servers().PolicyServer);
  auto client = httpclient::HttpClient();
  if (client == nullptr) {
    auto err = base::Error::New("no HTTPS client");
    qlog::Errorf("Failed to create http req for update metadata journal %s ", err);
    return err;
  }
  auto resp = client->Post({.url = url,
                            .headers = {{"Content-Type", "application/json"},
                                        {"Authorization", httpclient::AuthToken().Load()}},
                            .body = body});
  if (!resp) {
    qlog::Errorf("Failed to update ttl info to policy %s, err %v", path, resp.error());
    return resp.error();
  }
  if (resp->status != 200) {
    const std::string text = base::Sprintf("Failed to update ttl info to policy %d ", resp->status);
    qlog::Errorf("%s", text);
    return base::Error::New(text);
  }
  return {};
}

void goFileStatusHandlerV2(AgentEnv& env, TTLRequest& item) {
  FileStatusResponseV2T report{.FileId = item.FileId, .FilePath = item.FilePath, .VolumeName = item.VolumeName,
                               .Name = item.Name, .FileInUse = false, .Modified = false};
  Held held(env);
  std::optional<StubArgs> stub;
  // Held until the file is done with: no tier change of its volume meets the request, which
  // is answered as for a file in use while one runs.
  const std::optional<PrimaryClaim> claim = env.primary_claims.TryRun(item.VolumeName, PrimaryWork::kMoveOnModify);
  if (claim) {
    CheckAndStub(item, report, held, stub);
  } else {
    qlog::Errorf("The tier of volume %s is being changed, will not do move on modify for file %s", item.VolumeName,
                 item.Name);
    report.FileInUse = true;
  }

  const base::Error sent = sendTTLResponseToServer(held.path, report);
  if (stub) {
    if (sent) {
      // The server did not take the outcome: the file stays a primary file.
      RemoveNewStub(stub->stub_path);
    } else if (const base::Error err = DeletePrimeryFile(*stub)) {
      qlog::Errorf("Failed to remove the file %s, err: %v", held.path, err);
      if (err.As<FileChanged>()) {
        // The server was told of a stub that is gone again: the file, changed, stays a
        // primary file.
        report.Modified = true;
        (void)sendTTLResponseToServer(held.path, report);
      }
    }
  }
  KeepAttributeWord(held);
  // Given back only now: until the primary is gone, no CIFS client or worker may change it.
  Release(held);
}

FileStatusV1Outcome RunFileStatusV1(const rpc::FileStatusRequestT& request) {
  FileStatusV1Outcome out;
  auto fail = [&](std::string text) {
    qlog::Errorf("%s", text);
    out.failed = true;
    out.text = std::move(text);
    return out;
  };
  if (getVolumeStatus(request.VolumeName) == kVolumeOffline) {
    out.failed = out.offline = true;
    out.text = base::Sprintf("Volume offline: %s", request.VolumeName);
    return out;
  }
  // Held until the file is done with: no tier change of its volume meets the request.
  const std::optional<PrimaryClaim> claim =
      CurrentEnv().primary_claims.TryRun(request.VolumeName, PrimaryWork::kMoveOnModify);
  if (!claim)
    return fail(base::Sprintf("The tier of volume %s is being changed, will not do move on modify for file %s",
                              request.VolumeName, request.Name));
  auto mount = vfs::GetMountPathFromVolumeName(request.VolumeName);
  if (!mount) {
    out.failed = out.bad_request = true;
    out.text = base::Sprintf("Incorrect job data, %s", mount.error());
    return out;
  }
  qlog::Debug("volMntPath for move on modify: ", *mount);
  auto path_or = RequestFilePath(*mount, request.FilePath, request.Name);
  if (!path_or) {
    out.failed = out.bad_request = true;
    out.text = base::Sprintf("Incorrect job data, %s", path_or.error());
    return out;
  }
  // The method is handed no context: the installed one is read once, here.
  Held h(CurrentEnv());
  h.path = *path_or;
  const std::string& path = h.path;
  qlog::Debugf("file to check : %s", path);

  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0 && errno == ENOENT) {
    qlog::Debugf("file not present in primary. Has been migrated ? : %s %v", path,
                 base::Error::FromErrno(ENOENT, "stat", path));
    return out;
  }
  if (::lstat(path.c_str(), &h.st) != 0)
    return fail(base::Sprintf("Error fetching lstat info for file: %s, aborting migrate file. Error = %s\n", path,
                              ErrnoError(errno)));
  if (auto err = CheckResolvedFolder(*mount, path)) {
    out.failed = out.bad_request = true;
    out.text = base::Sprintf("Incorrect job data, %s", err);
    return out;
  }
  auto secondary = vfs::GetSecondaryName(request.VolumeName, false);
  if (!secondary)
    return fail(base::Sprintf("No secondary volume associated with primary volume. Error = %v", secondary.error()));
  auto sec_mount = vfs::GetMountPathFromVolumeName(*secondary);
  if (!sec_mount) return fail(base::Sprintf("Error obtaining the secondary volume information. Error = %v", sec_mount.error()));

  qlog::Debugf("Lock the file for comparsion : %s", path);
  if (const base::Error err = h.env.share_locks.Lock(path, &h.locked))
    return fail(base::Sprintf("Failed to update samba database with file %s information, file may be in use by another "
                              "process, will not do move on modify for file. Error = %d\n",
                              path, ShareLockCode(err)));
  if (!h.env.files_in_use.Use(path)) {
    Release(h);  // the share-mode entry, when this request added it, is given back
    return fail(base::Sprintf("Failed to update lock locally for file %s , file may be in use by another process, will "
                              "not do move on modify for file.\n",
                              path));
  }
  h.claimed = true;

  // From here every end gives back the claim and the share-mode entry.
  auto done = [&](std::string failure) {
    KeepAttributeWord(h);
    Release(h);
    if (!failure.empty()) return fail(std::move(failure));
    return out;
  };
  const auto created = GetCreateTime(path);
  std::string failure;
  auto modified = [&] {
    PutTimesBackUnlessChanged(h, created);
    out.Modified = true;
    return done("");
  };
  switch (ReadAndCompare(h, request.ChunkInfos, &failure)) {
    case Verdict::kSame: break;
    case Verdict::kModified: return modified();
    case Verdict::kFailed: return done(failure);
  }
  base::Result<std::string> check = CheckFileRequest(path, *mount, *sec_mount, h.st, nullptr);
  if (!check)
    return done(base::Sprintf("Error obtaining the primary and secondary volume information. Error = %v", check.error()));
  auto ids = getChunkIds(request.ChunkInfos);
  if (!ids) return done(base::Sprintf("Error getting the chunk ids for file %s. Error = %v", path, ids.error()));
  qlog::Debugf("Chunks %v for file %s: ", IdList(*ids), path);
  h.word = GetExtendedAttributeValue(path.c_str());
  if (h.word == -1) return done(base::Sprintf("Failed to move the stub file %s, err: %v", path,
                                              base::Error::New("the file's attributes cannot be read")));
  // The stub takes the times the file had before it was read; the primary keeps the ones
  // the read left until it is deleted, or gets them back when it stays.
  switch (Sign(h, request.FileId, std::move(*ids), &failure)) {
    case Verdict::kSame: break;
    case Verdict::kModified: return modified();
    case Verdict::kFailed: PutTimesBackUnlessChanged(h, created); return done(failure);
  }
  if (!StillIs(path, h.identity)) {
    Changed(h, "before its stub was made");
    return modified();
  }
  StubArgs args = StubOf(h, request.VolumeName, *sec_mount, *check);
  if (created && *created != 0) args.created = *created;
  // Creates the stub and removes the primary while the file is still held.
  if (const base::Error err = ManageStubFileCreation(args)) {
    if (err.As<FileChanged>()) return modified();
    PutTimesBackUnlessChanged(h, created);
    return done(base::Sprintf("Failed to move the stub file %s, err: %v", path, base::Error::New("stub move failed")));
  }
  return done("");
}

}  // namespace agents
