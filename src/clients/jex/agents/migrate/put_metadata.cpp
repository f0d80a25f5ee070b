/*
 * Builds the entries of files and folders for the metadata server's put_metadata call and sends
 * them. A file's entry takes its folder's id from the folder's DirCbvSig attribute, or from the
 * run's cache of that id kept for one second, and its extended attributes as metadata. A folder's
 * entry is built the same way, uploading parent folders without a signature first, and the id the
 * server returns is written back as the folder's own signature. Server failures come back as
 * MetadataUnreachable, and folder failures are wrapped in DirMetadataFailure with the id already
 * known, so IsMetadataUnreachable can tell the two kinds apart.
 */
#include "clients/jex/agents/migrate/put_metadata.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/jex/agents/platform/gojson.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/rest.h"
#include "shared/httpclient/servers.h"
#include "shared/policyrules/path_clean.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

using namespace std::chrono_literals;

// The message inside the MetadataUnreachable error built when the server answers with an error
// status.
constexpr const char* kNotAbleToContact = "Not able to contact meta data service";

// Gives an entry the log form of a Go struct: each metadata value prints as a list of byte values,
// and `plus` adds the field names.
void GoFormatEntry(std::string& out, const MetadataInfo& e, bool plus) {
  std::string md = "map[";
  bool first = true;
  for (const auto& [k, v] : e.Metadata) {
    if (!first) md += ' ';
    first = false;
    md += k + ":" + base::Sprintf("%v", std::vector<std::uint8_t>(v.begin(), v.end()));
  }
  md += "]";
  if (plus)
    base::AppendSprintf(out, "{Fileid:%s Parentid:%s Name:%s Isfile:%t Metadata:%s}", e.FileId, e.ParentId, e.Name,
                        e.IsFile, md);
  else
    base::AppendSprintf(out, "{%s %s %s %t %s}", e.FileId, e.ParentId, e.Name, e.IsFile, md);
}

// Pairs a run with an entry only for logging; it holds a reference and a pointer, so it must not
// outlive the call that builds it.
struct Arg {
  const RunKey& run;
  const MetadataInfo* entry;
};
// Nests the entry's log form inside the run's form and closes both braces, so the output matches
// the layout of the JSON body.
void GoFormat(std::string& out, const Arg& a, bool plus) {
  if (plus)
    base::AppendSprintf(out, "{Runid:%d Tierid:%d Entry:", a.run.RunId, a.run.TierId);
  else
    base::AppendSprintf(out, "{%d %d ", a.run.RunId, a.run.TierId);
  GoFormatEntry(out, *a.entry, plus);
  out += '}';
}

// Every put_metadata call of this file goes through here; `busy_limit` is 6 for files and 5 for
// folders, with a 1s pause between busy retries and at most 3 transport retries.
httpclient::CallOutcome SendEntry(base::Clock& clock, const std::string& body, int busy_limit,
                                  const httpclient::RetryHooks& hooks = {}) {
  auto client = httpclient::HttpClient();
  if (!client) return {base::Fail("the HTTPS client is not set up"), 0};
  // A missing client becomes a failed outcome with status 0 instead of an exception, so callers
  // test only `response`.
  return httpclient::SendWithRetry(
      *client, {.transport = 3, .busy = busy_limit, .busy_pause = 1s},
      [&](int) {
        // The request is built inside the lambda, so the auth token is loaded each time the lambda
        // runs, not once for all retries.
        return httpclient::MakeRequest({.host = httpclient::Servers().MetadataServer,
                                        .path = "objects/put_metadata",
                                        .token = httpclient::AuthToken().Load()},
                                       body);
      },
      clock, hooks);
}

// The folder id in a directory's DirCbvSig text.
base::Result<std::string> DecodeDirSig(const std::string& value) {
  // A folder's signature and the server's reply share one JSON shape, so this single decoder reads
  // both; a missing "fileid" member is an error.
  auto j = DecodeJsonObject(value, "MetadataUploadResponse");
  if (!j) return base::Fail(j.error());
  return JsonStringMember(*j, "fileid", "MetadataUploadResponse");
}

}  // namespace

// Writes the JSON body by hand, for example run 7, tier 2, and an entry with no metadata gives
// {"runid":7,"tierid":2,"entry":{...,"isfile":true,"metadata":{}}}; each metadata value is written
// as base64.
std::string EncodeMetadataArg(const RunKey& run, const MetadataInfo& e) {
  std::string out = "{\"runid\":" + std::to_string(run.RunId) + ",\"tierid\":" + std::to_string(run.TierId) +
                    ",\"entry\":{\"fileid\":";
  base::AppendJsonString(out, e.FileId);
  out += ",\"parentid\":";
  base::AppendJsonString(out, e.ParentId);
  out += ",\"name\":";
  base::AppendJsonString(out, e.Name);
  out += e.IsFile ? ",\"isfile\":true" : ",\"isfile\":false";
  out += ",\"metadata\":{";
  bool first = true;
  for (const auto& [name, value] : e.Metadata) {  // std::map: ascending byte order, as Go sorts
    if (!first) out += ',';
    first = false;
    base::AppendJsonString(out, name);
    out += ':';
    base::AppendJsonBase64(out, value);
  }
  // Closes the metadata object, then the entry, then the outer object.
  out += "}}}";
  return out;
}

// A folder failure counts as unreachable only through its cause; a bare MetadataUnreachable, as
// SendFileEntry returns, counts directly.
bool IsMetadataUnreachable(const base::Error& err) {
  if (const auto* failure = err.As<DirMetadataFailure>()) return failure->cause.As<MetadataUnreachable>() != nullptr;
  return err.As<MetadataUnreachable>() != nullptr;
}

namespace {

// Sends the entry of a file; the tail of UploadFileMetadata.
base::Error SendFileEntry(base::Clock& clock, const RunKey& run, const MetadataInfo& entry, const std::string& path) {
  const std::string body = EncodeMetadataArg(run, entry);
  qlog::Debugf("File metadata to upload %v for file %s\n", Arg{run, &entry}, path);
  // The hook logs each transport retry, and it is called once more below with attempt 0 to log the
  // final transport error.
  httpclient::RetryHooks hooks{.on_transport_retry = [&](int, const base::Error& err) {
    qlog::Errorf("Error while uploading metadata for %s for runId %d , err = %s. Retrying.", path, run.RunId, err);
  }};
  auto out = SendEntry(clock, body, 6, hooks);
  if (!out.response) {
    hooks.on_transport_retry(0, out.response.error());
    return out.response.error();
  }
  const auto& resp = *out.response;
  if (httpclient::IsErrorStatus(resp.status)) {
    // Statuses 400 and 429 give a plain error; any other error status becomes MetadataUnreachable,
    // which IsMetadataUnreachable detects.
    if (resp.status == 400 || resp.status == 429) {
      const std::string msg = base::Sprintf(
          "Failed to upload metadata information for file: %s, received failure from KIV, status = %v\n", path,
          resp.status);
      qlog::Errorf("%s", msg);
      return base::Error::New(msg);
    }
    qlog::Errorf("Failed to upload metadata information for file: %s, received failure from KIV, status = %s\n", path,
                 resp.body);
    return base::Error(std::make_shared<MetadataUnreachable>(base::Error::New(kNotAbleToContact)));
  }
  return {};
}

}  // namespace

namespace {

// The folder ids a run's files were sent with in the last second, by folder: the run's walk
// gave each folder its id before it queued the folder's files, and the files of one folder
// that follow within the second are sent with it without reading it again.
class FolderIds {
 public:
  // An entry counts as fresh while it is less than one second old: one put at t=0 is found at
  // t=0.999s and missed at t=1.0s.
  static constexpr auto kKept = std::chrono::seconds(1);
  std::optional<std::string> Get(base::Clock& clock, std::uint64_t run_id, const std::string& folder) {
    const auto now = clock.Now();
    std::lock_guard lock(mu_);
    auto it = ids_.find({run_id, folder});
    // A clock that has moved back past the entry's time also misses, so a stale id is never served
    // after a clock jump.
    if (it == ids_.end() || now - it->second.at >= kKept || now < it->second.at) return std::nullopt;
    return it->second.id;
  }
  void Put(base::Clock& clock, std::uint64_t run_id, const std::string& folder, const std::string& id) {
    const auto now = clock.Now();
    std::lock_guard lock(mu_);
    // Stale entries are swept only when the map holds more than 4096, so fresh entries are never
    // dropped and the cost of a sweep is rare.
    if (ids_.size() > 4096) std::erase_if(ids_, [&](const auto& e) { return now - e.second.at >= kKept; });
    ids_[{run_id, folder}] = Known{now, id};
  }

 private:
  struct Known {
    base::Clock::TimePoint at;
    std::string id;
  };
  std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::string>, Known> ids_;
};

FolderIds& KnownFolderIds() {
  static FolderIds* ids = new FolderIds();  // outlives every worker
  return *ids;
}

// The entry of a file with its name and its folder's id, from the DirCbvSig of its folder
// (or, with `run`, as the run's last file of that folder found it in the last second).
base::Result<MetadataInfo> FileEntry(base::Clock& clock, const std::string& file_id, const std::string& path,
                                     const RunKey* run = nullptr) {
  // The name is the last element of the path, and the parent id is filled in below from the cache
  // or from the folder's attribute.
  MetadataInfo entry{.FileId = file_id, .ParentId = {}, .Name = policyrules::Base(path), .IsFile = true, .Metadata = {}};
  qlog::Infof("Getting file metadata for %s\n", path);

  const std::string d = policyrules::Dir(path);
  // Only callers that pass a run share the cache; the descriptor overload passes none, so it
  // always reads the folder's attribute.
  if (run) {
    if (std::optional<std::string> known = KnownFolderIds().Get(clock, run->RunId, d)) {
      entry.ParentId = std::move(*known);
      return entry;
    }
  }
  // A folder with no signature fails the file here; this path does not upload the folder first.
  auto value = ReadXattr(d, CbvSigXattr);
  if (!value) {
    qlog::Errorf("Failed to upload file metadata for file %s, could not get xattr %s from directory %s, error = %s\n",
                 path, CbvSigXattr, d, value.error());
    return base::Fail(value.error());
  }
  auto parent = DecodeDirSig(*value);
  if (!parent) {
    qlog::Errorf(
        "Failed to upload file metadata for file %s, failed to unmarshal .cbvsig attribute for %s, buf = %s, err = %s\n",
        path, d, *value, parent.error());
    return base::Fail(parent.error());
  }
  entry.ParentId = *parent;
  // Only an id that decoded cleanly is cached, so a failed read is tried again by the next file of
  // the folder.
  if (run) KnownFolderIds().Put(clock, run->RunId, d, entry.ParentId);
  return entry;
}

}  // namespace

base::Error UploadFileMetadata(base::Clock& clock, const RunKey& run, const std::string& file_id, const std::string& path,
                               const std::vector<XattrEntry>& xattrs) {
  auto entry = FileEntry(clock, file_id, path, &run);
  if (!entry) return entry.error();
  // Names that repeat in `xattrs` keep the value of their last occurrence.
  for (const auto& e : xattrs) entry->Metadata[e.name] = e.value;
  return SendFileEntry(clock, run, *entry, path);
}

base::Error UploadFileMetadata(base::Clock& clock, const RunKey& run, const std::string& file_id, const std::string& path, int fd,
                               std::vector<XattrEntry>* xattrs) {
  // No run is passed, so the folder id is always read from disk here.
  auto got = FileEntry(clock, file_id, path);
  if (!got) return got.error();
  MetadataInfo& entry = *got;

  // With an open descriptor the attributes are read through it; otherwise they are read by path
  // below.
  if (fd >= 0) {
    auto all = ReadAllXattrs(fd);
    if (!all) {
      qlog::Errorf("Failed to upload file metadata for file %s, could not get list of xattr from file , error = %s\n",
                   path, all.error());
      return all.error();
    }
    for (const auto& e : *all) entry.Metadata[e.name] = e.value;
    // Entry.Metadata already holds copies of the values, so moving the list out to the caller
    // leaves the entry intact.
    if (xattrs) *xattrs = std::move(*all);
    // Metadata2Xattr is read on its own when listing did not return it, and a failed read fails
    // the whole upload.
    if (!entry.Metadata.contains(Metadata2Xattr)) {
      auto v = ReadXattr(fd, Metadata2Xattr);
      if (!v) {
        qlog::Errorf("Could not get xattr %s from file %s, error = %s\n", Metadata2Xattr, path, v.error());
        return v.error();
      }
      entry.Metadata[Metadata2Xattr] = std::move(*v);
    }
    return SendFileEntry(clock, run, entry, path);
  }
  auto list_size = XattrListSize(path);
  if (!list_size) {
    qlog::Errorf("Failed to get list of xattr from file %s, error = %s\n", path, list_size.error());
    return list_size.error();
  }
  // The list buffer is 128 bytes larger than the size just reported.
  auto names = XattrList(path, *list_size + 128);
  if (!names) {
    qlog::Errorf("Failed to upload file metadata for file %s, could not get list of xattr from file , error = %s\n",
                 path, names.error());
    return names.error();
  }
  // Metadata2Xattr is appended to the listed names; if it was already listed, it is read twice
  // into the same key.
  names->names.emplace_back(Metadata2Xattr);
  for (const auto& name : names->names) {
    // Empty names in the parsed list are skipped.
    if (name.empty()) continue;
    qlog::Debugf("Get xattr %s from file %s\n", name, path);
    auto vsize = XattrSize(path, name.c_str());
    if (!vsize) {
      qlog::Errorf("Could not get size of xattr %s from file %s, error = %s\n", name, path, vsize.error());
      return vsize.error();
    }
    auto v = XattrValue(path, name.c_str(), *vsize);
    if (!v) {
      qlog::Errorf("Could not get xattr %s from file %s, error = %s\n", name, path, v.error());
      return v.error();
    }
    entry.Metadata[name] = std::move(*v);
  }

  return SendFileEntry(clock, run, entry, path);
}

// Returns the folder's id. On failure the error is a DirMetadataFailure carrying the cause and the
// id already known ("" when none).
base::Result<std::string> UploadDirMetadata(base::Clock& clock, const RunKey& run, const std::string& dir, const std::string& mount_path,
                                            bool two_pass) {
  auto fail = [](base::Error cause, const std::string& id) {
    return base::Fail(base::Error(std::make_shared<DirMetadataFailure>(std::move(cause), id)));
  };
  auto unreachable = [&](base::Error cause, const std::string& id) {
    return fail(base::Error(std::make_shared<MetadataUnreachable>(std::move(cause))), id);
  };
  MetadataInfo entry{.FileId = {}, .ParentId = {}, .Name = policyrules::Base(dir), .IsFile = false, .Metadata = {}};
  qlog::Infof("UploadDirMetadata for directory %s and volume mount path %s\n", dir, mount_path);

  // An empty mount path holds nothing but an empty directory path (both clean to ".").
  const std::string clean_dir = policyrules::Clean(dir), clean_mount = policyrules::Clean(mount_path);
  // The mount's own folder needs no parent lookup; its parent is the literal "root".
  if (clean_dir == clean_mount) {
    entry.ParentId = "root";
  } else {
    // The folder must lie strictly inside the mount. For example, mount /vol and dir /vol2/a share
    // a prefix, but clean_dir[4] is '2', not '/', so the folder is refused; an empty mount cleans
    // to "." and is refused for any other folder.
    if (mount_path.empty() || clean_dir.size() <= clean_mount.size() ||
        clean_dir.compare(0, clean_mount.size(), clean_mount) != 0 ||
        (clean_mount != "/" && clean_dir[clean_mount.size()] != '/')) {
      auto err = base::Error::New(
          base::Sprintf("directory %s is outside the volume mounted at %s", dir, mount_path));
      qlog::Errorf("%v", err);
      return fail(err, "");
    }
    // The parent of a cleaned path. Because each recursion moves up one level and stops at the
    // mount, the chain always ends at "root".
    const std::string p = policyrules::Dir(clean_dir);
    // The parent's signature, uploading the parent first when it has none.
    auto read_parent = [&]() -> base::Result<std::string> {
      auto size = XattrSize(p, CbvSigXattr);
      if (!size) return base::Fail(size.error());
      return XattrValue(p, CbvSigXattr, *size);
    };
    auto size = XattrSize(p, CbvSigXattr);
    // Starts out failed, so that a failed size read also counts as an unread value in the test
    // below.
    base::Result<std::string> value = base::Fail("unread");
    if (!size) {
      qlog::Errorf("Could not get size of attribute %s from directory  %s, error = %s\n", CbvSigXattr, dir,
                   size.error());
    } else {
      value = XattrValue(p, CbvSigXattr, *size);
      if (!value)
        qlog::Errorf("Could not get attribute %s from directory %s, error = %d\n", CbvSigXattr, dir,
                     value.error().Errno());
    }
    if (!size || !value) {
      // A parent whose signature cannot be read is uploaded first (the same call goes on up the
      // chain), and its newly written signature is then read again.
      auto up = UploadDirMetadata(clock, run, p, mount_path, two_pass);
      if (!up) {
        const auto* failure = up.error().As<DirMetadataFailure>();
        // The nested failure is unwrapped, so the error returned holds one DirMetadataFailure
        // around the original cause, with no id.
        return fail(failure ? failure->cause : up.error(), "");
      }
      value = read_parent();
      if (!value) {
        qlog::Errorf("Could not get size of attribute %s from directory  %s, error = %s\n", CbvSigXattr, dir,
                     value.error());
        return fail(value.error(), "");
      }
    }
    auto parent = DecodeDirSig(*value);
    if (!parent) {
      qlog::Errorf("Failed to unmarshal .cbvsig attribute for %s, buf = %s, err = %s\n", p, *value, parent.error());
      return fail(parent.error(), "");
    }
    qlog::Debugf("The file id for directory %s from cbvsig is %s \n", p, *parent);
    entry.ParentId = *parent;
  }

  // The directory's own signature.
  qlog::Debugf("Getting xattr cbvsig for dir %s\n", dir);
  bool signed_dir = false;
  base::Error decode_err;
  std::string existing;
  // A folder whose own signature cannot be read at all counts as unsigned: its entry is sent
  // without an id, and the reply's id is written.
  if (auto size = XattrSize(dir, CbvSigXattr); !size) {
    qlog::Errorf("Could not get size of xattr %s from directory  %s, error = %s\n", CbvSigXattr, dir, size.error());
    qlog::Infof("Setting parent file id to empty");
  } else if (auto value = XattrValue(dir, CbvSigXattr, *size); !value) {
    qlog::Errorf("Could not get attribute %s from directory %s, error = %s\n", CbvSigXattr, dir, value.error());
  } else if (auto id = DecodeDirSig(*value); !id) {
    qlog::Errorf("Failed to unmarshal .cbvsig attribute for %s, attrbuf = %s, err = %s\n", dir, *value, id.error());
    // Signed but unreadable: it is not replaced, and its entry is sent without an id.
    signed_dir = true;
    decode_err = id.error();
  } else {
    signed_dir = true;
    existing = *id;
    qlog::Debugf("Attribute file id %s for directory %s \n", existing, dir);
  }
  // The id sent is the existing one, or empty for an unsigned folder or one whose signature cannot
  // be decoded.
  entry.FileId = existing;

  // In two-pass mode a signed folder is not sent again; one whose signature cannot be decoded
  // fails with its decode error and an empty id.
  if (signed_dir && two_pass) {
    qlog::Debugf(
        "UploadDirMetadata: Skipping metadata upload for directory %s as metadata already exists and defering copy "
        "attribute  \n",
        dir);
    if (decode_err) return fail(decode_err, existing);
    return existing;
  }

  qlog::Debugf("Getting all attributes for directory %s \n", dir);
  auto list_size = XattrListSize(dir);
  if (!list_size) {
    qlog::Errorf("Could not get size of list of all attributes for directory  %s, error = %s\n", dir,
                 list_size.error());
    return fail(list_size.error(), existing);
  }
  // Unlike the file path, the folder's list buffer gets no extra room beyond the reported size.
  auto names = XattrList(dir, *list_size);
  if (!names) {
    qlog::Errorf("Could not get attribute list for directory  %s, error = %s\n", dir, names.error());
    return fail(names.error(), existing);
  }
  names->names.emplace_back(Metadata2Xattr);
  for (const auto& name : names->names) {
    if (name.empty()) continue;
    auto vsize = XattrSize(dir, name.c_str());
    if (!vsize) {
      qlog::Errorf("Could not get size of xattr %s from directory  %s, error = %s\n", name, dir, vsize.error());
      return fail(vsize.error(), existing);
    }
    auto v = XattrValue(dir, name.c_str(), *vsize);
    if (!v) {
      qlog::Errorf("Could not get xattr %s from directory %s, error = %s\n", name, dir, v.error());
      return fail(v.error(), existing);
    }
    entry.Metadata[name] = std::move(*v);
  }

  const std::string body = EncodeMetadataArg(run, entry);
  qlog::Debugf("Metadata for upload %+v\n", Arg{run, &entry});
  // Any failure from here on is wrapped as MetadataUnreachable, so callers can tell a server
  // failure from a local attribute failure.
  auto out = SendEntry(clock, body, 5);
  if (!out.response) {
    qlog::Errorf("Error while uploading metadata for %s for runId %d , err = %s", dir, run.RunId, out.response.error());
    return unreachable(out.response.error(), existing);
  }
  const auto& resp = *out.response;
  // Only 200 counts as success here, a stricter test than the error-status test used for files.
  if (resp.status != 200) {
    qlog::Errorf("Failed to upload metadata information for path : %s, err: %s", dir, resp.body);
    return unreachable(base::Error::New(kNotAbleToContact), existing);
  }
  auto reply = DecodeDirSig(resp.body);
  if (!reply) {
    qlog::Errorf("Failed to unmarshal metadata upload response from KIV, buf = %s, err = %s\n", resp.body,
                 reply.error());
    return unreachable(reply.error(), existing);
  }
  // An id already written on disk takes precedence: the server's different id is logged and not
  // stored.
  if (!existing.empty() && existing != *reply) {
    qlog::Errorf(
        "KIV returned new fileid for a directory %s with existing fileid. Existing fileid = %s, KIV returned fileid = "
        "%s\n",
        dir, existing, *reply);
    return existing;
  }
  // A signed folder's attribute is left untouched; when its signature could not be decoded,
  // `existing` is empty and that empty id is what is returned.
  if (signed_dir) return existing;

  // Only a folder that had no signature gets one written, holding the id from the reply.
  const std::string sig = EncodeDirCbvSig(*reply);
  qlog::Debugf("Setting new xattr for dirpath %s %v \n", dir, sig);
  if (auto err = WriteXattr(dir, CbvSigXattr, sig.data(), sig.size())) {
    qlog::Errorf("setxattr for \".cbvsig\" failed for directory %s , error = %d\n", dir, err.Errno());
    return fail(err, existing);
  }
  return *reply;
}

}  // namespace agents
