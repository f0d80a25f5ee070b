#include "clients/jex/agents/migrate/walkDir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "clients/jex/agents/migrate/put_metadata.h"
#include "clients/jex/agents/platform/gojson.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/rest.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/mount_table.h"
#include "shared/vfs/secondary_cache.h"

namespace agents {
namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string DropPrefix(const std::string& path, std::size_t n) { return n <= path.size() ? path.substr(n) : std::string(); }

base::Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(base::Error::FromErrno(errno, "open", dir));
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(Join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({name, is_dir});
  }
  const int err = errno;
  ::closedir(d);
  if (err) return base::Fail(base::Error::FromErrno(err, "readdirent", dir));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool IsMigrationKind(recallType k) { return k == RecallTypeMigrate || k == RecallTypeEstimateMigrate; }

Selection ReadRecord(const char* prefix, const std::string& path, Yvk_kbpstat_v1& rec) {
  auto value = ReadXattr(path, KbpstatXattr);
  if (!value) {
    qlog::Errorf("%s: Could not get size of xattr velmark.kbpstat from file %s, error = %v\n", prefix, path,
                 value.error());
    return {false, 0, value.error()};
  }
  auto decoded = DecodeYvkKbpstatV1(
      std::span(reinterpret_cast<const std::uint8_t*>(value->data()), value->size()));
  if (!decoded) {
    qlog::Errorf("%s for file %s: binary read failed with error %v\n", prefix, path, decoded.error());
    return {false, 0, decoded.error()};
  }
  rec = *decoded;
  return {true, 0, {}};
}

Selection Evaluate(const char* prefix, const policyrules::Policy& policy, const std::string& folder,
                   const std::string& name, const Yvk_kbpstat_v1& rec) {
  auto take = policy.Evaluate({.FolderPath = folder, .FileName = name, .FileSize = rec.Vkx_size_logical,
                               .AccessTime = rec.Vkx_accessed, .ModifiedTime = rec.Vkx_modified});
  if (!take) {
    qlog::Errorf("%s for file. Error evaluating policy %v\n", prefix, take.error());
    return {false, rec.Vkx_size_logical, take.error()};
  }
  return {*take, rec.Vkx_size_logical, {}};
}

}  // namespace

bool IsPathSpecialDirectoryOrDuplicateWithNoFiles(const std::string& root, const std::string& path) {
  const std::string rel = DropPrefix(path, root.size());
  if (rel == "/._VELMARK") return true;
  if (rel == "/._DUPLICATE_FILES") {
    auto entries = ReadDirSorted(path);
    return !entries || entries->empty();
  }
  return rel.find(".DS_Store") != std::string::npos;
}

bool IsSpecialFile(const std::string& path) {
  for (const char* s : {".DS_Store", "._DS_Store", "Thumbs.db", "._Thumbs.db"})
    if (path.find(s) != std::string::npos) return true;
  return false;
}

Selection IsPathMatchingMigrationCriteria(const policyrules::Policy& policy, const std::string& folder,
                                          const std::string& path, const std::string& name) {
  if (folder == "/" && (name.starts_with("~QFJINFO.") || name.starts_with("~QFJJUNCTIONINFO"))) return {};
  Yvk_kbpstat_v1 rec;
  if (auto r = ReadRecord("IsPathMatchingMigrationCriteria", path, rec); r.err) return r;
  if (rec.Vkx_size_physical < rec.Vkx_size_logical) {
    qlog::Errorf(
        "IsPathMatchingMigrationCriteria for file %s: Logical size and physical size for file do not match, will not "
        "be migrated\n",
        path);
    return {};
  }
  if (rec.Vkx_file_attributes & (KbpstatAttributeBits::MigrateInhibit | KbpstatAttributeBits::Migrated)) {
    qlog::Errorf("File %s has migrate_inhibit property set, or is already migrated. Skipping file migration.\n", path);
    return {};
  }
  return Evaluate("IsPathMatchingMigrationCriteria", policy, folder, name, rec);
}

Selection IsPathMatchingRecallCriteria(const policyrules::Policy& policy, const std::string& folder,
                                       const std::string& path, const std::string& name) {
  Yvk_kbpstat_v1 rec;
  if (auto r = ReadRecord("IsPathMatchingRecallCriteria", path, rec); r.err) return r;
  if (rec.Vkx_size_physical == rec.Vkx_size_logical) {
    qlog::Errorf(
        "IsPathMatchingMigrationCriteria for file %s: Logical size and physical size for file match, will not be "
        "recalled\n",
        path);
    return {};
  }
  return Evaluate("IsPathMatchingRecallCriteria", policy, folder, name, rec);
}

base::Result<int> GetIsPXTProcessed(const std::string& folder_id) {
  std::string body = "{\"fileid\":";
  base::AppendJsonString(body, folder_id);
  body += '}';
  auto client = httpclient::HttpClient();
  const std::string host = httpclient::Servers().MetadataServer;
  if (!client) {
    auto err = base::Error::New("the HTTPS client is not set up");
    qlog::Errorf("Failed to create http req for isPXTProcessed flag in metadata journal %s ", err);
    return base::Fail(err);
  }
  const auto req = httpclient::MakeRequest(
      {.host = host, .path = "metadata/getispxtprocessed", .content_type = "", .token = httpclient::AuthToken().Load()},
      body);
  qlog::Debugf("Sending request to %s fileid %s", req.url, folder_id);
  auto resp = client->Post(req);
  if (!resp) {
    qlog::Errorf("Failed to get isPXTProcessed flag from metadata journal %s ", resp.error());
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    qlog::Errorf("Status code returned is %d ", resp->status);
    return base::Fail(base::Sprintf("Status code returned is %d ", resp->status));
  }
  auto j = DecodeJsonObject(resp->body, "GetIsPXTProcessedResp");
  if (!j || (j->contains("isPXTProcessed") && !(*j)["isPXTProcessed"].is_number_integer() &&
             !(*j)["isPXTProcessed"].is_null())) {
    auto err = j ? base::Error::New("json: cannot unmarshal into Go struct field GetIsPXTProcessedResp.isPXTProcessed of type int")
                 : j.error();
    qlog::Errorf("Failed to unmarshal metadata  response from KIV, buf = %s, err = %s\n", resp->body, err);
    return base::Fail(err);
  }
  return j->value("isPXTProcessed", 0);
}

base::Result<Dirents> dirents(const RunKey& run, const std::string& dir, const std::string&, const std::string& root,
                              recallType kind, bool two_pass, const std::shared_ptr<DirProcessRequest>& parent,
                              bool shadow, DirCompletion* dirs) {
  Dirents out;
  qlog::Debugf("dirents: ReadDir for dir : %s and volume is %s\n", dir, root);
  auto entries = ReadDirSorted(dir);
  if (!entries) {
    qlog::Errorf("dirents: ReadDir failed for dir : %s with error %v\n", dir, entries.error());
    return base::Fail(entries.error());
  }
  out.entries = std::move(*entries);
  qlog::Debugf("dirents: Size of Directory %s is %d\n", dir, out.entries.size());
  auto queue = NewDirMsgQueue();
  if (shadow && parent && parent->ChildDirChan) {
    std::lock_guard lock(parent->ChildDirChan->mu);
    parent->ChildDirChan->queues.push_back(queue);
  }
  if (kind != RecallTypeMigrate) return out;
  base::Result<std::string> up = UploadDirMetadata(run, dir, root, two_pass);
  if (!shadow) {
    if (!up) return base::Fail(up.error());
    return out;
  }
  // A failed upload still hands the directory to its processing, under the id it had.
  const auto* failure = up ? nullptr : up.error().As<DirMetadataFailure>();
  const std::string id = up ? *up : failure ? failure->id : std::string();
  auto req = std::make_shared<DirProcessRequest>();
  req->FileId = id;
  req->ParentDirChan = parent ? parent->CurDirChan : nullptr;
  req->CurDirChan = queue;
  req->ChildDirChan = std::make_shared<DirQueueList>();
  req->SizeOfDir = static_cast<std::int64_t>(out.entries.size());
  qlog::Debugf("dirents: Sending request for Dir processing with fileid %s\n", id);
  dirs->DirRequestQueued();
  DirProcessWorkQ().Send(*req);
  if (!up) return base::Fail(up.error());
  out.request = std::move(req);
  return out;
}

namespace {

// Sub-trees of one walk walked at once on directory workers, beside the job worker's own.
constexpr int kWalkHelpers = 63;

// What the threads of one walk share: the run's inputs (dir and dirReq are those of the first
// directory), what every directory would work out alike, and the count of helpers.
struct Walk {
  WalkInput in;
  recallType kind = RecallTypeNone;
  bool shadow = false;
  bool shadow_migration = false;
  bool two_pass = false;
  std::string valid_volume;     // always the primary volume's name
  std::string secondary_mount;  // migration of a run in progress: where a migrated file lands
  IdleQueue* pool = nullptr;    // idle directory workers; null: walk on this thread alone
  // With a pool: the directories found and not yet walked, taken by whichever thread of the
  // walk is free, and the helpers at work.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::shared_ptr<DirProcessRequest>>> pending;
  int helpers = 0;
  bool stopped = false;
};

// One open directory of a thread's walk.
struct Frame {
  std::string dir;
  std::string folder;                          // "/" + dir below the root, for the policy
  std::shared_ptr<DirProcessRequest> request;  // shadow-volume migration only
  std::vector<DirEntry> entries;
  std::size_t next = 0;
};

// Reads a directory and does what comes before its entries; no frame when its walk ends here.
std::optional<Frame> OpenDir(Walk& w, const std::string& dir, const std::shared_ptr<DirProcessRequest>& parent) {
  const WalkInput& in = w.in;
  qlog::Infof("volbare %s volfullmnt %s secondary %s dir %s\n", in.volume, in.root, in.otherRoot, dir);
  base::Result<Dirents> listed = dirents(in.run, dir, in.otherRoot, in.root, w.kind, w.two_pass, parent, w.shadow, in.dirs);
  if (!listed && IsMetadataUnreachable(listed.error())) {
    qlog::Errorf("Error getting meta data for directory %s. Marking job stopped with error %v \n", dir, listed.error());
    if (in.status) MarkStatusAsPaused(*in.status, "kiv server failed to respond");
    return std::nullopt;
  }
  if (!listed) {
    qlog::Errorf("Error getting meta data for directory %s. Marking job failed with error %v\n", dir, listed.error());
    if (in.status) MarkStatusAsFailed(*in.status, "failed");
    return std::nullopt;
  }
  Dirents& d = *listed;
  if (w.shadow_migration && d.request) {
    auto done = GetIsPXTProcessed(d.request->FileId);
    if (!done) {
      if (in.status) MarkStatusAsCompletedWithErrors(*in.status, "");
      return std::nullopt;
    }
    if (*done == 1 && parent && parent->CurDirChan) {
      qlog::Infof("Skipping already migrated directory %s", dir);
      d.request->CurDirChan->Send("skipped");
      return std::nullopt;
    }
  }
  if (d.entries.empty()) return std::nullopt;
  return Frame{.dir = dir, .folder = "/" + DropPrefix(dir, in.root.size()),
               .request = w.shadow_migration ? d.request : nullptr, .entries = std::move(d.entries)};
}

void Drain(const std::shared_ptr<Walk>& w, bool own);

// Starts an idle directory worker on the walk's pending directories, while fewer than
// kWalkHelpers are at it; one idle worker is always left for the directory-completion requests.
void Recruit(const std::shared_ptr<Walk>& w) {
  {
    std::lock_guard lock(w->mu);
    if (w->helpers >= kWalkHelpers || w->pending.empty()) return;
    ++w->helpers;
  }
  auto finished = [w] {
    std::lock_guard lock(w->mu);
    --w->helpers;
    w->cv.notify_all();
  };
  std::shared_ptr<Inbox> inbox;
  if (w->pool->TryRecv(inbox) != base::RecvStatus::kValue) return finished();
  if (w->pool->Len() == 0) {
    w->pool->TrySend(inbox);
    return finished();
  }
  WorkItem item{DirWalkRequest{[w, finished] {
    Drain(w, false);
    finished();
  }}};
  if (!inbox->Send(std::move(item))) finished();
}

// Walks dir: its entries in name order, each sub-directory in its place (one thread), or put
// on the walk's pending directories (with a pool). False once the run is no longer valid.
bool WalkTree(const std::shared_ptr<Walk>& w, const std::string& dir, const std::shared_ptr<DirProcessRequest>& parent) {
  const WalkInput& in = w->in;
  std::vector<Frame> stack;
  if (auto f = OpenDir(*w, dir, parent)) stack.push_back(std::move(*f));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& e = f.entries[f.next++];
    auto report = [&](const char* msg) {
      if (w->shadow_migration && f.request && f.request->CurDirChan) f.request->CurDirChan->Send(msg);
    };
    qlog::Debugf("Entries %s %s\n", f.dir, e.name);
    const std::string path = Join(f.dir, e.name);
    if (e.is_dir) {
      if (IsPathSpecialDirectoryOrDuplicateWithNoFiles(in.root, path)) {
        qlog::Infof("Skipping directory %s", path);
        report("migrated");
        continue;
      }
      // An invalid run ends the walk: every level above would stop at its next check.
      if (!in.status || !IsJobValid(w->valid_volume, in.run.RunId, *in.status)) return false;
      const std::string rel = DropPrefix(path, in.root.size());
      if (auto it = std::find(in.excludes.begin(), in.excludes.end(), rel); it != in.excludes.end()) {
        qlog::Infof("Excluding directory \"%s\" as per the policy", *it);
        continue;
      }
      std::shared_ptr<DirProcessRequest> req = f.request;  // f is gone once a frame is pushed
      if (w->pool) {
        {
          std::lock_guard lock(w->mu);
          w->pending.emplace_back(path, std::move(req));
        }
        w->cv.notify_one();
        Recruit(w);
        continue;
      }
      if (auto sub = OpenDir(*w, path, req)) stack.push_back(std::move(*sub));
      continue;
    }
    if (IsSpecialFile(path)) {
      qlog::Infof("Skipping file %s", path);
      report("migrated");
      continue;
    }
    Selection sel;
    switch (w->kind) {
      case RecallTypeMigrate:
      case RecallTypeEstimateMigrate: sel = IsPathMatchingMigrationCriteria(*in.policy, f.folder, path, e.name); break;
      case RecallTypeRecall:
      case RecallTypeEstimateRecall: sel = IsPathMatchingRecallCriteria(*in.policy, f.folder, path, e.name); break;
      case RecallTypeRecallAll: sel = {true, 0, {}}; break;
      default: sel = {}; break;
    }
    if (sel.err) {
      if (IsMigrationKind(w->kind))
        qlog::Errorf("Walkdir : Error evaluating policy criteria for file %s with error %v during migration \n", path,
                     sel.err);
      else
        qlog::Errorf("Walkdir : Error evaluating policy criteria for file %s with error %v during recall \n", path,
                     sel.err);
      continue;
    }
    if (!sel.selected) {
      qlog::Infof("Walkdir : Policy criteria not matched, skipping file: %s\n", path);
      report("migrated");
      continue;
    }
    if (w->kind == RecallTypeEstimateMigrate || w->kind == RecallTypeEstimateRecall) {
      if (in.estimateTotal) std::atomic_ref(*in.estimateTotal).fetch_add(sel.size, std::memory_order_relaxed);
      continue;
    }
    if (w->kind == RecallTypeMigrate && in.extras->IsJobInProgress) {
      std::string candidate = path;
      const std::string& from = in.extras->ShadowVolume;
      for (std::size_t at = 0; !from.empty() && (at = candidate.find(from, at)) != std::string::npos;
           at += w->secondary_mount.size())
        candidate.replace(at, from.size(), w->secondary_mount);
      struct stat st {};
      if (::lstat(candidate.c_str(), &st) == 0 || errno == EEXIST) {
        qlog::Infof("Walkdir : File already migrated, skipping file: %s\n", path);
        report("migrated");
        continue;
      }
    }
    if (!in.status || !IsJobValid(w->valid_volume, in.run.RunId, *in.status)) return false;
    in.wg->Add();
    qlog::Debugf("Walkdir : Processing file: %s\n", path);
    FileRequest req{.VolName = in.volume, .Path = path, .SourceRoot = in.root, .DestRoot = in.otherRoot,
                    .Run = in.run, .Wg = in.wg,
                    .ParentDirChan = w->shadow_migration && f.request ? f.request->ParentDirChan : nullptr,
                    .CurDirChan = w->shadow_migration && f.request ? f.request->CurDirChan : nullptr,
                    .RunStatus = in.status, .AuxillaryInfo = *in.extras};
    if (!in.FileQ->Send(std::move(req))) in.wg->Done();
  }
  return true;
}

// Walks pending directories until none is left (a helper) or until none is left and no helper
// is at work (own: the thread that started the walk).
void Drain(const std::shared_ptr<Walk>& w, bool own) {
  for (;;) {
    std::pair<std::string, std::shared_ptr<DirProcessRequest>> next;
    {
      std::unique_lock lock(w->mu);
      if (own) w->cv.wait(lock, [&] { return w->stopped || !w->pending.empty() || w->helpers == 0; });
      if (w->stopped || w->pending.empty()) return;
      next = std::move(w->pending.back());
      w->pending.pop_back();
    }
    if (!WalkTree(w, next.first, next.second)) {
      std::lock_guard lock(w->mu);
      w->stopped = true;
      w->pending.clear();
      w->cv.notify_all();
      return;
    }
  }
}

}  // namespace

void walkDir(const WalkInput& in) {
  auto w = std::make_shared<Walk>();
  w->in = in;
  w->kind = in.extras ? in.extras->PolicyType : RecallTypeNone;
  w->shadow = in.extras && !in.extras->ShadowVolume.empty();
  w->shadow_migration = w->shadow && w->kind == RecallTypeMigrate;
  w->two_pass = Flags().two_pass_migration && w->shadow;
  // The mount table is read once per walk, not once per directory or file.
  w->valid_volume =
      IsMigrationKind(w->kind) ? in.volume : vfs::GetBareVolumeFromMountPath(in.otherRoot).value_or("");
  if (w->kind == RecallTypeMigrate && in.extras->IsJobInProgress) {
    const std::string secondary = vfs::VolumeSecondaryNameCache().Get(in.volume);
    w->secondary_mount = vfs::GetMountPathFromVolumeName(secondary).value_or("");
  }
  w->pool = DirWorkers();
  if (!w->pool) {
    WalkTree(w, in.dir, in.dirReq);
    return;
  }
  w->pending.emplace_back(in.dir, in.dirReq);
  // The helpers read the run's records through `in`: the walk ends with the last of them.
  Drain(w, true);
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->helpers == 0; });
}

}  // namespace agents
