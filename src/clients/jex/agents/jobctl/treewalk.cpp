#include "clients/jex/agents/jobctl/treewalk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <span>
#include <utility>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "shared/qlog/qlog.h"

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

}  // namespace

base::Result<std::vector<DirEntry>> ListDir(const std::string& dir, const std::string& root) {
  qlog::Debugf("dirents: ReadDir for dir : %s and volume is %s\n", dir, root);
  auto entries = ReadDirSorted(dir);
  if (!entries) {
    qlog::Errorf("dirents: ReadDir failed for dir : %s with error %v\n", dir, entries.error());
    return entries;
  }
  qlog::Debugf("dirents: Size of Directory %s is %d\n", dir, entries->size());
  return entries;
}

std::string WalkFolder(const std::string& root, const std::string& dir) { return "/" + DropPrefix(dir, root.size()); }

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

base::Result<Yvk_kbpstat_v1> ReadSelectionRecord(const char* prefix, const std::string& path) {
  auto value = ReadXattr(path, KbpstatXattr);
  if (!value) {
    qlog::Errorf("%s: Could not get size of xattr velmark.kbpstat from file %s, error = %v\n", prefix, path,
                 value.error());
    return base::Fail(value.error());
  }
  auto decoded = DecodeYvkKbpstatV1(
      std::span(reinterpret_cast<const std::uint8_t*>(value->data()), value->size()));
  if (!decoded) {
    qlog::Errorf("%s for file %s: binary read failed with error %v\n", prefix, path, decoded.error());
    return decoded;
  }
  return decoded;
}

base::Result<Selection> EvaluateSelection(const char* prefix, const policyrules::Policy& policy,
                                          const std::string& folder, const std::string& name,
                                          const Yvk_kbpstat_v1& rec) {
  auto take = policy.Evaluate({.FolderPath = folder, .FileName = name, .FileSize = rec.Vkx_size_logical,
                               .AccessTime = rec.Vkx_accessed, .ModifiedTime = rec.Vkx_modified});
  if (!take) {
    qlog::Errorf("%s for file. Error evaluating policy %v\n", prefix, take.error());
    return base::Fail(take.error());
  }
  return Selection{*take, rec.Vkx_size_logical};
}

TreeWalk::TreeWalk(const WalkInput& in, std::string walked, const char* side)
    : in_(in), walked_(std::move(walked)), side_(side) {}

bool TreeWalk::Wanted(const WalkFrame&, const std::string&) { return true; }

bool TreeWalk::OwnsTemporary(const std::string&) const { return false; }

bool TreeWalk::Valid() const { return in_.status && IsJobValid(in_.vol.volume, in_.run.RunId, *in_.status); }

void TreeWalk::LogOpen(const std::string& dir) const {
  qlog::Infof("volbare %s volfullmnt %s secondary %s dir %s\n", walked_, in_.root, in_.otherRoot, dir);
}

void TreeWalk::Report(const WalkFrame& f, const char* msg) {
  if (f.request && f.request->CurDirChan) f.request->CurDirChan->Send(msg);
}

bool TreeWalk::VisitFile(const WalkFrame& f, const std::string& path, const std::string& name) {
  const base::Result<Selection> sel = Select(f, path, name);
  if (!sel) {
    qlog::Errorf("Walkdir : Error evaluating policy criteria for file %s with error %v during %s \n", path,
                 sel.error(), side_);
    return true;
  }
  if (!sel->selected) {
    qlog::Infof("Walkdir : Policy criteria not matched, skipping file: %s\n", path);
    Report(f, "migrated");
    return true;
  }
  if (Kind() == RecallTypeEstimateMigrate || Kind() == RecallTypeEstimateRecall) {
    if (in_.estimateTotal) std::atomic_ref(*in_.estimateTotal).fetch_add(sel->size, std::memory_order_relaxed);
    return true;
  }
  if (!Wanted(f, path)) return true;
  if (!Valid()) return false;
  in_.wg->Add();
  qlog::Debugf("Walkdir : Processing file: %s\n", path);
  FileRequest req{.VolName = walked_, .Path = path, .SourceRoot = in_.root, .DestRoot = in_.otherRoot,
                  .Run = in_.run, .Wg = in_.wg,
                  .ParentDirChan = f.request ? f.request->ParentDirChan : nullptr,
                  .CurDirChan = f.request ? f.request->CurDirChan : nullptr,
                  .RunStatus = in_.status, .AuxillaryInfo = *in_.extras};
  if (!in_.FileQ->Send(std::move(req))) in_.wg->Done();
  return true;
}

namespace {

// Sub-trees of one walk walked at once on directory workers, beside the job worker's own.
constexpr int kWalkHelpers = 63;

// What the threads of one walk share: its directory and file steps, and the count of helpers.
struct Walk {
  TreeWalk* steps = nullptr;
  IdleQueue* pool = nullptr;    // idle directory workers; null: walk on this thread alone
  // With a pool: the directories found and not yet walked, taken by whichever thread of the
  // walk is free, and the helpers at work.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::shared_ptr<DirProcessRequest>>> pending;
  int helpers = 0;
  bool stopped = false;
};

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
  TreeWalk& steps = *w->steps;
  const WalkInput& in = steps.In();
  std::vector<WalkFrame> stack;
  if (auto f = steps.OpenDir(dir, parent)) stack.push_back(std::move(*f));
  while (!stack.empty()) {
    WalkFrame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& e = f.entries[f.next++];
    qlog::Debugf("Entries %s %s\n", f.dir, e.name);
    const std::string path = Join(f.dir, e.name);
    if (e.is_dir) {
      if (IsPathSpecialDirectoryOrDuplicateWithNoFiles(in.root, path)) {
        qlog::Infof("Skipping directory %s", path);
        TreeWalk::Report(f, "migrated");
        continue;
      }
      // An invalid run ends the walk: every level above would stop at its next check.
      if (!steps.Valid()) return false;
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
      if (auto sub = steps.OpenDir(path, req)) stack.push_back(std::move(*sub));
      continue;
    }
    if (IsVolumeTemporary(path) && !steps.OwnsTemporary(path)) {
      qlog::Infof("Skipping temporary file %s", path);
      TreeWalk::Report(f, "migrated");
      continue;
    }
    if (IsSpecialFile(path)) {
      qlog::Infof("Skipping file %s", path);
      TreeWalk::Report(f, "migrated");
      continue;
    }
    if (!steps.VisitFile(f, path, e.name)) return false;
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

void RunTreeWalk(TreeWalk& steps) {
  auto w = std::make_shared<Walk>();
  w->steps = &steps;
  const WalkInput& in = steps.In();
  w->pool = DirWorkers(*in.env);
  if (!w->pool) {
    WalkTree(w, in.dir, in.dirReq);
    return;
  }
  w->pending.emplace_back(in.dir, in.dirReq);
  // The helpers use the walk's steps and the run's records: the walk ends with the last of them.
  Drain(w, true);
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->helpers == 0; });
}

}  // namespace agents
