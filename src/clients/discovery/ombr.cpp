/*
 * Reads the directory client's configuration to learn the server's host name and dotted name. It
 * then binds to that host's directory with the user name and password printed by the
 * proxy-credential tool. From there it searches from the server's full DN up through ever shorter
 * suffixes until one search returns a value, which is decoded into the list of configuration
 * servers. GetServerCxt must succeed first: it fills ServerHostName and ServerFDN, which the other
 * three methods read, and GetKIVinfo keeps its result in KivInfo.
 */
#include "clients/discovery/ombr.h"

#include <strings.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/system_path.h"
#include "clients/discovery/fdn.h"
#include "clients/discovery/ldap_conn.h"
#include "clients/discovery/run_bin.h"
#include "clients/discovery/ydq_conf.h"

namespace discovery {
namespace {

// Longest accepted line in bytes (65536), the same limit RunBin applies to tool output.
constexpr std::size_t kMaxLine = 64 * 1024;

// Measures each newline-ended segment and then the unterminated tail; for "ab\n" the segments are
// 2 and 0 bytes, and a line of exactly 65536 bytes still passes.
bool HasLongLine(const std::string& text) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl - start > kMaxLine) return true;
  }
  return text.size() - start > kMaxLine;
}

// Opens the directory connection: LDAPS first, else LDAP with StartTLS.
base::Result<std::unique_ptr<LdapConn>> Connect(const std::string& host) {
  // Any LDAPS failure falls through to StartTLS, and only the StartTLS result, success or error,
  // is returned.
  auto conn = GetSecureLdapConnection(host);
  if (conn) return conn;
  return GetStartTlsLdapConnection(host);
}

}  // namespace

base::Error Ombr::GetServerCxt() {
  const std::string path = base::SystemPath(kYdqConf);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Error::New(base::Sprintf("Failed to get server FDN from ydq.conf, file open error = %s",
                                          base::Error::FromErrno(errno, "open", path)));
  }
  std::ostringstream text;
  // Copies the whole file into memory so the line check and the parser both see all of it.
  text << in.rdbuf();
  const std::string content = text.str();
  // The check runs on the full content, so one over-long line anywhere rejects the file even when
  // the three keys come before it.
  if (in.bad() || HasLongLine(content)) {
    return base::Error::New(base::Sprintf("Failed to get server FDN from ydq.conf, error while reading file = %s",
                                          in.bad() ? "read error" : "bufio.Scanner: token too long"));
  }
  const YdqValues v = ParseYdqConf(content);
  // Both fields are assigned only after this check, so a failed call leaves ServerHostName and
  // ServerFDN as they were.
  if (v.server_name.empty() || v.server_context.empty() || v.tree_name.empty()) {
    return base::Error::New(
        "Failed to get server FDN from ydq.conf, unable to find server-name, server-context, and tree-name (one or more)");
  }
  ServerHostName = v.server_name;
  ServerFDN = DottedName(v.server_name, v.server_context, v.tree_name);
  return {};
}

base::Result<std::string> Ombr::GetFdnLdapFormat() {
  // Empty until GetServerCxt has succeeded.
  if (ServerFDN.empty()) return base::Fail("FDN is empty");
  return LdapForm(ServerFDN);
}

base::Result<std::string> Ombr::GetHostName() {
  if (ServerHostName.empty()) return base::Fail("Host name is empty");
  return ServerHostName;
}

base::Result<OmbrCxtKivInfo> Ombr::GetKIVinfo() {
  // Uses the host name from GetServerCxt; the connection is opened before the credentials are
  // fetched.
  auto conn = Connect(ServerHostName);
  if (!conn) return base::Fail(conn.error());

  const std::string tool = base::SystemPath(kProxyCredTool);
  // The tool runs once per argument; the empty prefix makes the first output line the value, with
  // "\r" dropped.
  auto user = RunBin("", tool, {"username"});
  if (!user) return base::Fail(user.error());
  auto password = RunBin("", tool, {"password"});
  if (!password) return base::Fail(password.error());
  if (base::Error err = (*conn)->Bind(*user, *password)) return base::Fail(err);

  // For parts [a, b, c] the DNs tried are "a,b,c", then "b,c", then "c", the most specific first.
  const std::vector<std::string> parts = SplitFDN(ServerFDN);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string dn;
    for (std::size_t k = i; k < parts.size(); ++k) {
      if (k > i) dn += ',';
      dn += parts[k];
    }
    auto value = Search(**conn, dn);
    // Any failed search, whether nothing was found or another error, moves on to the next shorter
    // DN.
    if (!value) continue;
    auto info = DecodeKivHostInfo(*value);
    // A value that is found but does not decode ends the walk with that error; parent containers
    // are not tried.
    if (!info) return base::Fail(info.error());
    // KivInfo changes only on a successful decode.
    KivInfo = *info;
    return *std::move(info);
  }
  return base::Fail("kivinfo not found");
}

// JSON null gives an empty list; any other non-object fails. Keys equal to "configServers"
// ignoring case are read, null values are skipped and other keys are ignored.
base::Result<OmbrCxtKivInfo> DecodeKivHostInfo(const std::string& json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  OmbrCxtKivInfo info;
  if (doc.is_null()) return info;
  if (!doc.is_object()) return base::Fail("json: cannot unmarshal " + std::string(doc.type_name()) +
                                          " into Go value of type discovery.OmbrCxtKivInfo");
  for (const auto& [key, value] : doc.items()) {
    // The length test comes first, so "CONFIGSERVERS" matches and "configServer" (12 bytes) does
    // not.
    if (key.size() != 13 || strncasecmp(key.c_str(), "configServers", 13) != 0 || value.is_null()) continue;
    if (!value.is_array()) return base::Fail("json: cannot unmarshal " + std::string(value.type_name()) +
                                             " into Go struct field OmbrCxtKivInfo.configServers of type []string");
    // Clearing first makes each later matching key, taken in the parsed object's key order,
    // replace the list rather than extend it.
    info.configServers.clear();
    for (const auto& e : value) {
      if (e.is_null()) {
        // A null element becomes an empty string, keeping the element's position.
        info.configServers.emplace_back();
      } else if (e.is_string()) {
        info.configServers.push_back(e.get<std::string>());
      } else {
        return base::Fail("json: cannot unmarshal " + std::string(e.type_name()) +
                          " into Go struct field OmbrCxtKivInfo.configServers of type string");
      }
    }
  }
  return info;
}

}  // namespace discovery
