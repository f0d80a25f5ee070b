#include "clients/jex/volfmt/stub_temp.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

}  // namespace

std::string StubTemporaryPath(const std::string& stub_path, const std::string& file_id) {
  const std::size_t slash = stub_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : stub_path.substr(0, slash + 1);
  return folder + "." + file_id + std::string(kSuffix);
}

std::string StubTemporaryId(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() != 1 + kIdLength + kSuffix.size() || name[0] != '.' || !name.ends_with(kSuffix)) return {};
  const std::string_view id = name.substr(1, kIdLength);
  auto parsed = shared::UUID::ParseCanonical(id);
  if (!parsed || parsed->String() != id) return {};  // the agent writes the lower-case form only
  return std::string(id);
}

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
