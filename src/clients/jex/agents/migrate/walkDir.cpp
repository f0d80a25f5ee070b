/*
 * Walks a volume's tree for migration and estimate runs. MigrationWalk supplies the hooks of the
 * generic tree walk: OpenDir lists each directory through dirents, Select applies the record
 * checks and the policy to each file, and Wanted skips files of a resumed job whose stub already
 * exists. In shadow-volume migration, dirents uploads each directory's metadata and queues a
 * DirProcessRequest linked to its parent's and its children's message queues. OpenDir also asks
 * the metadata service whether that directory was processed already. Listing failures mark the run
 * paused when the metadata service is unreachable and failed otherwise.
 */
#include "clients/jex/agents/migrate/walkDir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "clients/jex/agents/migrate/put_metadata.h"
#include "clients/jex/agents/platform/gojson.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/rest.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"

namespace agents {

// An empty Selection means the file is not migrated; a failure comes only from reading the file's
// record.
base::Result<Selection> IsPathMatchingMigrationCriteria(const policyrules::Policy& policy, const std::string& folder,
                                                        const std::string& path, const std::string& name) {
  // In the volume's root folder, the agent's own info entries are never selected.
  if (folder == "/" && (name.starts_with("~QFJINFO.") || name.starts_with("~QFJJUNCTIONINFO"))) return Selection{};
  auto read = ReadSelectionRecord("IsPathMatchingMigrationCriteria", path);
  if (!read) return base::Fail(read.error());
  const Yvk_kbpstat_v1& rec = *read;
  // A file whose physical size is below its logical size is logged and skipped rather than failed.
  if (rec.Vkx_size_physical < rec.Vkx_size_logical) {
    qlog::Errorf(
        "IsPathMatchingMigrationCriteria for file %s: Logical size and physical size for file do not match, will not "
        "be migrated\n",
        path);
    return Selection{};
  }
  // Either bit alone is enough to skip the file.
  if (rec.Vkx_file_attributes & (KbpstatAttributeBits::MigrateInhibit | KbpstatAttributeBits::Migrated)) {
    qlog::Errorf("File %s has migrate_inhibit property set, or is already migrated. Skipping file migration.\n", path);
    return Selection{};
  }
  return EvaluateSelection("IsPathMatchingMigrationCriteria", policy, folder, name, rec);
}

// Posts {"fileid":folder_id} to the metadata server and returns its isPXTProcessed value, or 0
// when the reply omits it.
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
  // Only 200 is accepted, so other 2xx replies fail too.
  if (resp->status != 200) {
    qlog::Errorf("Status code returned is %d ", resp->status);
    return base::Fail(base::Sprintf("Status code returned is %d ", resp->status));
  }
  auto j = DecodeJsonObject(resp->body, "GetIsPXTProcessedResp");
  // A present member that is neither an integer nor null is rejected with a decoding error.
  if (!j || (j->contains("isPXTProcessed") && !(*j)["isPXTProcessed"].is_number_integer() &&
             !(*j)["isPXTProcessed"].is_null())) {
    auto err = j ? base::Error::New("json: cannot unmarshal into Go struct field GetIsPXTProcessedResp.isPXTProcessed of type int")
                 : j.error();
    qlog::Errorf("Failed to unmarshal metadata  response from KIV, buf = %s, err = %s\n", resp->body, err);
    return base::Fail(err);
  }
  return j->value("isPXTProcessed", 0);
}

// Lists dir and returns its entries. For migration runs it also uploads the directory's metadata,
// and in shadow mode it creates the directory's processing request.
base::Result<Dirents> dirents(base::Clock& clock, const RunKey& run, const std::string& dir, const std::string&, const std::string& root,
                              recallType kind, bool two_pass, const std::shared_ptr<DirProcessRequest>& parent,
                              bool shadow, DirCompletion* dirs) {
  Dirents out;
  auto entries = ListDir(dir, root);
  if (!entries) return base::Fail(entries.error());
  out.entries = std::move(*entries);
  auto queue = NewDirMsgQueue();
  // The new queue is registered with the parent under the parent's lock, since sibling directories
  // may add theirs concurrently.
  if (shadow && parent && parent->ChildDirChan) {
    std::lock_guard lock(parent->ChildDirChan->mu);
    parent->ChildDirChan->queues.push_back(queue);
  }
  // Runs that are not migrations only need the listing, so no metadata is uploaded for them.
  if (kind != RecallTypeMigrate) return out;
  base::Result<std::string> up = UploadDirMetadata(clock, run, dir, root, two_pass);
  // Outside shadow mode a failed upload fails the listing, and no request is created.
  if (!shadow) {
    if (!up) return base::Fail(up.error());
    return out;
  }
  // A failed upload still hands the directory to its processing, under the id it had.
  const auto* failure = up ? nullptr : up.error().As<DirMetadataFailure>();
  // The id comes from the upload, or from the failure's DirMetadataFailure payload, or is empty
  // when neither gives one.
  const std::string id = up ? *up : failure ? failure->id : std::string();
  auto req = std::make_shared<DirProcessRequest>();
  req->FileId = id;
  req->ParentDirChan = parent ? parent->CurDirChan : nullptr;
  req->CurDirChan = queue;
  req->ChildDirChan = std::make_shared<DirQueueList>();
  req->SizeOfDir = static_cast<std::int64_t>(out.entries.size());
  qlog::Debugf("dirents: Sending request for Dir processing with fileid %s\n", id);
  // The completion tracker counts the request before it is sent, so the request is never processed
  // while uncounted.
  dirs->DirRequestQueued();
  DirProcessWorkQ().Send(*req);
  // The failure is returned only after the request was queued, so the directory is still processed
  // while the walk does not descend into it.
  if (!up) return base::Fail(up.error());
  out.request = std::move(req);
  return out;
}

// Two-pass mode needs both the agent flag and a shadow volume. shadow_migration_ further requires
// the migrate kind.
MigrationWalk::MigrationWalk(const WalkInput& in) : TreeWalk(in, in.vol.volume, "migration") {
  shadow_ = in.extras && !in.extras->ShadowVolume.empty();
  shadow_migration_ = shadow_ && Kind() == RecallTypeMigrate;
  two_pass_ = in.env->flags.two_pass_migration && shadow_;
}

std::optional<WalkFrame> MigrationWalk::OpenDir(const std::string& dir, const std::shared_ptr<DirProcessRequest>& parent) {
  const WalkInput& in = In();
  LogOpen(dir);
  base::Result<Dirents> listed = dirents(in.env->Clock(), in.run, dir, in.otherRoot, in.root, Kind(), two_pass_, parent, shadow_, in.dirs);
  // An unreachable metadata service pauses the run, while any other listing failure fails it;
  // either way the directory is not walked.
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
  // A failed check completes the run with errors, and the directory is skipped.
  if (shadow_migration_ && d.request) {
    auto done = GetIsPXTProcessed(d.request->FileId);
    if (!done) {
      if (in.status) MarkStatusAsCompletedWithErrors(*in.status, "");
      return std::nullopt;
    }
    // A directory already processed is answered with "skipped" on its own queue, and its entries
    // are not walked. The root, which has no parent queue, is always walked.
    if (*done == 1 && parent && parent->CurDirChan) {
      qlog::Infof("Skipping already migrated directory %s", dir);
      d.request->CurDirChan->Send("skipped");
      return std::nullopt;
    }
  }
  // An empty directory yields no frame.
  if (d.entries.empty()) return std::nullopt;
  return WalkFrame{.dir = dir, .folder = WalkFolder(in.root, dir),
                   .request = shadow_migration_ ? d.request : nullptr, .entries = std::move(d.entries)};
}

base::Result<Selection> MigrationWalk::Select(const WalkFrame& f, const std::string& path, const std::string& name) {
  // Other kinds select nothing.
  if (Kind() != RecallTypeMigrate && Kind() != RecallTypeEstimateMigrate) return Selection{};
  return IsPathMatchingMigrationCriteria(*In().policy, f.folder, path, name);
}

bool MigrationWalk::Wanted(const WalkFrame& f, const std::string& path) {
  const WalkInput& in = In();
  // Only a migration job that is being resumed checks for existing stubs.
  if (Kind() != RecallTypeMigrate || !in.extras->IsJobInProgress) return true;
  std::string candidate = path;
  const std::string& from = in.extras->ShadowVolume;
  const std::string& to = in.vol.secondary_mount;
  // Every occurrence of the shadow volume is replaced by the secondary mount, for example
  // "/shadow/a" with "/sec" becoming "/sec/a". The scan resumes after the inserted text, and an
  // empty shadow volume is skipped so that the loop never spins.
  for (std::size_t at = 0; !from.empty() && (at = candidate.find(from, at)) != std::string::npos; at += to.size())
    candidate.replace(at, from.size(), to);
  struct stat st {};
  // Any entry at the stub path, including a dangling link because lstat is used, counts as already
  // migrated. The file is then reported as "migrated" and not offered again.
  if (::lstat(candidate.c_str(), &st) == 0 || errno == EEXIST) {
    qlog::Infof("Walkdir : File already migrated, skipping file: %s\n", path);
    Report(f, "migrated");
    return false;
  }
  return true;
}

void walkDir(const WalkInput& in) {
  MigrationWalk walk(in);
  RunTreeWalk(walk);
}

}  // namespace agents
