/*
 * Lists the cluster's pool resources and maps between resource names, pool names and names taken
 * from distinguished names. Requests go by DoHRLRequest to the cluster config path or the cluster
 * manage path. The Read functions keep only <resourceInfo> elements whose type mentions "pool".
 * Most lookups fetch the whole resource list anew at every call. GetResourcesToRegister chains the
 * manage list, the server name and one unique name lookup for each resource.
 */
#include "shared/vfs/resources.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/gofmt.h"
#include "base/system_path.h"
#include "shared/lmqerr/lmqerr.h"
#include "shared/manage/request.h"
#include "shared/manage/xml_reader.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/server_name.h"

namespace vfs {
namespace xml = manage::xml;

namespace {

qlog::LogFields Fields() { return qlog::LogFields{.Component = "QMV-AGENT", .Operation = "LISTVOL"}; }

// A missing child gives the empty string, so absent fields become empty values rather than errors.
std::string TextOf(const xml::Element& e, std::string_view child) {
  const auto* c = e.Child(child);
  return c ? c->text : std::string();
}

bool IsPoolResource(const xml::Element& info) {
  const auto* type = info.Child("resourceType");
  // The test is a substring match on the raw inner XML, so any type text that contains "pool"
  // counts.
  return type != nullptr && type->inner.find("pool") != std::string_view::npos;
}

// The <resourceInfo> elements under root/listClusterResources, in order.
template <class F>
void ForEachResource(const xml::Element& root, F f) {
  for (const auto& list : root.children) {
    if (list.name != "listClusterResources") continue;
    for (const auto& info : list.children) {
      if (info.name == "resourceInfo") f(info);
    }
  }
}

}  // namespace

void GoFormat(std::string& out, const ResourceEntry& r, bool plus) {
  out += plus ? base::Sprintf("{Name:%s DistinguishedName:%s PoolName:%s}", r.Name, r.DistinguishedName, r.PoolName)
              : base::Sprintf("{%s %s %s}", r.Name, r.DistinguishedName, r.PoolName);
}

void GoFormat(std::string& out, const ResourceToManageEntry& r, bool plus) {
  out += plus ? base::Sprintf("{Name:%s State:%s Location:%s Incarnation:%s UpSince:%s}", r.Name, r.State, r.Location,
                              r.Incarnation, r.UpSince)
              : base::Sprintf("{%s %s %s %s %s}", r.Name, r.State, r.Location, r.Incarnation, r.UpSince);
}

void GoFormat(std::string& out, const ResourceData& r, bool plus) {
  out += plus ? base::Sprintf("{Cn:%s Fdn:%s Name:%s}", r.Cn, r.Fdn, r.Name)
              : base::Sprintf("{%s %s %s}", r.Cn, r.Fdn, r.Name);
}

std::string ResourceListRequest() { return "<clusterConfig><listClusterResources/></clusterConfig>"; }
std::string ResourcesToManageRequest() { return "<clusterManage><listClusterResources/></clusterManage>"; }

base::Result<std::vector<ResourceEntry>> ReadResourceList(std::string_view inner) {
  auto root = xml::ReadElement(inner, "clusterConfig", xml::Mode::kStrict);
  if (!root) return base::Fail(root.error());
  std::vector<ResourceEntry> out;
  ForEachResource(*root, [&](const xml::Element& info) {
    if (IsPoolResource(info)) {
      out.push_back({TextOf(info, "name"), TextOf(info, "distinguishedName"), TextOf(info, "poolName")});
    }
  });
  return out;
}

base::Result<std::vector<ResourceToManageEntry>> ReadResourcesToManage(std::string_view inner, bool only_running) {
  auto root = xml::ReadElement(inner, "clusterManage", xml::Mode::kStrict);
  if (!root) return base::Fail(root.error());
  std::vector<ResourceToManageEntry> out;
  ForEachResource(*root, [&](const xml::Element& info) {
    if (!IsPoolResource(info)) return;
    ResourceToManageEntry r{TextOf(info, "name"), TextOf(info, "state"), TextOf(info, "location"),
                            TextOf(info, "incarnation"), TextOf(info, "upSince")};
    // The running filter is applied after the pool check, and it needs the state text to be
    // exactly "Running".
    if (only_running && r.State != "Running") return;
    out.push_back(std::move(r));
  });
  return out;
}

base::Result<std::vector<ResourceEntry>> GetResourceList() {
  auto inner = manage::DoHRLRequest(manage::kClusterConfigPath, "LISTVOL", ResourceListRequest());
  if (!inner) {
    return base::Fail(base::Sprintf("Error in get resource list, error processing hrl request: %s", inner.error()));
  }
  auto list = ReadResourceList(*inner);
  if (!list) {
    return base::Fail(base::Sprintf("Error in get resource list, error decoding xml response: %s", list.error()));
  }
  return list;
}

// A failed list and a resource that is not found both give "", so callers cannot tell them apart.
// The match is on the cn of the distinguished name, not on <name>.
std::string GetPoolNameFromResourceName(std::string_view resource) {
  auto list = GetResourceList();
  if (!list) return "";
  for (const auto& r : *list) {
    Fields().Debugf("Resource is %s and the list has %+v", resource, r);
    std::string cn = GetCnFromDn(r.DistinguishedName);
    Fields().Debugf("Comparing cn %s and resource %s", cn, resource);
    if (cn == resource) return r.PoolName;
  }
  return "";
}

// The first resource whose pool name matches exactly is used.
base::Result<std::string> GetResourceNameForSharedPool(std::string_view pool) {
  auto list = GetResourceList();
  if (!list) return base::Fail(list.error());
  for (const auto& r : *list) {
    if (r.PoolName == pool) return r.Name;
  }
  return base::Fail("Invalid pool name");
}

// The match is on <name>. The result pairs the cn taken from the distinguished name with the full
// distinguished name.
base::Result<UniqueName> GetUniqueNameFromResourceName(std::string_view name) {
  auto list = GetResourceList();
  if (!list) {
    Fields().Errorf("Failed to get resource list, error = %s", list.error());
    return base::Fail(list.error());
  }
  for (const auto& r : *list) {
    if (r.Name == name) return UniqueName{GetCnFromDn(r.DistinguishedName), r.DistinguishedName};
  }
  return base::Fail("Could not find resource in cluster");
}

// Unlike the lookup above, the match is on the cn, and both failures are wrapped as an internal
// lmqerr error; only the list failure carries the cause.
base::Result<UniqueName> GetUniqueNameFromVirtualServerName(std::string_view name) {
  constexpr std::string_view kText = "Error in getting unique name from virtual server name";
  auto list = GetResourceList();
  if (!list) {
    Fields().Errorf("%s: %s", kText, name);
    return base::Fail(lmqerr::New(lmqerr::ErrInternalError, std::string(kText), {list.error()}));
  }
  for (const auto& r : *list) {
    std::string cn = GetCnFromDn(r.DistinguishedName);
    if (cn == name) return UniqueName{std::move(cn), r.DistinguishedName};
  }
  Fields().Errorf("%s: %s, invalid name", kText, name);
  return base::Fail(lmqerr::New(lmqerr::ErrInternalError, std::string(kText)));
}

// Keeps the text after the first '=' of the first comma-separated part, up to any further '='.
// "cn=RES1,ou=x" gives "RES1" and "a=b=c" gives "b". A first part without '=' gives "".
std::string GetCnFromDn(std::string_view dn) {
  std::string_view first = dn.substr(0, dn.find(','));
  auto eq = first.find('=');
  if (eq == std::string_view::npos) return "";
  std::string_view rest = first.substr(eq + 1);
  return std::string(rest.substr(0, rest.find('=')));
}

base::Result<std::vector<ResourceToManageEntry>> GetResourcesToManageList(bool only_running) {
  std::string path = base::SystemPath(manage::kClusterManagePath);
  struct stat st;
  // Only a missing file means a non-cluster server with an empty list. Any other stat failure
  // falls through to the request, which then reports its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    Fields().Debugf("%s not found, server doesn't appear to be a cluster environment", path);
    return std::vector<ResourceToManageEntry>{};
  }
  auto inner = manage::DoHRLRequest(manage::kClusterManagePath, "LISTVOL", ResourcesToManageRequest());
  if (!inner) {
    return base::Fail(base::Sprintf("Error in get resource list, error processing hrl request: %s", inner.error()));
  }
  auto list = ReadResourcesToManage(*inner, only_running);
  if (!list) {
    return base::Fail(base::Sprintf("Error in get resource list, error decoding xml response: %s", list.error()));
  }
  return list;
}

// Results are appended to `list` without clearing it. The first failed unique name lookup returns
// at once and leaves the entries added so far.
base::Error GetResourcesToRegister(std::vector<ResourceData>& list, bool only_running) {
  auto manage_list = GetResourcesToManageList(only_running);
  if (!manage_list) {
    Fields().Errorf("Failed to get resource list, error = %s", manage_list.error());
    return manage_list.error();
  }
  std::string server = GetServerName();
  Fields().Infof("Resources to manage = %+v and server is %s", *manage_list, server);
  for (const auto& r : *manage_list) {
    // A resource running on another node is skipped. One running here, or in any other state, is
    // registered.
    if (r.State == "Running" && r.Location != server) continue;
    // Each resource fetches the cluster resource list again.
    auto unique = GetUniqueNameFromResourceName(r.Name);
    if (!unique) {
      Fields().Errorf("Failed to get resource list, error = %s", unique.error());
      return unique.error();
    }
    list.push_back({unique->Cn, unique->Fdn, r.Name});
  }
  Fields().Infof("Resources to register = %+v", list);
  return {};
}

}  // namespace vfs
