#include "clients/jex/agents/migrate/stub.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/unique_fd.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/platform/fileLocks.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/shared/timestamps.h"
#include "clients/jex/shared/uuid.h"
#include "clients/jex/shared/xattrcopy.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/mount_table.h"

namespace agents {

struct StubFolder {
  explicit StubFolder(int descriptor) : fd(descriptor) {}
  ~StubFolder() { ::close(fd); }
  StubFolder(const StubFolder&) = delete;
  StubFolder& operator=(const StubFolder&) = delete;
  const int fd;
};

namespace {

namespace fs = std::filesystem;

// The last part of a path: a stub's or its temporary file's name in their folder.
std::string NameIn(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens a stub folder (following a link to it, as its creation did): null with errno set when
// it cannot be opened.
std::shared_ptr<StubFolder> OpenFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<StubFolder>(fd);
}

std::string TrimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void RemoveStub(const std::string& stub_path) {
  if (auto err = RemoveStubFile(stub_path))
    qlog::Errorf("Could not remove secondary file %s with error %v. ", stub_path, err);
}

// Whether the primary still is the file whose data was sent. Our own attribute changes move
// the change time, so after them only the inode, size and modification time are compared.
bool PrimaryUnchanged(const StubArgs& a, bool with_ctime) {
  if (!a.identity) return true;
  struct stat now {};
  if (::lstat(a.path.c_str(), &now) != 0) return false;
  FileIdentity id = IdentityOf(now);
  if (!with_ctime) id.ctime = a.identity->ctime;
  return id == *a.identity;
}

// The primary's attributes, as the data step read them, written onto the open stub the way
// shared::CopyAllAttributes copies them: an empty value is left out, a failed write does not
// stop the others, and the same diagnostics go to standard output and error.
base::Error WriteAttributes(const std::string& primary, const std::vector<XattrEntry>& xattrs, int fd) {
  if (xattrs.empty()) {
    std::printf("%s has no attributes.\n", primary.c_str());
    return {};
  }
  base::Error last;
  for (const XattrEntry& e : xattrs) {
    // The attribute record is given whole later on (StubRecord), with what the copy would bring.
    if (e.name == KbpstatXattr) continue;
    if (base::Error err = shared::WriteCopiedXattr(fd, e.name.c_str(), e.value)) last = std::move(err);
  }
  return last;
}

// The primary's velmark.kbpstat record among the attributes the data step read, decoded.
std::optional<yvk_kbpstat_v2> PrimaryRecord(const StubArgs& a) {
  if (!a.xattrs) return std::nullopt;
  for (const XattrEntry& e : *a.xattrs) {
    if (e.name != KbpstatXattr) continue;
    auto v = DecodeKbpstatV2(std::span(reinterpret_cast<const std::uint8_t*>(e.value.data()), e.value.size()));
    if (v) return *v;
  }
  return std::nullopt;
}

// The stub's velmark.kbpstat record, written once: the primary's attribute word without its
// read-only bits and with the migrated bit (only that bit when the primary had no word), and
// its creation time with the modification and access times of the primary's record (which the
// stub was just given) when those are known. False in `whole` when the creation time must be
// written on its own afterwards.
KbpstatFields StubRecord(const StubArgs& a, bool& whole) {
  KbpstatFields f;
  if (a.attribute_word == 0xFFFFFFFF) {
    f.attributes = KbpstatAttributeBits::Migrated;
    f.attr_mask = KbpstatAttributeBits::Migrated;
  } else {
    f.attributes = (a.attribute_word & ~static_cast<std::uint32_t>(KbpstatAttributeBits::ReadOnlyBits)) |
                   KbpstatAttributeBits::Migrated;
    f.attr_mask = 0x00000000FFFFFFFF;
  }
  whole = true;
  if (!a.created) return f;
  const std::optional<yvk_kbpstat_v2> primary = PrimaryRecord(a);
  if (!primary) {
    whole = false;
    return f;
  }
  f.times = true;
  f.created = *a.created;
  f.modified = primary->Vkx_modified;
  f.accessed = primary->Vkx_accessed;
  return f;
}

// What this process's new files are given: its owner, the group of its own or of a folder
// that passes its group on, and mode 0666 less its file-creation mask (read once; unknown
// when it cannot be read).
std::optional<mode_t> CreationMask() {
  static const std::optional<mode_t> mask = []() -> std::optional<mode_t> {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("Umask:")) continue;
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }();
  return mask;
}

// A stub's folder as last made sure of: when, what a file created in it is given, and the
// folder itself, open, when it is kept open for the stubs that follow.
struct FolderFacts {
  base::Clock::TimePoint at;
  gid_t group = 0;        // the group a new file takes
  bool plain = false;     // no default access list that would change a new file's mode
  std::shared_ptr<StubFolder> dir;
};

// The stub folders made sure of (made, their rights copied) in the last second: the stubs of
// one folder made in that time do not ask again, and those of a migration run are created,
// renamed and synced through the folder's one descriptor. At most kMostHeld folders are held
// open at once; the others are opened for each stub.
class StubFolders {
 public:
  static constexpr auto kKept = std::chrono::seconds(1);
  static constexpr std::size_t kMostHeld = 64;
  std::optional<FolderFacts> Fresh(base::Clock& clock, const std::string& folder) {
    const auto now = clock.Now();
    std::lock_guard lock(mu_);
    auto it = folders_.find(folder);
    if (it == folders_.end() || now - it->second.at >= kKept || now < it->second.at) return std::nullopt;
    return it->second;
  }
  void Note(const std::string& folder, FolderFacts facts, bool hold) {
    std::lock_guard lock(mu_);
    auto expired = [&](const auto& f) { return facts.at - f.second.at >= kKept; };
    if (folders_.size() > 4096) Drop(expired);
    DropOne(folder);
    if (hold && held_ >= kMostHeld) Drop(expired);
    if (hold && held_ < kMostHeld)
      ++held_;
    else
      facts.dir = nullptr;
    folders_[folder] = std::move(facts);
  }
  void Forget(const std::string& folder) {
    std::lock_guard lock(mu_);
    DropOne(folder);
  }
  void Release() {
    std::lock_guard lock(mu_);
    folders_.clear();
    held_ = 0;
  }

 private:
  template <class Pred>
  void Drop(Pred pred) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (!pred(*it)) {
        ++it;
        continue;
      }
      if (it->second.dir) --held_;
      it = folders_.erase(it);
    }
  }
  void DropOne(const std::string& folder) {
    auto it = folders_.find(folder);
    if (it == folders_.end()) return;
    if (it->second.dir) --held_;
    folders_.erase(it);
  }
  std::mutex mu_;
  std::map<std::string, FolderFacts> folders_;
  std::size_t held_ = 0;  // entries holding their folder open
};

StubFolders& Folders() {
  static StubFolders* folders = new StubFolders();  // outlives every worker
  return *folders;
}

// Opens and looks at a stub folder just made sure of.
std::optional<FolderFacts> LookAtFolder(base::Clock& clock, const std::string& folder) {
  std::shared_ptr<StubFolder> dir = OpenFolder(folder);
  struct stat st {};
  if (!dir || ::fstat(dir->fd, &st) != 0) return std::nullopt;
  FolderFacts f;
  f.at = clock.Now();
  f.group = (st.st_mode & S_ISGID) ? st.st_gid : ::getegid();
  const ssize_t acl = ::fgetxattr(dir->fd, "system.posix_acl_default", nullptr, 0);
  f.plain = acl < 0 && (errno == ENODATA || errno == ENOTSUP);
  f.dir = std::move(dir);
  return f;
}

// Whether `xattrs` holds `name` with a value (which WriteAttributes then wrote).
bool HasValue(const std::vector<XattrEntry>& xattrs, std::string_view name) {
  return std::any_of(xattrs.begin(), xattrs.end(), [&](const XattrEntry& e) { return e.name == name && !e.value.empty(); });
}

// velmark.metadata2 of the primary folder `src` copied onto the secondary folder `dst`, with
// shared::CopyXattr's results and diagnostics, except that a folder already holding the same
// value is not written again: the write would leave the same bytes, and it takes the folder's
// lock, which the creation of every other stub in that folder waits for.
base::Error CopyRights(const std::string& src, const std::string& dst) {
  char value[1024];
  const ssize_t n = ::getxattr(src.c_str(), Metadata2Xattr, value, sizeof value);
  if (n < 0 && errno == ERANGE) return shared::CopyXattr(src, dst, Metadata2Xattr);  // a larger value
  if (n < 0) {
    std::perror("getxattr");
    return shared::XattrCopyFailed(shared::XattrStep::kRead);
  }
  if (n == 0) {
    std::printf("<no value>\n");
    return {};
  }
  char held[sizeof value];
  const ssize_t m = ::getxattr(dst.c_str(), Metadata2Xattr, held, sizeof held);
  if (m == n && std::memcmp(held, value, static_cast<std::size_t>(n)) == 0) return {};
  if (::setxattr(dst.c_str(), Metadata2Xattr, value, static_cast<std::size_t>(n), 0) != 0) {
    std::perror("setxattr");
    return shared::XattrCopyFailed(shared::XattrStep::kWrite);
  }
  return {};
}

// Syncs the folder the stub was renamed in, so that its new name is on disk; a volume that
// cannot sync a folder is taken to keep its renames.
void SyncFolder(const StubFolder& dir, const std::string& stub_path) {
  if (::fsync(dir.fd) != 0 && errno != EINVAL && errno != ENOSYS)
    qlog::Errorf("Could not sync folder %s, error = %v", fs::path(stub_path).parent_path().string(), ErrnoError(errno));
}

// Makes the folder `folder` below the secondary root `root` (both without a trailing "/"),
// one missing folder at a time from the root's descriptor, never following a link. The root
// itself must be there: a volume that went is never made again as a folder.
base::Error MakeFoldersBelow(const std::string& root, const std::string& folder) {
  base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return base::Error::FromErrno(errno, "open", root);
  if (folder == root) return {};
  const fs::path rel = fs::path(folder).lexically_relative(root);
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
    return base::Error::New("Rel: can't make " + folder + " relative to " + root);
  for (const fs::path& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return base::Error::FromErrno(errno, "mkdir", folder);
    base::UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return base::Error::FromErrno(errno, "open", folder);
    dir = std::move(next);
  }
  return {};
}

// The secondary that a primary's pair marker names, read again only when the marker is no
// longer the file last read (markers are written whole, so a new content is a new file): the
// check of each stub costs one look at the marker. Empty when it names none.
std::string MarkedSecondary(const vfs::MountTable& table, const std::string& primary, bool shadow) {
  struct Reading {
    base::FileIdentity marker;
    std::string secondary;
  };
  static std::mutex mu;
  static auto* readings = new std::map<std::string, Reading>();  // outlives every worker
  const base::Result<std::string> mount = table.MountPathFromVolumeName(primary);
  if (!mount) return {};
  const std::string marker = *mount + (shadow ? "/._VELMARK/.vol.pxt" : "/._VELMARK/.vol.kiv");
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const base::FileIdentity now = base::IdentityOf(st);
  {
    std::lock_guard lock(mu);
    auto it = readings->find(marker);
    if (it != readings->end() && it->second.marker == now) return it->second.secondary;
  }
  const base::Result<std::string> named = table.SecondaryName(primary, shadow);
  std::string secondary = named ? *named : std::string();
  struct stat after {};
  std::lock_guard lock(mu);
  // Kept only when the marker did not change while it was read.
  if (::lstat(marker.c_str(), &after) == 0 && base::IdentityOf(after) == now) {
    if (readings->size() > 256) readings->clear();
    (*readings)[marker] = Reading{now, secondary};
  }
  return secondary;
}

// Proves, right before a stub is put in place, that the folder it was built in (when given)
// lies below the secondary root of its run (a.secondary), and that the root still is that volume: the same
// device and inode, mounted at that path, the primary's pair marker naming it. Without
// a.secondary, the volume mounted there now is taken, and the marker of the primary that the
// extras name. A SecondaryGone error otherwise.
base::Error CheckSecondaryRoot(const StubArgs& a, const StubFolder* folder) {
  const std::string root = TrimSlash(a.secondary_root);
  auto gone = [&](const std::string& why) {
    const std::string text = base::Sprintf("secondary volume root %s %s: stub file %s is not made", root, why, a.stub_path);
    qlog::Errorf("%s", text);
    return base::Error(std::make_shared<SecondaryGone>(text));
  };
  // Opened as a place only: neither this nor the folder below asks the volume to open them.
  base::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0) return gone("is gone");
  if (a.secondary && (st.st_dev != a.secondary->dev || st.st_ino != a.secondary->ino))
    return gone("is no longer the volume the run resolved");
  const auto table = (a.env ? *a.env : CurrentEnv()).mount_tables.Current();
  const base::Result<std::string> mounted = table->BareVolumeFromMountPath(root);
  if (!mounted || mounted->empty()) return gone("is no longer mounted");
  if (a.secondary && !base::EqualFoldAscii(*mounted, a.secondary->secondary))
    return gone(base::Sprintf("holds volume %s, not %s", *mounted, a.secondary->secondary));
  // The primary's pair marker, read now, still names this volume.
  const std::string primary = a.secondary ? a.secondary->primary : a.extras.Primary;
  if (!primary.empty()) {
    const bool shadow = a.secondary ? a.secondary->shadow : !a.extras.ShadowVolume.empty();
    if (!base::EqualFoldAscii(MarkedSecondary(*table, primary, shadow), *mounted))
      return gone(base::Sprintf("is no longer paired with primary volume %s", primary));
  }
  if (folder == nullptr) return {};
  // The folder, reached from the root without a link and without leaving it, is the one the
  // stub was built in.
  const std::string parent = fs::path(a.stub_path).parent_path().string();
  const fs::path rel = parent == root ? fs::path(".") : fs::path(parent).lexically_relative(root);
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  base::UniqueFd below(static_cast<int>(::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how)));
  struct stat want {}, got {};
  if (rel.empty() || !below.valid() || ::fstat(below.get(), &got) != 0 || ::fstat(folder->fd, &want) != 0 ||
      got.st_dev != want.st_dev || got.st_ino != want.st_ino)
    return gone(base::Sprintf("no longer holds the folder of stub file %s", a.stub_path));
  return {};
}

// Removes the temporary stub from the folder it was created in.
void RemoveTemporary(const StubBuild& b) {
  if (b.folder && ::unlinkat(b.folder->fd, NameIn(b.temporary).c_str(), 0) == 0) return;
  RemoveStub(b.temporary);
}

// The file id the stub's temporary name carries: its .cbvsig's, as handed in or as the primary
// holds it; a random one for a primary that names none.
std::string TemporaryId(const StubArgs& a) {
  if (a.xattrs) {
    for (const XattrEntry& e : *a.xattrs) {
      if (e.name == CbvSigXattr && e.value.size() >= 16)
        return shared::UUID::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(e.value.data()), 16)).String();
    }
  }
  std::string id = CbvSigFileId(a.path);
  return id.empty() ? RandomFileId() : id;
}

}  // namespace

StubBuild::~StubBuild() {
  if (fd >= 0) ::close(fd);
  if (claimed != nullptr) claimed->Free(temporary);
}

bool TwoPass(const AgentFlags& flags, const AdditionalInfo& extras) {
  return flags.two_pass_migration && !extras.ShadowVolume.empty();
}

base::Error CreateDirAndCopyRights(const std::string& primary_root_slash, const std::string& secondary_root,
                                   const std::string& stub_path, bool two_pass) {
  qlog::Infof("CreateDirAndCopyRights : for file %s", stub_path);
  std::string d = fs::path(stub_path).parent_path().string();
  const std::string s = TrimSlash(secondary_root);
  const fs::path sec(secondary_root);
  if (base::Error err = MakeFoldersBelow(s, d)) {
    qlog::Errorf("Could not create the folders of stub file %s below %s, error = %v", stub_path, s, err);
    return err;
  }
  if (two_pass) return {};
  while (!d.empty() && d != s && d != "/" && d != ".") {
    const fs::path rel = fs::path(d).lexically_relative(sec);
    if (rel.empty() || *rel.begin() == "..") {
      auto err = base::Error::New("Rel: can't make " + d + " relative to " + secondary_root);
      qlog::Errorf("Could not find relative path of %s, aborting move stub file with error %v", d, err);
      return err;
    }
    const std::string src = (fs::path(primary_root_slash) / rel).lexically_normal().string();
    if (auto err = CopyRights(src, d)) {
      qlog::Errorf("Could not find relative path of %s, aborting move stub file with error %v", d, err);
      return err;
    }
    d = fs::path(d).parent_path().string();
  }
  return {};
}

base::Error createStubFile(const StubArgs& a, bool two_pass, StubBuild& b) {
  const std::string& path = a.path;
  const std::string& stub_path = a.stub_path;
  qlog::Debugf("Creating stub file for %s in %s to %s filename %s", path, a.primary_root, a.secondary_root, stub_path);
  shared::TimeStampPair times;
  if (a.times) {
    times = *a.times;
  } else if (auto err = shared::GetFileTimeStamps(path, times)) {
    qlog::Errorf("Failed to get timestamps for file %s, error = %s. Aborting move stub file", path, err);
    return err;
  }
  const base::Result<std::string> mount =
      a.primary_mount ? *a.primary_mount : vfs::GetMountPathFromVolumeName(a.primary_root);
  if (!mount) {
    qlog::Errorf("Could not create target directory for writing stub file %s, aborting move stub file. Error = %s", path,
                 mount.error());
    return mount.error();
  }
  const std::string folder = fs::path(stub_path).parent_path().string();
  base::Clock& clock = a.env ? a.env->Clock() : CurrentEnv().Clock();
  std::optional<FolderFacts> facts = Folders().Fresh(clock, folder);
  auto make_folder = [&]() -> base::Error {
    if (auto err = CreateDirAndCopyRights(*mount + "/", a.secondary_root, stub_path, two_pass)) {
      qlog::Errorf("Could not create target directory for writing stub file %s, aborting move stub file. Error = %s",
                   path, err);
      return err;
    }
    facts = LookAtFolder(clock, folder);
    if (facts) Folders().Note(folder, *facts, a.hold_folder);
    return {};
  };
  if (!facts) {
    if (auto err = make_folder()) return err;
  }
  auto exists = [&](const std::string& name) {
    qlog::Errorf("Can not create stub file %s in secondary volume, file with same name exists. Aborting move file.",
                 name);
    return base::Error::New(base::Sprintf("file %s exists", name));
  };
  // An entry at the stub's name is not looked for here: the rename into place never replaces
  // one, and the caller's check just before has refused a file whose stub name was taken.
  // The temporary stub is claimed while it is built, so that a recall meeting it leaves it
  // alone; a leftover of an earlier try for the same file gives way to it.
  b.temporary = StubTemporaryPath(stub_path, TemporaryId(a));
  if (!a.env->files_in_use.Use(b.temporary)) {
    qlog::Errorf("Will not create stub file %s, its temporary file %s is used by some other process", stub_path,
                 b.temporary);
    return base::Error::New(base::Sprintf("file %s is in use", b.temporary));
  }
  b.claimed = &a.env->files_in_use;
  // Exclusive creation without following links: an entry of any type at the temporary name
  // that is not the agent's is never opened or truncated, and only a stub made here is ever
  // removed by the clean-up. It is created in the folder as opened, so that the rename and the
  // sync that follow act on the folder it is in.
  const std::string temporary_name = NameIn(b.temporary);
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    b.folder = facts && facts->dir ? facts->dir : OpenFolder(folder);
    if (b.folder) fd = ::openat(b.folder->fd, temporary_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    const int e = errno;
    b.folder = nullptr;
    if (e == EEXIST && attempt == 0 && RemoveStubLeftover(b.temporary)) continue;
    // A folder taken as made may have gone since.
    if (e == ENOENT && attempt == 0) {
      Folders().Forget(folder);
      if (auto err = make_folder()) return err;
      continue;
    }
    if (e == EEXIST) return exists(b.temporary);
    auto err = base::Error::FromErrno(e, "open", b.temporary);
    qlog::Errorf("Error creating stub-file %s, aborting move file.Error = %s", b.temporary, err);
    return err;
  }
  b.fd = fd;
  if (::ftruncate(fd, a.st.st_size) != 0) {
    auto err = base::Error::FromErrno(errno, "truncate", b.temporary);
    qlog::Errorf("Error making sparse file %s with size: %d, aborting move stub file. Error = %s", stub_path,
                 static_cast<std::int64_t>(a.st.st_size), err);
    return err;
  }
  // The stub keeps the primary's owner, group and mode for the recall to give back; owner
  // first, as a change of owner clears the set-id bits. What the creation gave it already is
  // not asked for again.
  const std::optional<mode_t> mask = CreationMask();
  const bool owned = facts && a.st.st_uid == ::geteuid() && a.st.st_gid == facts->group;
  const bool moded = owned && mask && facts->plain && (a.st.st_mode & 07777) == (0666 & ~*mask);
  if ((!owned && ::fchown(fd, a.st.st_uid, a.st.st_gid) != 0) ||
      (!moded && ::fchmod(fd, a.st.st_mode & 07777) != 0)) {
    auto err = base::Error::FromErrno(errno, "chown", stub_path);
    qlog::Errorf("Could not give stub file %s the owner, group and mode of %s, aborting move stub file. Error = %s",
                 stub_path, path, err);
    return err;
  }
  if (!two_pass) {
    base::Error copied =
        a.xattrs ? WriteAttributes(path, *a.xattrs, fd) : shared::CopyAllAttributes(path, b.temporary);
    if (copied) {
      qlog::Errorf("Could not copy attributes for file %s, error = %s, aborting move stub file", stub_path, copied);
      return copied;
    }
    // velmark.metadata2 once more on its own; a value already written with the others is the
    // same value.
    if (!a.xattrs || !HasValue(*a.xattrs, Metadata2Xattr)) {
      if (auto err = shared::CopyXattr(path, b.temporary, Metadata2Xattr))
        qlog::Errorf("Could not copy velmark.metadata2 attribute for file %s, error = %s\n", stub_path, err);
    }
  }
  if (auto err = shared::SetFileTimeStamps(fd, stub_path, times)) {
    qlog::Errorf("Could not set accesstime & modify time for file %s, error = %s, aborting move stub file", stub_path,
                 err);
    return err;
  }
  // The read-only bits would refuse the rename into place: the stub takes them once it is there.
  bool whole = true;
  if (auto err = WriteKbpstat(fd, b.temporary, StubRecord(a, whole))) {
    qlog::Errorf("Could not restore file attributes for file %s to stub file %s, aborting move stub file. Error = %s",
                 path, stub_path, base::Error{});
    return err;
  }
  if (!whole) (void)SetCreateTime(fd, b.temporary, *a.created);
  return {};
}

namespace {

// The stub half: the stub is built whole under its temporary name, marked migrated, synced,
// and only then renamed to its name (never over an entry that appeared there), where it takes
// its read-only bits. `b` stays open for the caller.
base::Error MakeStub(const StubArgs& a, StubBuild& b) {
  auto fail = [&](base::Error err) {
    if (b.fd >= 0) RemoveTemporary(b);
    return err;
  };
  if (auto err = createStubFile(a, TwoPass(a.env->flags, a.extras), b)) {
    qlog::Errorf("Could not create stub file %s, aborting move stub file %s. ", a.stub_path, a.path);
    // A secondary that went is told apart from a failure of this stub alone.
    if (auto gone = CheckSecondaryRoot(a, nullptr)) return fail(gone);
    return fail(err);
  }
  if (::fsync(b.fd) != 0) {
    auto err = base::Error::FromErrno(errno, "fsync", b.temporary);
    qlog::Errorf("Could not sync stub file %s, aborting move stub file. Error = %v", b.temporary, err);
    return fail(err);
  }
  if (auto err = CheckSecondaryRoot(a, b.folder.get())) return fail(err);
  if (::renameat2(b.folder->fd, NameIn(b.temporary).c_str(), b.folder->fd, NameIn(a.stub_path).c_str(),
                  RENAME_NOREPLACE) != 0) {
    const int e = errno;
    if (e == EEXIST) {
      qlog::Errorf("Can not create stub file %s in secondary volume, file with same name exists. Aborting move file.",
                   a.stub_path);
    } else {
      qlog::Errorf("Could not rename stub file %s to %s, aborting move stub file. Error = %v", b.temporary, a.stub_path,
                   ErrnoError(e));
    }
    return fail(base::Error::FromErrno(e, "rename", b.temporary));
  }
  if (RestoreReadOnlyBits(b.fd, a.stub_path, a.attribute_word)) {
    RemoveStub(a.stub_path);
    return base::Error::New(base::Sprintf("stub file %s did not take its read-only bits", a.stub_path));
  }
  // The new name is on disk before the primary can go.
  SyncFolder(*b.folder, a.stub_path);
  return {};
}

}  // namespace

void ReleaseStubFolders() { Folders().Release(); }

base::Error CreateStubFileWithMgBitSet(const StubArgs& a) {
  qlog::Infof("CreateStubFileWithMgBitSet: %s %s %s %s %s %s %s", a.path, a.primary_root, a.secondary_root,
              a.stub_path, a.extras.ShadowVolume, a.extras.Primary, a.extras.ShadowVolume);
  StubBuild stub;
  return MakeStub(a, stub);
}

namespace {

base::Error DeletePrimary(const StubArgs& a, const char* success_text_kind) {
  if (!a.extras.ShadowVolume.empty()) return {};
  auto changed = [&](bool purge_set) {
    qlog::Errorf("File %s changed before its primary copy was deleted, it is kept and its stub %s removed", a.path,
                 a.stub_path);
    RemoveStub(a.stub_path);
    if (purge_set && ReSetImmediatePurgeProperty(a.path))
      qlog::Errorf("Failed to set immediate purge bit for file in primary volume - %s . Please purge the file manually.",
                   a.path);
    return base::Error(
        std::make_shared<FileChanged>(base::Sprintf("file %s changed before its primary copy was deleted", a.path)));
  };
  if (!PrimaryUnchanged(a, true)) return changed(false);
  if (SetImmediatePurgeProperty(a.path.c_str(), static_cast<std::int32_t>(a.attribute_word)))
    qlog::Errorf("Failed to set immediate purge bit for file in primary volume - %s . Please purge the file manually.",
                 a.path);
  auto deleted = [&] {
    if (std::string_view(success_text_kind) == "manage")
      qlog::Debugf("Deleted file %s from primary. ", a.path);
    else
      qlog::Debugf("Deleted file %s from primary", a.path);
    return base::Error{};
  };
  if (!PrimaryUnchanged(a, false)) return changed(true);
  if (::unlink(a.path.c_str()) == 0) return deleted();
  qlog::Errorf("Failed to delete file %s from primary. Error = %v", a.path, ErrnoError(errno));
  auto reset_purge = [&] {
    if (ReSetImmediatePurgeProperty(a.path))
      qlog::Errorf("Failed to set immediate purge bit for file in primary volume - %s . Please purge the file manually.",
                   a.path);
  };
  if (auto err = RemoveReadOnlyProperty(a.path.c_str(), static_cast<std::int32_t>(a.attribute_word))) {
    qlog::Errorf("Failed to prepare file %s for delete, error = %d", a.path, -1);
    (void)RemoveStubFile(a.stub_path);
    reset_purge();
    return err;
  }
  // From here on a primary that stays gets back the read-only bits just cleared.
  if (!PrimaryUnchanged(a, false)) {
    base::Error err = changed(true);
    KeepReadOnlyBits(a.path, a.attribute_word, a.identity);
    return err;
  }
  if (::unlink(a.path.c_str()) == 0) return deleted();
  const base::Error err = ErrnoError(errno);
  qlog::Errorf("Failed to delete file %s from primary. Error = %v", a.path, err);
  RemoveStub(a.stub_path);
  reset_purge();
  KeepReadOnlyBits(a.path, a.attribute_word, a.identity);
  return err;
}

}  // namespace

void KeepReadOnlyBits(const std::string& path, std::uint32_t attribute_word,
                      const std::optional<FileIdentity>& identity) {
  struct stat st {};
  if (identity && (::lstat(path.c_str(), &st) != 0 || st.st_dev != identity->dev || st.st_ino != identity->ino))
    return;
  (void)RestoreReadOnlyBits(-1, path, attribute_word);
}

base::Error DeletePrimeryFile(const StubArgs& a) {
  qlog::Infof("DeletePrimeryFile: %s %s %s %s %s %s %s", a.path, a.primary_root, a.secondary_root, a.stub_path,
              a.extras.ShadowVolume, a.extras.Primary, a.extras.ShadowVolume);
  return DeletePrimary(a, "delete");
}

base::Error ManageStubFileCreation(const StubArgs& a) {
  qlog::Infof("Moving stub %s %s %s %s %s %s %s", a.path, a.primary_root, a.secondary_root, a.stub_path,
              a.extras.ShadowVolume, a.extras.Primary, a.extras.ShadowVolume);
  StubBuild stub;
  if (auto err = MakeStub(a, stub)) return err;
  return DeletePrimary(a, "manage");
}

}  // namespace agents
