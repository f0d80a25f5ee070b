#include "clients/jex/agents/migrate/walkDir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "clients/jex/agents/jobctl/road.h"
#include "clients/jex/agents/migrate/dircompletion.h"
#include "clients/jex/agents/migrate/put_metadata.h"
#include "clients/jex/agents/platform/attrib.h"
#include "clients/jex/agents/platform/gojson.h"
#include "clients/jex/agents/platform/xattr_io.h"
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

base::Result<Dirents> dirents(std::uint64_t run_id, std::uint32_t tier_id, const std::string& dir, const std::string&,
                              const std::string& root, recallType kind, bool two_pass,
                              const std::shared_ptr<DirProcessRequest>& parent, bool shadow) {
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
  base::Result<std::string> up = UploadDirMetadata(run_id, tier_id, dir, root, two_pass);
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
  DirRequestQueued();
  DirProcessWorkQ().Send(*req);
  if (!up) return base::Fail(up.error());
  out.request = std::move(req);
  return out;
}

void walkDir(const WalkInput& in) {
  const recallType kind = in.extras ? in.extras->PolicyType : RecallTypeNone;
  const bool shadow = in.extras && !in.extras->ShadowVolume.empty();
  const bool shadow_migration = shadow && kind == RecallTypeMigrate;
  qlog::Infof("volbare %s volfullmnt %s secondary %s dir %s\n", in.volume, in.root, in.otherRoot, in.dir);

  base::Result<Dirents> listed = dirents(in.runId, in.tierId, in.dir, in.otherRoot, in.root, kind,
                                         Flags().two_pass_migration && shadow, in.dirReq, shadow);
  if (!listed && IsMetadataUnreachable(listed.error())) {
    qlog::Errorf("Error getting meta data for directory %s. Marking job stopped with error %v \n", in.dir, listed.error());
    if (in.status) MarkStatusAsPaused(*in.status, "kiv server failed to respond");
    return;
  }
  if (!listed) {
    qlog::Errorf("Error getting meta data for directory %s. Marking job failed with error %v\n", in.dir, listed.error());
    if (in.status) MarkStatusAsFailed(*in.status, "failed");
    return;
  }
  Dirents& d = *listed;
  auto report = [&](const char* msg) {
    if (shadow_migration && d.request && d.request->CurDirChan) d.request->CurDirChan->Send(msg);
  };
  if (shadow_migration && d.request) {
    auto done = GetIsPXTProcessed(d.request->FileId);
    if (!done) {
      if (in.status) MarkStatusAsCompletedWithErrors(*in.status, "");
      return;
    }
    if (*done == 1 && in.dirReq && in.dirReq->CurDirChan) {
      qlog::Infof("Skipping already migrated directory %s", in.dir);
      d.request->CurDirChan->Send("skipped");
      return;
    }
  }
  const std::string other_volume = vfs::GetBareVolumeFromMountPath(in.otherRoot).value_or("");
  if (d.entries.empty()) return;
  const std::string& valid_volume = IsMigrationKind(kind) ? in.volume : other_volume;

  for (const DirEntry& e : d.entries) {
    qlog::Debugf("Entries %s %s\n", in.dir, e.name);
    const std::string path = Join(in.dir, e.name);
    if (e.is_dir) {
      if (IsPathSpecialDirectoryOrDuplicateWithNoFiles(in.root, path)) {
        qlog::Infof("Skipping directory %s", path);
        report("migrated");
        continue;
      }
      if (!in.status || !IsJobValid(valid_volume, in.runId, *in.status)) return;
      const std::string rel = DropPrefix(path, in.root.size());
      if (auto it = std::find(in.excludes.begin(), in.excludes.end(), rel); it != in.excludes.end()) {
        qlog::Infof("Excluding directory \"%s\" as per the policy", *it);
        continue;
      }
      WalkInput sub = in;
      sub.dir = path;
      sub.dirReq = shadow_migration ? d.request : nullptr;
      walkDir(sub);
      continue;
    }
    if (IsSpecialFile(path)) {
      qlog::Infof("Skipping file %s", path);
      report("migrated");
      continue;
    }
    const std::string folder = "/" + DropPrefix(in.dir, in.root.size());
    Selection sel;
    switch (kind) {
      case RecallTypeMigrate:
      case RecallTypeEstimateMigrate: sel = IsPathMatchingMigrationCriteria(*in.policy, folder, path, e.name); break;
      case RecallTypeRecall:
      case RecallTypeEstimateRecall: sel = IsPathMatchingRecallCriteria(*in.policy, folder, path, e.name); break;
      case RecallTypeRecallAll: sel = {true, 0, {}}; break;
      default: sel = {}; break;
    }
    if (sel.err) {
      if (IsMigrationKind(kind))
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
    if (kind == RecallTypeEstimateMigrate || kind == RecallTypeEstimateRecall) {
      if (in.estimateTotal) *in.estimateTotal += sel.size;
      continue;
    }
    if (kind == RecallTypeMigrate && in.extras->IsJobInProgress) {
      const std::string secondary = vfs::VolumeSecondaryNameCache().Get(in.volume);
      const std::string secondary_mount = vfs::GetMountPathFromVolumeName(secondary).value_or("");
      std::string candidate = path;
      const std::string& from = in.extras->ShadowVolume;
      for (std::size_t at = 0; !from.empty() && (at = candidate.find(from, at)) != std::string::npos;
           at += secondary_mount.size())
        candidate.replace(at, from.size(), secondary_mount);
      struct stat st {};
      if (::lstat(candidate.c_str(), &st) == 0 || errno == EEXIST) {
        qlog::Infof("Walkdir : File already migrated, skipping file: %s\n", path);
        report("migrated");
        continue;
      }
    }
    if (!in.status || !IsJobValid(valid_volume, in.runId, *in.status)) return;
    in.wg->Add();
    qlog::Debugf("Walkdir : Processing file: %s\n", path);
    FileRequest req{.VolName = in.volume, .Path = path, .Primary = in.root, .Secondary = in.otherRoot,
                    .TierId = in.tierId, .RunId = in.runId, .Wg = in.wg,
                    .ParentDirChan = shadow_migration && d.request ? d.request->ParentDirChan : nullptr,
                    .CurDirChan = shadow_migration && d.request ? d.request->CurDirChan : nullptr,
                    .RunStatus = in.status, .AuxillaryInfo = *in.extras};
    if (!in.FileQ->Send(std::move(req))) in.wg->Done();
  }
}

}  // namespace agents
