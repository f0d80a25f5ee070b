// manage/request.h: requests through the management virtual files of the volume file system
// and of the cluster services.
//
// A request is one write of XML into a freshly opened management file; the reply is then read
// from offset 0 of the same open file. Every call opens the file anew, so calls from several
// threads never see each other's replies. The functions keep no state and take no lock.
//
//   auto inner = manage::DoWUQRequest("LISTVOL", "<server><listPools/><noSnapshot/></server>");
//   if (!inner) return inner.error();       // the error is already logged
//
// Paths below are the platform's own; they are relocated under $KIV_ROOT (base::SystemPath)
// only at the moment a file is opened. The operation tag ("LISTVOL", "INIT", "TIERCREATE")
// marks the log lines of a call. Request XML is sent exactly as given: callers escape the
// names they splice in (xml::EscapeText).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace manage {

// Written immediately before the request on the files that take a header.
inline constexpr std::string_view kVirtualIOHeader = "<virtualIO><datastream name=\"command\"/></virtualIO>";

inline constexpr std::string_view kManageCmdPath = "/_admin/Manage_WUQ/manage.cmd";
inline constexpr std::string_view kClusterConfigPath = "/admin/Tolvar/Cluster/ClusterConfig.cmd";
inline constexpr std::string_view kClusterManagePath = "/admin/Tolvar/Cluster/ClusterManage.cmd";

// The component named on the log lines of the management requests.
inline constexpr std::string_view kComponent = "QMV-AGENT";

// The exchange on the management file `path` (a platform path): writes `header` + `request`
// in one write, rewinds and returns the whole reply. A short write is an lmqerr record
// "ErrInternalError" with the message "Error writing request to file".
base::Result<std::string> doCmdRequest(std::string_view path, std::string_view op, std::string_view request,
                                       std::string_view header);

// Sends an already enveloped request with the header to ClusterConfig.cmd and returns the raw
// reply, XML or not. A short write: "ErrInternalError", "Error writing request to VFS file".
base::Result<std::string> DoVFSRequest(std::string_view op, std::string_view request);

// Wraps `xml` in <wuqRequest>, sends it with the header to manage.cmd and returns the raw
// inner XML of the reply's <wuqReply> element.
base::Result<std::string> DoWUQRequest(std::string_view op, std::string_view xml);

// Wraps `xml` in <hrlRequest>, sends it with the header to the cluster file `path`
// (kClusterConfigPath or kClusterManagePath) and returns the inner XML of <hrlReply>.
base::Result<std::string> DoHRLRequest(std::string_view path, std::string_view op, std::string_view xml);

// Wraps `xml` in <volume>, sends it through DoWUQRequest and returns the inner XML of the
// <volume> element of its reply.
base::Result<std::string> DoVolumeRequest(std::string_view op, std::string_view xml);

// The raw inner XML of the first element of `reply`, which must be named `envelope`, read
// leniently. Logs nothing.
base::Result<std::string> UnwrapReply(std::string_view reply, std::string_view envelope);

}  // namespace manage
