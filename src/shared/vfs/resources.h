// vfs/resources.h: cluster resources of pool type, through the cluster services' management
// files "/admin/Tolvar/Cluster/ClusterConfig.cmd" (configuration) and "ClusterManage.cmd" (run
// state). A server without ClusterManage.cmd is not part of a cluster.
//
//   auto pool = vfs::GetPoolNameFromResourceName("CLUSTER1_POOL_SERVER");
//   std::vector<vfs::ResourceData> list;
//   if (base::Error err = vfs::GetResourcesToRegister(list, true)) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vfs {

struct ResourceEntry {
  std::string Name;
  std::string DistinguishedName;
  std::string PoolName;
};

struct ResourceToManageEntry {
  std::string Name;
  std::string State;  // "Running" when the resource runs on some node
  std::string Location;
  std::string Incarnation;
  std::string UpSince;
};

// A cluster resource as it is registered with the server; JSON {"cn", "fdn", "name"}.
struct ResourceData {
  std::string Cn;
  std::string Fdn;
  std::string Name;
};

// Any JSON library's value type with an initializer-list constructor (nlohmann::json,
// nlohmann::ordered_json) takes a ResourceData in its registered form.
template <class Json>
void to_json(Json& j, const ResourceData& r) {
  j = Json{{"cn", r.Cn}, {"fdn", r.Fdn}, {"name", r.Name}};
}

struct UniqueName {
  std::string Cn;   // the common name
  std::string Fdn;  // the distinguished name
};

void GoFormat(std::string& out, const ResourceEntry& r, bool plus);
void GoFormat(std::string& out, const ResourceToManageEntry& r, bool plus);
void GoFormat(std::string& out, const ResourceData& r, bool plus);

// The pool resources of the cluster configuration, in its order.
base::Result<std::vector<ResourceEntry>> GetResourceList();

// The pool of the resource whose common name is `resource`; empty when none or on failure.
std::string GetPoolNameFromResourceName(std::string_view resource);

// The name of the resource that serves `pool`. Error "Invalid pool name" when none does.
base::Result<std::string> GetResourceNameForSharedPool(std::string_view pool);

// Common and distinguished name of the resource named `name`. Error "Could not find resource
// in cluster" when none is.
base::Result<UniqueName> GetUniqueNameFromResourceName(std::string_view name);

// Common and distinguished name of the resource whose common name is `name`. Errors are
// lmqerr records "ErrInternalError" with the message "Error in getting unique name from
// virtual server name".
base::Result<UniqueName> GetUniqueNameFromVirtualServerName(std::string_view name);

// The common name of a distinguished name: the text between the first and the second "=" of
// the part before the first ","; empty when that part has no "=".
std::string GetCnFromDn(std::string_view dn);

// The pool resources of the cluster's run state (only those "Running" when `only_running`);
// an empty list when this server is not part of a cluster.
base::Result<std::vector<ResourceToManageEntry>> GetResourcesToManageList(bool only_running);

// Appends the resources this node registers: those not running anywhere and those running on
// this server. On failure what was appended stays.
base::Error GetResourcesToRegister(std::vector<ResourceData>& list, bool only_running);

// The requests and the readings of their replies (the inner XML of <hrlReply>).
std::string ResourceListRequest();
std::string ResourcesToManageRequest();
base::Result<std::vector<ResourceEntry>> ReadResourceList(std::string_view inner);
base::Result<std::vector<ResourceToManageEntry>> ReadResourcesToManage(std::string_view inner, bool only_running);

}  // namespace vfs
