/*
 * Builds the flip's JSON requests to the metadata service and sends each as a single POST through
 * PostOnce, leaving every caller to judge the reply's status. A lookup reads the entry's id, asks
 * for its recorded path, and accepts that path only when every element passes BadElement. A rename
 * cleans the relative path below both mounts, uses Below to refuse one that leaves either mount,
 * reads the ids it needs, and posts the new name under the parent's folder id. Apart from logging,
 * the only state used is the shared HTTPS client, the server names and the access token.
 */
#include "clients/jex/agents/flip/metadata.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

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

namespace fs = std::filesystem;




// Why `elem`, an element of a path the journal recorded, cannot be joined below a volume's
// mount path, or nullptr when it can.
const char* BadElement(const std::string& elem) {
  // The checks run in order and the first match is reported: for example, "a/b" is refused for
  // holding "/", and "" for being empty.
  if (elem.empty()) return "an empty element";
  if (elem == "." || elem == "..") return "a relative element";
  if (elem.find('/') != std::string::npos) return "an element holding \"/\"";
  if (elem.find('\0') != std::string::npos) return "an element holding a NUL byte";
  return nullptr;
}

// Whether the clean path `path` lies strictly below the clean path `root`.
bool Below(const std::string& path, const std::string& root) {
  // The size test requires at least one character after the separator. With root "/mnt/c",
  // "/mnt/c/x" is below, while "/mnt/c" and "/mnt/cx" are not, because the character at
  // root.size() must be '/'. With root "/", any absolute path other than "/" itself is below.
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// One POST of body to the metadata service's path; no content type.
base::Result<httpclient::Response> PostOnce(const std::string& path, const std::string& body) {
  // The host is read before the client check, so it is read even when the call fails. Any HTTP
  // status comes back as a response; only transport failures are errors.
  auto client = httpclient::HttpClient();
  const std::string host = httpclient::Servers().MetadataServer;
  if (!client) {
    auto err = base::Error::New("the HTTPS client is not set up");
    qlog::Errorf("Failed to create http req for update metadata journal %s ", err);
    return base::Fail(err);
  }
  const auto req = httpclient::MakeRequest(
      {.host = host, .path = path, .content_type = "", .token = httpclient::AuthToken().Load()}, body);
  auto resp = client->Post(req);
  if (!resp) {
    qlog::Errorf("Failed to update metadata journal %s ", resp.error());
    return base::Fail(resp.error());
  }
  return resp;
}

// The entry's name goes out under the key "type", and the fields always keep this order. Each text
// is quoted by AppendJsonString.
std::string EncodeUpdate(const std::string& name, const std::string& parent, bool isFile, const std::string& id) {
  std::string out = "{\"type\":";
  base::AppendJsonString(out, name);
  out += ",\"parentid\":";
  base::AppendJsonString(out, parent);
  out += isFile ? ",\"isfile\":true" : ",\"isfile\":false";
  out += ",\"fileid\":";
  base::AppendJsonString(out, id);
  out += '}';
  return out;
}

struct UpdateMetadataReq {
  std::string Name, ParentID;
  bool IsFile = false;
  std::string FileID;
};
// Gives %v and %+v (plus) output for the request, as used by the debug log in SendRename.
void GoFormat(std::string& out, const UpdateMetadataReq& r, bool plus) {
  if (plus)
    base::AppendSprintf(out, "{Name:%s ParentID:%s IsFile:%t FileID:%s}", r.Name, r.ParentID, r.IsFile, r.FileID);
  else
    base::AppendSprintf(out, "{%s %s %t %s}", r.Name, r.ParentID, r.IsFile, r.FileID);
}

// Steps shared by the journal rename and the rename replay, from the parent's folder id on.
// `fileId` empty: read it here (the replay).
base::Error SendRename(const std::string& r, const std::string& C, const std::string& S, std::string fileId,
                       bool readId) {
  qlog::Debugf("Starting metadata update to db as  %s was renamed", r);
  // Cleaning can collapse ".." and a trailing slash. With C = "/mnt/c", r = "../x" becomes
  // "/mnt/x" and r = "" becomes "/mnt/c". Neither is strictly below C, so both are refused before
  // any id is read.
  const std::string pathInCBV = policyrules::Clean(C + "/" + r);
  const std::string pathInShadow = policyrules::Clean(S + "/" + r);
  // The parent is always taken from the shadow path, because folder ids are read from the shadow
  // volume's signatures.
  const std::string parent = policyrules::Dir(pathInShadow);
  qlog::Debugf("pathname %s pathInCBV %s pathInShadow %s", r, pathInCBV, pathInShadow);
  if (!Below(pathInCBV, policyrules::Clean(C)) || !Below(pathInShadow, policyrules::Clean(S))) {
    auto err = base::Error::New(base::Sprintf("the renamed path %q does not lie below %s and %s", r, C, S));
    qlog::Errorf("%s", err.Text());
    return err;
  }

  struct stat st {};
  if (readId) {
    // stat follows links. A directory's id comes from the shadow path's folder signature, and
    // anything else reads its id from the secondary's path.
    if (::stat(pathInShadow.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat", pathInShadow);
    const std::string idPath = S_ISDIR(st.st_mode) ? pathInShadow : pathInCBV;
    auto id = S_ISDIR(st.st_mode) ? GetFileIdFromCbvsig(idPath) : GetFileID(idPath);
    if (!id) {
      qlog::Error("Error while getting fileid for %s with err %s ", idPath, id.error());
      return id.error();
    }
    if (id->empty()) {
      qlog::Error("Error while getting fileid for %s. fileid is nil", idPath);
      return base::Error::New("Filed id is nil");
    }
    fileId = *id;
  }

  auto parentId = GetFileIdFromCbvsig(parent);
  if (!parentId) {
    qlog::Error("Error while getting fileid for %s with err %s ", parent, parentId.error());
    return parentId.error();
  }
  if (parentId->empty()) {
    qlog::Error("Error while getting fileid for %s. fileid is nil");
    return {};
  }
  // When the id was passed in, the stat happens only here, after the parent lookup, because st is
  // still needed to set IsFile.
  if (!readId && ::stat(pathInShadow.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat", pathInShadow);

  // IsFile is true for every entry that stat does not report as a directory. The name is the last
  // element of the secondary's path.
  const UpdateMetadataReq req{policyrules::Base(pathInCBV), *parentId, !S_ISDIR(st.st_mode), fileId};
  qlog::Debugf("Request to update db in metadata %+v", req);
  auto resp = PostOnce("metadata/updatemetadatapxt", EncodeUpdate(req.Name, req.ParentID, req.IsFile, req.FileID));
  if (!resp) return resp.error();
  // Only 200 counts as success, so, for example, a 201 reply returns an error.
  if (resp->status != 200) {
    qlog::Errorf("Failed to update metadata journal with status code %d ", resp->status);
    return base::Error::New(base::Sprintf("the metadata journal refused the rename of %s (status %d)", r, resp->status));
  }
  return {};
}

}  // namespace

base::Result<std::string> GetEntryId(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link, so a link is treated as a non-directory and its id is read with
  // GetFileID.
  if (::lstat(path.c_str(), &st) != 0) {
    auto err = base::Error::FromErrno(errno, "stat", path);
    qlog::Errorf("Stat error %s %s", path, err);
    return base::Fail(err);
  }
  auto id = S_ISDIR(st.st_mode) ? GetFileIdFromCbvsig(path) : GetFileID(path);
  if (!id) {
    qlog::Errorf("Failed to get fileid for path %s", path);
    return base::Fail(id.error());
  }
  if (id->empty()) return base::Fail("Filed id is nil");
  return id;
}

base::Result<RecordedPlace> GetRecordedPlace(const std::string& path, const std::string& fileId) {
  // A reply that names no usable path, logged like one that does not read.
  auto refused = [](std::string text) {
    auto err = base::Error::New(std::move(text));
    qlog::Errorf("Error while unmarshalling %s", err);
    return base::Fail(err);
  };
  std::string body = "{\"fileid\":";
  base::AppendJsonString(body, fileId);
  body += ",\"onlyVol\":false}";
  qlog::Debugf("Sending request to %s for filepath of %s and fileid %s", httpclient::Servers().MetadataServer, path,
               fileId);
  auto resp = PostOnce("metadata/getfilepath", body);
  if (!resp) return base::Fail(resp.error());
  // 300 to 499 gives a plain error, and 500 to 599 gives the coded kUnavailable error. Any other
  // status, such as 200 or 600, goes on to decoding.
  if (resp->status >= 300 && resp->status <= 599) {
    qlog::Errorf("Status code returned is %d ", resp->status);
    if (resp->status >= 500) {
      return base::Fail(base::Error::WithCode(base::ErrorCode::kUnavailable, kMetadataServiceUnavailable));
    }
    return base::Fail("Error while retrieving from metadata");
  }
  auto j = DecodeJsonObject(resp->body, "FilePathResp");
  if (!j) {
    qlog::Errorf("Error while unmarshalling %s", j.error());
    return base::Fail(j.error());
  }
  std::vector<std::string> elems;
  // A missing or null "filepath" leaves elems empty, which is refused below. Each element is
  // checked as it is added, so the first bad element ends the lookup.
  if (auto it = j->find("filepath"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) {
      return refused("json: cannot unmarshal into Go struct field FilePathResp.filepath of type []string");
    }
    for (const auto& e : *it) {
      if (!e.is_string()) {
        return refused("json: cannot unmarshal into Go struct field FilePathResp.filepath of type string");
      }
      elems.push_back(e.get<std::string>());
      if (const char* why = BadElement(elems.back())) {
        return refused(base::Sprintf("the metadata journal's path of %s holds %s (%q)", path, why, elems.back()));
      }
    }
  }
  if (elems.empty()) return refused(base::Sprintf("the metadata journal's path of %s holds no element", path));
  qlog::Debugf("File path from metadata service for %s is %s ", path, elems);
  RecordedPlace recorded;
  // Elements are joined with single slashes and no leading one: ["a","b"] becomes "a/b".
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i) recorded.path += '/';
    recorded.path += elems[i];
  }
  // "volume" is used only when it is a string; otherwise it stays "".
  if (auto it = j->find("volume"); it != j->end() && it->is_string()) recorded.volume = it->get<std::string>();
  return recorded;
}

base::Result<std::string> GetRecordedPath(const std::string& path, const std::string& fileId) {
  // The recorded volume is dropped and only the path is returned.
  auto place = GetRecordedPlace(path, fileId);
  if (!place) return base::Fail(place.error());
  return std::move(place->path);
}

base::Result<FileInfoFromMetadata> GetFileInfoFromMetadata(const std::string& path) {
  auto id = GetEntryId(path);
  if (!id) return base::Fail(id.error());
  auto recorded = GetRecordedPath(path, *id);
  if (!recorded) return base::Fail(recorded.error());
  return FileInfoFromMetadata{.path = std::move(*recorded), .fileId = std::move(*id)};
}

base::Error RenameFileInMetadata(const std::string& r, const std::string& C, const std::string& S,
                                 const std::string& fileId) {
  return SendRename(r, C, S, fileId, false);
}

void RenameFileEFLFunc(RenameFileEFL& item) {
  // The send's outcome is not kept. Wg, when set, is lowered after the send whether it succeeded
  // or not, so a waiter on Wg is released in either case.
  SendRename(item.NewFilePath, item.CBVMountPath, item.ShadownMountPath, {}, true);
  if (item.Wg) item.Wg->Done();
}

}  // namespace agents
