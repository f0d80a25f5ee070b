/*
 * Asks the file system's management interface for pools and volumes and reads the XML replies.
 * Each Get function builds its request, sends it with DoWUQRequest, hands the reply to the
 * matching Read function and wraps errors in its own text. GetAllVolumesForLocalPools and
 * GetPoolDetailsForVolume combine the two lookups, sending one volume request for each pool.
 */
#include "shared/vfs/pools.h"

#include "base/gofmt.h"
#include "shared/manage/request.h"
#include "shared/manage/xml_reader.h"
#include "shared/qlog/qlog.h"

namespace vfs {
namespace xml = manage::xml;

namespace {
// Every log line here carries the same component and operation.
qlog::LogFields Fields() { return qlog::LogFields{.Component = "QMV-AGENT", .Operation = "LISTVOL"}; }
}  // namespace

// `plus` selects the %+v form with field names; otherwise the %v form lists only the values.
void GoFormat(std::string& out, const PoolEntry& p, bool plus) {
  out += plus ? base::Sprintf("{Name:%s Shared:%t}", p.Name, p.Shared) : base::Sprintf("{%s %t}", p.Name, p.Shared);
}

std::string PoolListRequest() { return "<server><listPools/><noSnapshot/></server>"; }

std::string VolumeListRequest(std::string_view pool) {
  // The pool name is escaped, so a name such as "P<1>" cannot break the request's XML.
  return "<pool><getPoolInfo><poolName>" + xml::EscapeText(pool) + "</poolName><volumes/></getPoolInfo></pool>";
}

base::Result<std::vector<PoolEntry>> ReadPoolList(std::string_view inner) {
  auto server = xml::ReadElement(inner, "server", xml::Mode::kStrict);
  if (!server) return base::Fail(server.error());
  std::vector<PoolEntry> pools;
  for (const auto& list : server->children) {
    // Only children with the expected name are read, at both levels; any other element is skipped.
    if (list.name != "listPools") continue;
    for (const auto& info : list.children) {
      if (info.name != "poolSimpleInfo") continue;
      PoolEntry p;
      // A pool without <poolName> is still kept, with an empty name.
      if (const auto* name = info.Child("poolName")) p.Name = name->text;
      // Shared is true when "shared" appears anywhere in the raw inner XML of <enabledAttributes>,
      // for example in <shared/>; a missing element leaves it false.
      if (const auto* attrs = info.Child("enabledAttributes")) p.Shared = attrs->inner.find("shared") != std::string_view::npos;
      pools.push_back(std::move(p));
    }
  }
  return pools;
}

base::Result<std::vector<PoolEntry>> GetPoolList() {
  auto inner = manage::DoWUQRequest("LISTVOL", PoolListRequest());
  if (!inner) return base::Fail(base::Sprintf("Failed to get pool list, err: %s", inner.error()));
  auto pools = ReadPoolList(*inner);
  if (!pools) {
    return base::Fail(base::Sprintf("Error while decoding response for get pool list, err: %s, len: %d, data: %s",
                                    pools.error(), inner->size(), *inner));
  }
  Fields().Debugf("The Pool list is %v", *pools);
  return pools;
}

base::Result<std::vector<std::string>> ReadVolumeList(std::string_view inner) {
  auto pool = xml::ReadElement(inner, "pool", xml::Mode::kStrict);
  if (!pool) return base::Fail(pool.error());
  std::vector<std::string> volumes;
  for (const auto& get : pool->children) {
    if (get.name != "getPoolInfo") continue;
    for (const auto& info : get.children) {
      if (info.name != "volumeInfo") continue;
      for (const auto& name : info.children) {
        if (name.name != "volumeName") continue;
        // An empty <volumeName> is logged with the whole reply and left out; the remaining names
        // are still read.
        if (name.text.empty()) {
          Fields().Errorf("No volume name found, xml resp: %s", inner);
          continue;
        }
        volumes.push_back(name.text);
      }
    }
  }
  return volumes;
}

base::Result<std::vector<std::string>> GetVolumeList(std::string_view pool) {
  auto inner = manage::DoWUQRequest("LISTVOL", VolumeListRequest(pool));
  if (!inner) return base::Fail(base::Sprintf("Failed to get volume list, error = %s", inner.error()));
  auto volumes = ReadVolumeList(*inner);
  if (!volumes) return base::Fail(base::Sprintf("Failed to get volume list, decoding error: %v", volumes.error()));
  Fields().Debugf("The Volume list is %v", *volumes);
  return volumes;
}

// A failed pool list leaves `volumes` as it was; shared pools and pools whose volume list fails
// add nothing.
void GetAllVolumesForLocalPools(std::vector<std::string>& volumes) {
  auto pools = GetPoolList();
  if (!pools) return;
  for (const auto& p : *pools) {
    if (p.Shared) continue;
    if (auto list = GetVolumeList(p.Name)) volumes.insert(volumes.end(), list->begin(), list->end());
  }
}

// Pools are searched in order and the first one listing the exact name wins. A pool whose volume
// list fails is skipped, so a failure there reads as "Invalid volume name".
base::Result<PoolEntry> GetPoolDetailsForVolume(std::string_view volume) {
  auto pools = GetPoolList();
  if (!pools) return base::Fail(pools.error());
  for (const auto& p : *pools) {
    auto list = GetVolumeList(p.Name);
    if (!list) continue;
    for (const auto& v : *list) {
      if (v == volume) return p;
    }
  }
  return base::Fail("Invalid volume name");
}

}  // namespace vfs
