#include "clients/jex/agents/migrate/migrate_file.h"

#include <limits.h>
#include <sys/statfs.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/migrate/commit.h"
#include "clients/jex/agents/migrate/data_step.h"
#include "clients/jex/agents/migrate/stub.h"
#include "clients/jex/agents/platform/fileLocks.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMinFreeBytes = 16384;

// While a run's secondary has ample space, its free space is asked of the file system once a
// second rather than once per file: a reading of at least kAmpleFreeBytes stands for a second,
// less kStubAllowance for every file accepted on it (a stub takes no data blocks, only its
// entry, its attributes and now and then a folder: far less than that). Once the figure left
// is not ample, every file asks again, as it would without the reading.
constexpr std::int64_t kAmpleFreeBytes = std::int64_t{1} << 30;
constexpr std::int64_t kStubAllowance = 64 * 1024;
constexpr auto kFreeSpaceKept = std::chrono::seconds(1);

class FreeSpaceReadings {
 public:
  // True when a reading of `root` in run `run_id` still says there is ample space; the file is
  // then charged to it.
  bool Ample(base::Clock& clock, std::uint64_t run_id, const std::string& root) {
    const auto now = clock.Now();
    std::lock_guard lock(mu_);
    auto it = readings_.find({run_id, root});
    if (it == readings_.end() || now - it->second.at >= kFreeSpaceKept || now < it->second.at) return false;
    if (it->second.free - (it->second.charged + 1) * kStubAllowance < kAmpleFreeBytes) return false;
    ++it->second.charged;
    return true;
  }
  // Keeps a reading of `free` bytes just taken.
  void Note(base::Clock& clock, std::uint64_t run_id, const std::string& root, std::int64_t free) {
    const auto now = clock.Now();
    std::lock_guard lock(mu_);
    std::erase_if(readings_, [&](const auto& r) { return now - r.second.at >= 10 * kFreeSpaceKept; });
    readings_[{run_id, root}] = Reading{now, free, 0};
  }

 private:
  struct Reading {
    base::Clock::TimePoint at;
    std::int64_t free = 0;
    std::int64_t charged = 0;
  };
  std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::string>, Reading> readings_;
};

FreeSpaceReadings& Readings() {
  static FreeSpaceReadings* readings = new FreeSpaceReadings();  // outlives every worker
  return *readings;
}

bool IsShadowMigration(const FileRequest& item) {
  return !item.AuxillaryInfo.ShadowVolume.empty() && item.AuxillaryInfo.PolicyType == RecallTypeMigrate;
}

// A temporary file of a recall ("<name>.download" or ".<file id>.download", hidden, or already
// carrying a stub's .cbvsig) is the agent's own, never a file to migrate: a recall cut short
// leaves it, whole or in part, to the next recall of its file.
bool IsRecallTemporaryFile(const std::string& path) {
  if (!path.ends_with(".download")) return false;
  if (IsRecallTemporary(path, "")) return true;
  auto id = GetFileID(path);
  return id && !id->empty();
}

// A stub found beside its primary is what an interrupted migration (or recall) left: the
// primary holds the newest data, so the earlier migration is undone. A stub without a
// .cbvsig is removed; one with it is removed and the server forgets the file it names. True
// when the stub is gone and the file may migrate again.
bool UndoStubBesidePrimary(base::Clock& clock, const std::string& path, const std::string& stub_path,
                           std::uint64_t run_id) {
  struct stat st {};
  if (::lstat(stub_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto file_id = GetFileID(stub_path);
  qlog::Errorf("Stub %s of an earlier migration stands beside primary file %s. Removing it%s.", stub_path, path,
               file_id && !file_id->empty() ? " and the server's copy" : "");
  // A stub takes its primary's read-only bits, which the volume's removal refuses.
  if (auto err = RemoveStubFile(stub_path)) {
    qlog::Errorf("Could not remove secondary file %s with error %v. ", stub_path, err);
    return false;
  }
  // With the stub undone no recall will come back for what a recall of it left.
  RemoveRecallLeftovers(path, file_id ? *file_id : std::string());
  if (file_id && !file_id->empty()) {
    if (auto err = Undo(clock, UndoState::kMetadataSent, {}, *file_id, run_id))
      qlog::Errorf("Server's copy %s of file %s could not be removed, error = %v", *file_id, path, err);
  }
  return true;
}

}  // namespace

base::Result<std::string> CheckFileRequest(const std::string& path, const std::string& primary_root,
                                           const std::string& secondary_root, const struct stat& st, StatusData* status,
                                           const RunKey* run, base::Clock* clock) {
  auto refuse = [](CheckRefusal refusal, std::string stub_path, std::string text) {
    return base::Fail(base::Error(std::make_shared<CheckRefused>(refusal, std::move(stub_path), std::move(text))));
  };
  if (!S_ISREG(st.st_mode))
    return refuse(CheckRefusal::kNotEligible, "", base::Sprintf("File: %s is not a regular file, can not migrate file.", path));
  if (st.st_size == 0)
    return refuse(CheckRefusal::kNotEligible, "", base::Sprintf("File: %s is a zero byte file, will not migrate. Skipping.", path));
  if (IsRecallTemporaryFile(path)) {
    return refuse(CheckRefusal::kNotEligible, "",
                  base::Sprintf("File: %s is a temporary file of a recall, will not migrate. Skipping.", path));
  }
  if (IsVolumeTemporary(path)) {
    return refuse(CheckRefusal::kNotEligible, "",
                  base::Sprintf("File: %s is a temporary file, will not migrate. Skipping.", path));
  }
  if (st.st_nlink > 1) return refuse(CheckRefusal::kNotEligible, "", base::Sprintf("Skipping migration of %s - hard link.", path));
  std::string secondary = secondary_root;
  if (secondary.empty() || secondary.back() != '/') secondary += '/';
  const fs::path rel = fs::path(path).lexically_relative(primary_root);
  if (rel.empty() || fs::path(path).is_absolute() != fs::path(primary_root).is_absolute()) {
    auto err = base::Error::New("Rel: can't make " + path + " relative to " + primary_root);
    return refuse(CheckRefusal::kNotEligible, "",
                  base::Sprintf("Could not find relative path of file %s on the volume %s , can not migrate file due to error %v.",
                                path, primary_root, err));
  }
  std::string stub_path = secondary + rel.string();
  struct stat existing {};
  if (::lstat(stub_path.c_str(), &existing) == 0) {
    std::string text = base::Sprintf("File %s already exists in secondary volume, will not migrate file %s.", stub_path, path);
    return refuse(CheckRefusal::kStubExists, std::move(stub_path), std::move(text));
  }
  if (run && clock && Readings().Ample(*clock, run->RunId, secondary)) return stub_path;
  struct statfs fsst {};
  if (::statfs(secondary.c_str(), &fsst) != 0) {
    qlog::Errorf("Statfs for file %s failed, error = %s", stub_path, ErrnoError(errno));
    return stub_path;
  }
  const std::int64_t free_bytes = static_cast<std::int64_t>(fsst.f_bavail) * static_cast<std::int64_t>(fsst.f_bsize);
  if (run && clock) Readings().Note(*clock, run->RunId, secondary, free_bytes);
  if (free_bytes > kMinFreeBytes) return stub_path;
  const std::string msg = base::Sprintf(
      "Insufficient space in cloud backed volume to move file %s, will not migrate. Skipping.", path);
  if (status) {
    qlog::Errorf("Marking job failed since out of memory %s", msg);
    MarkStatusAsFailed(*status, "insufficient memory in secondary volume");
  }
  return refuse(CheckRefusal::kNoSpace, std::move(stub_path), msg);
}

bool ProcessUploadWorkRequest(AgentEnv& env, int worker_id, FileRequest& item) {
  if (!item.RunStatus || !IsJobValid(item.VolName, item.Run.RunId, *item.RunStatus)) {
    qlog::Infof("ProcessUploadWorkRequest: RunId %d is asked to be stopped or has failed", item.Run.RunId);
    return false;
  }
  qlog::Debugf("Processing work request %v", item);
  struct stat st {};
  if (::lstat(item.Path.c_str(), &st) != 0) {
    qlog::Errorf("Error fetching lstat info for file: %s, aborting migrate file. Error = %s", item.Path,
                 ErrnoError(errno));
    return false;
  }
  base::Result<std::string> check = CheckFileRequest(item.Path, item.SourceRoot, item.DestRoot, st, item.RunStatus.get(), &item.Run, &env.Clock());
  if (const CheckRefused* refused = check ? nullptr : check.error().As<CheckRefused>();
      refused && !refused->stub_path.empty() && item.AuxillaryInfo.ShadowVolume.empty() &&
      UndoStubBesidePrimary(env.Clock(), item.Path, refused->stub_path, item.Run.RunId))
    check = CheckFileRequest(item.Path, item.SourceRoot, item.DestRoot, st, item.RunStatus.get(), &item.Run, &env.Clock());
  if (!check) {
    qlog::Errorf("The file request has errored for file %s with error %v", item.Path, check.error());
    const CheckRefused* refused = check.error().As<CheckRefused>();
    return IsShadowMigration(item) && !(refused && refused->refusal == CheckRefusal::kNoSpace);
  }
  const std::string& stub_path = *check;
  // Claim first: a claim that is refused belongs to another worker, whose share-mode entry
  // must stay.
  if (!env.files_in_use.Use(item.Path)) {
    qlog::Errorf("Will not upload, file %s is used by some other process", item.Path);
    return false;
  }
  if (const base::Error err = env.share_locks.Lock(item.Path, st)) {
    qlog::Errorf("Failed to lock file %s, file may be in use by another process, will not migrate file. Error = %d",
                 item.Path, ShareLockCode(err));
    env.files_in_use.Free(item.Path);
    return false;
  }
  bool result = false;
  std::string earlier;
  base::Result<MigratedData> data =
      SendFileData(env, item.VolName, item.Path, st, worker_id, item.Run, item.RunStatus, item.AuxillaryInfo, &earlier);
  // A stub that an earlier migration of the file left unfinished, under the temporary name of
  // the file id its signature named, goes before a new one is built.
  if (!earlier.empty()) RemoveStubLeftover(StubTemporaryPath(stub_path, earlier));
  struct stat gone {};
  if (!data && data.error().Errno() == ENOENT && ::lstat(item.Path.c_str(), &gone) != 0 && errno == ENOENT) {
    // Gone before it could be opened, as one gone before its examination: nothing to migrate.
    // So goes a recall's temporary file that this run removed with the stub it was left by.
    qlog::Errorf("File %s is gone since it was examined, will not migrate. Skipping.", item.Path);
    Undo(env.Clock(), UndoState::kMetadataSent, {}, {}, item.Run.RunId);
  } else if (!data) {
    qlog::Errorf("Upload is unsuccessful for file %s and all related data is deleted because of error %s. ", item.Path,
                 data.error());
    Undo(env.Clock(), UndoState::kMetadataSent, {}, {}, item.Run.RunId);
    MarkStatusAsCompletedWithErrors(*item.RunStatus, "");
  } else {
    // Where the primary is deleted, that step checks it right before the unlink: no stub is
    // made for a file that changed, and none is looked for here. Where it stays, it is
    // checked now.
    const bool deletes = item.AuxillaryInfo.ShadowVolume.empty();
    struct stat now {};
    const bool examined = !deletes || !data->times;
    const bool unchanged = !examined || (::lstat(item.Path.c_str(), &now) == 0 && IdentityOf(now) == data->after);
    if (!unchanged)
      qlog::Errorf("File %s changed during its migration, it is kept and not stubbed", item.Path);
    const shared::TimeStampPair times =
        examined ? shared::TimeStampPair{shared::FileTime{now.st_atim.tv_sec, now.st_atim.tv_nsec},
                                         shared::FileTime{now.st_mtim.tv_sec, now.st_mtim.tv_nsec}}
                 : *data->times;
    const StubArgs args{.path = item.Path, .primary_root = item.SourceRoot, .secondary_root = item.DestRoot,
                        .stub_path = stub_path, .attribute_word = data->attribute_word, .st = st,
                        .extras = item.AuxillaryInfo, .identity = data->after, .xattrs = std::move(data->xattrs),
                        .times = times, .primary_mount = item.RunStatus->PrimaryMount, .created = data->created,
                        .secondary = item.RunStatus->Secondary, .env = &env, .hold_folder = true};
    const base::Error stubbed = unchanged ? ManageStubFileCreation(args) : base::Error::New("changed");
    if (!unchanged || stubbed) {
      Undo(env.Clock(), UndoState::kMetadataSent, data->chunks, data->file_id, item.Run.RunId);
      KeepReadOnlyBits(item.Path, data->attribute_word, data->after);
      // A secondary that is gone takes no further stub of the run: the run stops and fails.
      if (const SecondaryGone* gone = stubbed.As<SecondaryGone>())
        MarkStatusAsFailed(*item.RunStatus, gone->text);
      else
        MarkStatusAsCompletedWithErrors(*item.RunStatus, "");
    } else {
      result = IsShadowMigration(item);
    }
  }
  if (const base::Error err = env.share_locks.Unlock(item.Path, st.st_dev, st.st_ino))
    qlog::Errorf("Failed to clear share mode lock from samba db for %s with error %d", item.Path, ShareLockCode(err));
  else
    qlog::Debugf("Cleared share mode lock from samba db for %s", item.Path);
  env.files_in_use.Free(item.Path);
  return result;
}

}  // namespace agents
