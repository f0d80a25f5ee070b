#include "clients/jex/volfmt/stub_temp.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/file_identity.h"
#include "clients/jex/shared/uuid.h"
#include "clients/jex/volfmt/attrib.h"
#include "clients/jex/volfmt/cbvsig.h"
#include "clients/jex/volfmt/flip_temp.h"
#include "clients/jex/volfmt/xattr_io.h"
#include "shared/qlog/qlog.h"

namespace volfmt {
namespace {

constexpr std::string_view kSuffix = ".kivstub";
constexpr std::size_t kIdLength = 36;

// The id in the first 16 bytes of a .cbvsig value; "" for a shorter one.
std::string IdOf(const char* value, ssize_t size) {
  if (size < 16) return {};
  return shared::UUID::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(value), 16)).String();
}

// The .cbvsig file id read by `get` (an lgetxattr or fgetxattr of one file): "" when the file
// has none; an error for any other failure.
template <typename Get>
base::Result<std::string> ReadIdWith(const Get& get) {
  // One read serves every record the agent writes; only a longer value is sized first.
  std::vector<char> value(CbvSigHeaderSize + MaxCbvSigChunkIds * 16);
  ssize_t n = get(value.data(), value.size());
  if (n < 0 && errno == ERANGE) {
    n = get(nullptr, 0);
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n) + 1);
      n = get(value.data(), value.size());
    }
  }
  if (n < 0 && errno == ENODATA) return std::string();
  if (n < 0) return base::Fail(ErrnoError(errno));
  return IdOf(value.data(), n);
}

base::Result<std::string> ReadId(const std::string& path) {
  return ReadIdWith([&](char* v, std::size_t size) { return ::lgetxattr(path.c_str(), CbvSigXattr, v, size); });
}

// Whether the entry `name` of `dirfd` is a stub the agent builds or left: a regular file named
// ".<id>.kivstub" with no .cbvsig or one naming that id (see the header). Never follows a link.
bool IsAgentStubAt(int dirfd, const std::string& name) {
  if (dirfd == AT_FDCWD) return IsStubLeftover(name);
  const std::string id = StubTemporaryId(name);
  if (id.empty()) return false;
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ours) {
    auto held = ReadIdWith([&](char* v, std::size_t size) { return ::fgetxattr(fd, CbvSigXattr, v, size); });
    ours = held && (held->empty() || *held == id);
  }
  ::close(fd);
  return ours;
}

// The last element of `path`.
std::string_view LastOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The id in ".<36-character id><suffix>", or "".
std::string IdNamed(std::string_view path, std::string_view suffix) {
  const std::string_view name = LastOf(path);
  if (name.size() != 1 + kIdLength + suffix.size() || name[0] != '.' || !name.ends_with(suffix)) return {};
  const std::string_view id = name.substr(1, kIdLength);
  auto parsed = shared::UUID::ParseCanonical(id);
  if (!parsed || parsed->String() != id) return {};  // the agent writes the lower-case form only
  return std::string(id);
}

// Whether the open file `fd` has the hidden bit in its attribute record.
bool HiddenAt(int fd) {
  const std::int32_t word = ReadKbpstatWord(fd).word;
  return word != kNoAttributeWord && (static_cast<std::uint64_t>(static_cast<std::uint32_t>(word)) & KbpstatAttributeBits::Hidden) != 0;
}

// Whether the open file `fd`, examined as `st`, is a recall's temporary for `id`: a regular
// file with the hidden bit, a .cbvsig naming `id`, or (`empty_counts`) empty with one link.
bool RecallOwnAt(int fd, const struct stat& st, const std::string& id, bool empty_counts) {
  if (!S_ISREG(st.st_mode)) return false;
  if (empty_counts && st.st_size == 0 && st.st_nlink == 1) return true;
  if (HiddenAt(fd)) return true;
  auto held = ReadIdWith([&](char* v, std::size_t size) { return ::fgetxattr(fd, CbvSigXattr, v, size); });
  return held && !held->empty() && *held == id;
}

// Opens the entry `name` of `dirfd` for a look, never following a link.
int OpenForLook(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Removes `path` when the recall's temporary for `id` is there (`empty_counts` as for
// RecallOwnAt), only while its name still holds the file looked at.
bool RemoveRecallTemporary(const std::string& path, const std::string& id, bool empty_counts) {
  const int fd = OpenForLook(AT_FDCWD, path);
  if (fd < 0) return false;
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && RecallOwnAt(fd, st, id, empty_counts);
  ::close(fd);
  if (!ours) return false;
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !(base::IdentityOf(now) == base::IdentityOf(st))) {
    qlog::Errorf("Not removing %s: it changed since it was looked at.", path);
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    qlog::Errorf("Could not remove %s with error %v. ", path, ErrnoError(errno));
    return false;
  }
  qlog::Errorf("Removed %s, left by a recall of file %s.", path, id);
  return true;
}

}  // namespace

std::string RecallTemporaryPath(const std::string& destination, const std::string& file_id) {
  const std::string_view name = LastOf(destination);
  if (name.size() + kRecallTemporarySuffix.size() <= NAME_MAX) return destination + std::string(kRecallTemporarySuffix);
  const std::string folder = destination.substr(0, destination.size() - name.size());
  return folder + "." + file_id + std::string(kRecallTemporarySuffix);
}

std::string RecallTemporaryId(std::string_view path) { return IdNamed(path, kRecallTemporarySuffix); }

bool IsRecallLeftoverAt(int dirfd, const std::string& name) {
  const std::string id = RecallTemporaryId(name);
  if (id.empty()) return false;
  const int fd = OpenForLook(dirfd, name);
  if (fd < 0) return false;
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && RecallOwnAt(fd, st, id, true);
  ::close(fd);
  return ours;
}

int RemoveRecallLeftovers(const std::string& destination, const std::string& file_id) {
  int removed = 0;
  const std::string plain = destination + std::string(kRecallTemporarySuffix);
  if (LastOf(plain).size() <= NAME_MAX && !file_id.empty()) removed += RemoveRecallTemporary(plain, file_id, false);
  if (!file_id.empty()) {
    const std::string folder = destination.substr(0, destination.size() - LastOf(destination).size());
    removed += RemoveRecallTemporary(folder + "." + file_id + std::string(kRecallTemporarySuffix), file_id, true);
  }
  return removed;
}

std::string StubTemporaryPath(const std::string& stub_path, const std::string& file_id) {
  const std::size_t slash = stub_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : stub_path.substr(0, slash + 1);
  return folder + "." + file_id + std::string(kSuffix);
}

std::string StubTemporaryId(std::string_view path) { return IdNamed(path, kSuffix); }

int UtilityTemporaryOwner(std::string_view name) {
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (!name.starts_with(kUtilityTemporaryPrefix)) return 0;
  name.remove_prefix(kUtilityTemporaryPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash > 9 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  int pid = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == dash) continue;
    if (name[i] < '0' || name[i] > '9') return 0;
    if (i < dash) pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

TemporaryForm TemporaryFormOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!StubTemporaryId(name).empty()) return TemporaryForm::kAgentStub;
  if (UtilityTemporaryOwner(name) != 0) return TemporaryForm::kUtilityStub;
  if (name.size() > kFlipTemporaryPrefix.size() && name.starts_with(kFlipTemporaryPrefix)) return TemporaryForm::kFlipCopy;
  if (!RecallTemporaryId(name).empty()) return TemporaryForm::kRecallCopy;
  return TemporaryForm::kNone;
}

bool IsFlipTemporaryAt(int dirfd, const std::string& name) {
  return TemporaryFormOf(name) == TemporaryForm::kFlipCopy && FlipTemporaryOwnName(dirfd, name).has_value();
}

bool IsVolumeTemporaryAt(int dirfd, const std::string& name) {
  switch (TemporaryFormOf(name)) {
    case TemporaryForm::kNone:
      return false;
    case TemporaryForm::kAgentStub:
      return IsAgentStubAt(dirfd, name);
    case TemporaryForm::kUtilityStub:
      return true;
    case TemporaryForm::kFlipCopy:
      return IsFlipTemporaryAt(dirfd, name);
    case TemporaryForm::kRecallCopy:
      return IsRecallLeftoverAt(dirfd, name);
  }
  return false;
}

bool IsVolumeTemporary(const std::string& path) { return IsVolumeTemporaryAt(AT_FDCWD, path); }

bool IsStubLeftover(const std::string& path) {
  const std::string id = StubTemporaryId(path);
  if (id.empty()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto held = ReadId(path);
  return held && (held->empty() || *held == id);
}

bool RemoveStubLeftover(const std::string& path) {
  if (!IsStubLeftover(path)) return false;
  qlog::Errorf("Removing %s, a stub left unfinished by an earlier run.", path);
  // It may carry the read-only bits that its primary's attribute record brought.
  if (auto err = RemoveStubFile(path)) {
    qlog::Errorf("Could not remove secondary file %s with error %v. ", path, err);
    return false;
  }
  return true;
}

std::string CbvSigFileId(const std::string& path) {
  auto id = ReadId(path);
  return id ? *id : std::string();
}

std::string CbvSigFileIdOf(std::string_view value) {
  return IdOf(value.data(), static_cast<ssize_t>(value.size()));
}

std::string RandomFileId() {
  shared::UUID id;
  std::size_t got = 0;
  while (got < id.bytes.size()) {
    const ssize_t n = ::getrandom(id.bytes.data() + got, id.bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    if (n < 0 && errno != EINTR) break;  // never on a kernel that has the call
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // variant 1
  return id.String();
}

}  // namespace volfmt
