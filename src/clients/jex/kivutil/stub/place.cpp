/*
 * Decides what sits at a name of an open folder, then acts on that name only while it still holds
 * the file that was examined. examineStubPlace records the identity and access time that later
 * calls compare against. OpenExamined, StillExamined and RemoveExamined each check that identity
 * again before using the name, and fail with kAborted through Changed when it differs. A regular
 * file counts as a stub only when its kbpstat attribute decodes and carries the migrated bit.
 */
#include "clients/jex/kivutil/stub/place.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "base/gofmt.h"
#include "clients/jex/volfmt/attrib.h"
#include "clients/jex/volfmt/xattr_io.h"

namespace processors {
namespace {

base::Error Changed(const std::string& path) {
  return base::Error::WithCode(base::ErrorCode::kAborted,
                               base::Sprintf("%s changed since it was examined, left as it is", path));
}

bool MigratedBitSet(int fd) {
  auto rec = volfmt::ReadXattr(fd, volfmt::KbpstatXattr);
  // An absent or undecodable record counts as not migrated, so such a file is reported as
  // kNotAStub.
  if (!rec) return false;
  auto view = volfmt::DecodeYvkKbpstatV1(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(rec->data()), rec->size()));
  return view && (view->Vkx_file_attributes & volfmt::KbpstatAttributeBits::Migrated) != 0;
}

}  // namespace

base::Error LeftAsItIs(const std::string& path, std::string_view why) {
  return base::Error::New(base::Sprintf("%s %s, left as it is", path, why));
}

base::Result<StubPlace> examineStubPlace(const Folder& folder, const std::string& name) {
  StubPlace place;
  struct stat st{};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return base::Fail(base::Error::FromErrno(errno, "lstat", folder.PathOf(name)));
    // A missing name is not an error: the place comes back with its default kind, kAbsent.
    return place;
  }
  place.identity = IdentityOf(st);
  place.atime = st.st_atim;
  // This is set before the type check, so directories, links and other non-regular entries come
  // back as kNotAStub with their identity.
  place.kind = StubPlace::kNotAStub;
  if (!S_ISREG(st.st_mode)) return place;
  // The attribute is read through a descriptor checked against the stat just taken; if the name
  // was swapped meanwhile, the result is kAborted.
  auto fd = OpenExamined(folder, name, place.identity);
  if (!fd) return base::Fail(fd.error());
  if (MigratedBitSet(fd->get())) place.kind = StubPlace::kStub;
  return place;
}

base::Result<base::UniqueFd> OpenExamined(const Folder& folder, const std::string& name, const FileIdentity& examined) {
  base::UniqueFd fd(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // With O_NOFOLLOW, a symbolic link now at the name fails with ELOOP; that and a vanished name
    // both mean the examined file is gone.
    if (errno == ELOOP || errno == ENOENT) return base::Fail(Changed(folder.PathOf(name)));
    return base::Fail(base::Error::FromErrno(errno, "open", folder.PathOf(name)));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !(IdentityOf(st) == examined)) return base::Fail(Changed(folder.PathOf(name)));
  return fd;
}

bool StillExamined(const Folder& folder, const std::string& name, const FileIdentity& examined) {
  struct stat st{};
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IdentityOf(st) == examined;
}

base::Error RemoveExamined(const Folder& folder, const std::string& name, const FileIdentity& examined) {
  BeforeStep("remove", folder.PathOf(name));
  if (!StillExamined(folder, name, examined)) return Changed(folder.PathOf(name));
  if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) return {};
  const int err = errno;
  // Only permission errors can come from the read-only bits, so any other unlink failure is
  // returned as it is.
  if (err != EPERM && err != EACCES) return volfmt::ErrnoError(err);
  // The read-only bits that the primary's record brought keep it; they are cleared on the
  // file itself, which moves its change time.
  auto fd = OpenExamined(folder, name, examined);
  if (!fd) return fd.error();
  const std::int32_t word = volfmt::ReadKbpstatWord(fd->get()).word;
  // Without an attribute word, or when RemoveReadOnlyProperty returns true, the first unlink's
  // errno is what gets reported.
  if (word == volfmt::kNoAttributeWord || volfmt::RemoveReadOnlyProperty(fd->get(), word)) return volfmt::ErrnoError(err);
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return volfmt::ErrnoError(err);
  FileIdentity now = IdentityOf(st);
  // Only device, inode, size and modification time must still match; the name is then checked
  // against the file's new identity.
  now.ctime = examined.ctime;
  if (!(now == examined) || !StillExamined(folder, name, IdentityOf(st))) return Changed(folder.PathOf(name));
  if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) return {};
  return volfmt::ErrnoError(errno);
}

}  // namespace processors
