/*
 * Sends management requests by writing header and request XML to a relocated management file and
 * reading the reply back, then strips reply envelopes. Every request function ends in Exchange,
 * which joins the header and request so that one write carries both. The wrappers put an envelope
 * around the caller's XML, and DoVolumeRequest stacks a <volume> envelope inside DoWUQRequest.
 * Unwrap failures are logged by the request function that unwraps, each with the raw text it was
 * given.
 */
#include "shared/manage/request.h"

#include "base/system_path.h"
#include "shared/manage/exchange.h"
#include "shared/manage/xml_reader.h"
#include "shared/qlog/qlog.h"

namespace manage {
namespace {

std::string Envelope(std::string_view element, std::string_view content) {
  std::string out;
  // Exact size: the tags add 1 + 1 + 2 + 1 = 5 characters besides the name twice, so
  // Envelope("volume", "x") is 18 characters.
  out.reserve(content.size() + 2 * element.size() + 5);
  out += '<';
  out += element;
  out += '>';
  out += content;
  out += "</";
  out += element;
  out += '>';
  return out;
}

base::Result<std::string> Exchange(std::string_view path, std::string_view request, std::string_view header,
                                   std::string_view short_write_text) {
  std::string data;
  data.reserve(header.size() + request.size());
  data += header;
  data += request;
  // The resolved path is used both to open the file and in the error messages.
  std::string resolved = base::SystemPath(path);
  auto fd = internal::OpenWriteRewind(resolved, data, short_write_text);
  if (!fd) return base::Fail(fd.error());
  return internal::ReadToEnd(*fd, resolved);
}

}  // namespace

base::Result<std::string> UnwrapReply(std::string_view reply, std::string_view envelope) {
  auto element = xml::ReadElement(reply, envelope, xml::Mode::kLenient);
  if (!element) return base::Fail(element.error());
  return std::string(element->inner);
}

base::Result<std::string> doCmdRequest(std::string_view path, std::string_view /*op*/, std::string_view request,
                                       std::string_view header) {
  return Exchange(path, request, header, "Error writing request to file");
}

base::Result<std::string> DoVFSRequest(std::string_view /*op*/, std::string_view request) {
  return Exchange(kClusterConfigPath, request, kVirtualIOHeader, "Error writing request to VFS file");
}

base::Result<std::string> DoWUQRequest(std::string_view op, std::string_view xml) {
  std::string request = Envelope("wuqRequest", xml);
  // The sending line is tagged "LISTVOL" whatever `op` is; the failure line below uses `op`.
  qlog::LogFields{.Component = kComponent, .Operation = "LISTVOL"}.Infof("Sending request %s", request);
  auto reply = doCmdRequest(kManageCmdPath, op, request, kVirtualIOHeader);
  if (!reply) return reply;
  auto inner = UnwrapReply(*reply, "wuqReply");
  if (!inner) {
    qlog::LogFields{.Component = kComponent, .Operation = op}.Errorf("Error decoding wuq reply, err: %s, data: %s",
                                                                      inner.error(), *reply);
  }
  return inner;
}

base::Result<std::string> DoHRLRequest(std::string_view path, std::string_view op, std::string_view xml) {
  auto reply = doCmdRequest(path, op, Envelope("hrlRequest", xml), kVirtualIOHeader);
  if (!reply) return reply;
  auto inner = UnwrapReply(*reply, "hrlReply");
  if (!inner) {
    qlog::LogFields{.Component = kComponent, .Operation = op}.Errorf("Error decoding hrl reply, err: %s, data: %s",
                                                                      inner.error(), *reply);
  }
  return inner;
}

base::Result<std::string> DoVolumeRequest(std::string_view op, std::string_view xml) {
  auto wuq = DoWUQRequest(op, Envelope("volume", xml));
  // DoWUQRequest has already logged its own failure, so the failure is returned as is.
  if (!wuq) return wuq;
  auto inner = UnwrapReply(*wuq, "volume");
  if (!inner) {
    qlog::LogFields{.Component = kComponent, .Operation = op}.Errorf(
        "Error decoding wuq volume reply, err: %s, data: %s", inner.error(), *wuq);
  }
  return inner;
}

}  // namespace manage
