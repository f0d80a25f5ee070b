#include "clients/jex/agents/migrate/stub.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/platform/attrib.h"
#include "clients/jex/agents/platform/cbvsig.h"
#include "clients/jex/agents/platform/xattr_io.h"
#include "clients/jex/shared/timestamps.h"
#include "clients/jex/shared/xattrcopy.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/mount_table.h"

namespace agents {
namespace {

namespace fs = std::filesystem;

std::string TrimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void RemoveStub(const std::string& stub_path) {
  if (::unlink(stub_path.c_str()) != 0)
    qlog::Errorf("Could not remove secondary file %s with error %v. ", stub_path, ErrnoError(errno));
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

}  // namespace

bool TwoPass(const AdditionalInfo& extras) { return Flags().two_pass_migration && !extras.ShadowVolume.empty(); }

base::Error CreateDirAndCopyRights(const std::string& primary_root_slash, const std::string& secondary_root,
                                   const std::string& stub_path, bool two_pass) {
  qlog::Infof("CreateDirAndCopyRights : for file %s", stub_path);
  std::string d = fs::path(stub_path).parent_path().string();
  {
    // Created with every missing parent, mode 0777 before the umask; a failure shows when
    // the stub is created.
    std::error_code ec;
    fs::create_directories(d, ec);
  }
  if (two_pass) return {};
  const std::string s = TrimSlash(secondary_root);
  const fs::path sec(secondary_root);
  while (!d.empty() && d != s && d != "/" && d != ".") {
    const fs::path rel = fs::path(d).lexically_relative(sec);
    if (rel.empty() || *rel.begin() == "..") {
      auto err = base::Error::New("Rel: can't make " + d + " relative to " + secondary_root);
      qlog::Errorf("Could not find relative path of %s, aborting move stub file with error %v", d, err);
      return err;
    }
    const std::string src = (fs::path(primary_root_slash) / rel).lexically_normal().string();
    if (auto err = shared::CopyXattr(src, d, Metadata2Xattr)) {
      qlog::Errorf("Could not find relative path of %s, aborting move stub file with error %v", d, err);
      return err;
    }
    d = fs::path(d).parent_path().string();
  }
  return {};
}

int createStubFile(const std::string& path, const std::string& primary_root, const std::string& secondary_root,
                   const std::string& stub_path, std::uint32_t attribute_word, const struct stat& st, bool two_pass,
                   bool* created) {
  *created = false;
  qlog::Debugf("Creating stub file for %s in %s to %s filename %s", path, primary_root, secondary_root, stub_path);
  shared::TimeStampPair times;
  if (auto err = shared::GetFileTimeStamps(path, times)) {
    qlog::Errorf("Failed to get timestamps for file %s, error = %s. Aborting move stub file", path, err);
    return -1;
  }
  auto mount = vfs::GetMountPathFromVolumeName(primary_root);
  if (!mount) {
    qlog::Errorf("Could not create target directory for writing stub file %s, aborting move stub file. Error = %s", path,
                 mount.error());
    return -1;
  }
  if (auto err = CreateDirAndCopyRights(*mount + "/", secondary_root, stub_path, two_pass)) {
    qlog::Errorf("Could not create target directory for writing stub file %s, aborting move stub file. Error = %s", path,
                 err);
    return -1;
  }
  struct stat existing {};
  if (::lstat(stub_path.c_str(), &existing) == 0) {
    qlog::Errorf("Can not create stub file %s in secondary volume, file with same name exists. Aborting move file.",
                 stub_path);
    return -1;
  }
  // Exclusive creation: an entry that appears after the check above is never opened or
  // truncated, and only a stub made here is ever removed by the clean-up.
  const int fd = ::open(stub_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    if (e == EEXIST)
      qlog::Errorf("Can not create stub file %s in secondary volume, file with same name exists. Aborting move file.",
                   stub_path);
    else
      qlog::Errorf("Error creating stub-file %s, aborting move file.Error = %s", stub_path,
                   base::Error::FromErrno(e, "open", stub_path));
    return -1;
  }
  *created = true;
  const int trunc = ::ftruncate(fd, st.st_size);
  const int trunc_errno = errno;
  // The stub keeps the primary's owner, group and mode for the recall to give back; owner
  // first, as a change of owner clears the set-id bits.
  const int owned = trunc == 0 && (::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, st.st_mode & 07777) != 0)
                        ? errno
                        : 0;
  ::close(fd);
  if (trunc != 0) {
    qlog::Errorf("Error making sparse file %s with size: %d, aborting move stub file. Error = %s", stub_path,
                 static_cast<std::int64_t>(st.st_size), base::Error::FromErrno(trunc_errno, "truncate", stub_path));
    return -1;
  }
  if (owned != 0) {
    qlog::Errorf("Could not give stub file %s the owner, group and mode of %s, aborting move stub file. Error = %s",
                 stub_path, path, base::Error::FromErrno(owned, "chown", stub_path));
    return -1;
  }
  if (!two_pass) {
    if (auto err = shared::CopyAllAttributes(path, stub_path)) {
      qlog::Errorf("Could not copy attributes for file %s, error = %s, aborting move stub file", stub_path, err);
      return -1;
    }
    if (auto err = shared::CopyXattr(path, stub_path, Metadata2Xattr))
      qlog::Errorf("Could not copy velmark.metadata2 attribute for file %s, error = %s\n", stub_path, err);
  }
  if (auto err = shared::SetFileTimeStamps(stub_path, times)) {
    qlog::Errorf("Could not set accesstime & modify time for file %s, error = %s, aborting move stub file", stub_path,
                 err);
    return -1;
  }
  if (setStatXattr(stub_path.c_str(), static_cast<std::int32_t>(attribute_word))) {
    qlog::Errorf("Could not restore file attributes for file %s to stub file %s, aborting move stub file. Error = %s",
                 path, stub_path, base::Error{});
    return -1;
  }
  return 0;
}

int CreateStubFileWithMgBitSet(const StubArgs& a) {
  qlog::Infof("CreateStubFileWithMgBitSet: %s %s %s %s %s %s %s", a.path, a.primary_root, a.secondary_root,
              a.stub_path, a.extras.ShadowVolume, a.extras.Primary, a.extras.ShadowVolume);
  bool created = false;
  if (createStubFile(a.path, a.primary_root, a.secondary_root, a.stub_path, a.attribute_word, a.st, TwoPass(a.extras),
                     &created) != 0) {
    qlog::Errorf("Could not create stub file %s, aborting move stub file %s. ", a.stub_path, a.path);
    if (created) RemoveStub(a.stub_path);
    return -1;
  }
  if (auto err = SetMigrateBit(a.stub_path, true)) {
    qlog::Errorf("Could not set migrate attribute for file %s, aborting move stub file . Error = %v", a.stub_path, err);
    RemoveStub(a.stub_path);
    return -1;
  }
  return 0;
}

namespace {

int DeletePrimary(const StubArgs& a, const char* success_text_kind) {
  if (!a.extras.ShadowVolume.empty()) return 0;
  auto changed = [&](bool purge_set) {
    qlog::Errorf("File %s changed before its primary copy was deleted, it is kept and its stub %s removed", a.path,
                 a.stub_path);
    RemoveStub(a.stub_path);
    if (purge_set && ReSetImmediatePurgeProperty(a.path))
      qlog::Errorf("Failed to set immediate purge bit for file in primary volume - %s . Please purge the file manually.",
                   a.path);
    return -1;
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
    return 0;
  };
  if (!PrimaryUnchanged(a, false)) return changed(true);
  if (::unlink(a.path.c_str()) == 0) return deleted();
  qlog::Errorf("Failed to delete file %s from primary. Error = %v", a.path, ErrnoError(errno));
  auto reset_purge = [&] {
    if (ReSetImmediatePurgeProperty(a.path))
      qlog::Errorf("Failed to set immediate purge bit for file in primary volume - %s . Please purge the file manually.",
                   a.path);
  };
  if (RemoveReadOnlyProperty(a.path.c_str(), static_cast<std::int32_t>(a.attribute_word))) {
    qlog::Errorf("Failed to prepare file %s for delete, error = %d", a.path, -1);
    ::unlink(a.stub_path.c_str());
    reset_purge();
    return -1;
  }
  if (!PrimaryUnchanged(a, false)) return changed(true);
  if (::unlink(a.path.c_str()) == 0) return deleted();
  qlog::Errorf("Failed to delete file %s from primary. Error = %v", a.path, ErrnoError(errno));
  RemoveStub(a.stub_path);
  reset_purge();
  return -1;
}

}  // namespace

int DeletePrimeryFile(const StubArgs& a) {
  qlog::Infof("DeletePrimeryFile: %s %s %s %s %s %s %s", a.path, a.primary_root, a.secondary_root, a.stub_path,
              a.extras.ShadowVolume, a.extras.Primary, a.extras.ShadowVolume);
  return DeletePrimary(a, "delete");
}

int ManageStubFileCreation(const StubArgs& a) {
  qlog::Infof("Moving stub %s %s %s %s %s %s %s", a.path, a.primary_root, a.secondary_root, a.stub_path,
              a.extras.ShadowVolume, a.extras.Primary, a.extras.ShadowVolume);
  bool created = false;
  if (createStubFile(a.path, a.primary_root, a.secondary_root, a.stub_path, a.attribute_word, a.st, TwoPass(a.extras),
                     &created) != 0) {
    qlog::Errorf("Could not create stub file %s, aborting move stub file %s. ", a.stub_path, a.path);
    if (created) RemoveStub(a.stub_path);
    return -1;
  }
  if (auto err = SetMigrateBit(a.stub_path, true)) {
    qlog::Errorf("Could not set migrate attribute for file %s, aborting move stub file . Error = %v", a.stub_path, err);
    RemoveStub(a.stub_path);
    return -1;
  }
  return DeletePrimary(a, "manage");
}

}  // namespace agents
