/*
 * Answers the volume-list request by gathering candidate volumes, filtering them and writing them
 * into the reply as JSON with code 200. Candidates are all volumes of the local pools when
 * AgentName is this server, otherwise the volume list of the pool behind that resource name. A
 * candidate stays only when the pxt shadow map has it, the mount table gives it a non-empty path,
 * it is not the media configuration path, and having a shadow matches PXTPair; IsVolumeTiered then
 * probes its markers.
 */
#include "clients/jex/agents/tier/listVolumeHandler.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <vector>

#include "base/gojson.h"
#include "clients/jex/agents/jobctl/rpcresp.h"
#include "clients/jex/agents/tier/mounts.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/kbpcon.h"
#include "shared/vfs/pools.h"
#include "shared/vfs/resources.h"
#include "shared/vfs/server_name.h"

namespace agents {
namespace {

// Shadow-map value meaning the volume has no pxt shadow.
constexpr const char* kNoShadow = "(null)";

struct volumeInfo {
  std::string VolName;
  bool TierExists = false;
  std::string ShadowVolume;
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string VolumeListJson(const std::vector<volumeInfo>& volumes) {
  // An empty list is sent as null, not as an empty array.
  if (volumes.empty()) return "{\"volumes\":null}";
  std::string out = "{\"volumes\":[";
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    if (i) out += ',';
    out += "{\"volname\":";
    base::AppendJsonString(out, volumes[i].VolName);
    out += volumes[i].TierExists ? ",\"tierExists\":true" : ",\"tierExists\":false";
    out += ",\"shadowvolume\":";
    base::AppendJsonString(out, volumes[i].ShadowVolume);
    out += '}';
  }
  return out + "]}";
}

}  // namespace

bool IsVolumeTiered(const std::string& mount, bool pxt) {
  if (Exists(mount + (pxt ? "/._VELMARK/.vol.pxt" : "/._VELMARK/.vol.kiv"))) return true;
  struct stat st;
  // Any lstat failure other than ENOENT, such as EACCES, counts as tiered, since the marker cannot
  // be ruled out.
  if (::lstat((mount + (pxt ? "/._VELMARK/.sec.pxt" : "/._VELMARK/.sec.kiv")).c_str(), &st) == 0 || errno != ENOENT)
    return true;
  return Exists(mount + "/._VELMARK/.sec.pxt");
}

base::Error ListVolumeHandler(const rpc::Kiv2AgentListVolumeRequestT& req, rpc::RPCResp& reply) {
  if (req.AgentName.empty()) {
    reply = Reply(FixedReply::kServerNotSpecified);
    return {};
  }
  const std::string server = vfs::GetServerName();
  if (server.empty()) {
    reply = Reply(FixedReply::kFailedToGetHostName);
    return {};
  }
  std::map<std::string, std::string> mounts;
  (void)MountedVolumes(mounts);
  qlog::Debugf("Volumes from mtab file %v", mounts);
  qlog::Debugf("For host and server %s %s", server, req.AgentName);

  std::vector<std::string> candidates;
  if (req.AgentName == server) {
    vfs::GetAllVolumesForLocalPools(candidates);
  } else {
    const std::string pool = vfs::GetPoolNameFromResourceName(req.AgentName);
    qlog::Debugf("Pool name for %s is %s", req.AgentName, pool);
    if (!pool.empty()) {
      if (auto list = vfs::GetVolumeList(pool)) candidates = std::move(*list);
    }
  }
  std::map<std::string, std::string> shadows;
  vfs::InitPXTShadowMap(candidates, shadows);
  qlog::Debugf("Map has volumes %v with pxt map %v", candidates, shadows);

  std::vector<volumeInfo> volumes;
  for (const auto& name : candidates) {
    auto shadow = shadows.find(name);
    // Volumes missing from the shadow map are not listed at all.
    if (shadow == shadows.end()) continue;
    // Without a mount path there is no marker to look at: never probe the root folder.
    auto mount = mounts.find(name);
    if (mount == mounts.end() || mount->second.empty()) continue;
    const std::string& path = mount->second;
    if (req.ToCheckMedia &&
        (req.MediaVolPath == path || (req.MediaVolPath.starts_with(path) && req.MediaVolPath[path.size()] == '/'))) {
      qlog::Debugf("Skipping volume %s as it is a configuration path", name);
      continue;
    }
    const bool has_shadow = shadow->second != kNoShadow;
    // With PXTPair false only volumes whose shadow is "(null)" remain; with it true only those
    // with a shadow, whose name then goes into the reply.
    if (req.PXTPair != has_shadow) continue;
    volumes.push_back({name, IsVolumeTiered(path, req.PXTPair), req.PXTPair ? shadow->second : std::string()});
  }
  reply = rpc::RPCResp{};
  reply.HttpRespCode = 200;
  const std::string json = VolumeListJson(volumes);
  reply.JsonBytes.assign(json.begin(), json.end());
  return {};
}

}  // namespace agents
