/*
 * Fetches the agent configuration with one JSON POST and turns each failure into an lmqerr
 * ErrInternalError record, wrapping the transport or decode error where there is one.
 */
#include "clients/discovery/agt_config.h"

#include "base/gofmt.h"
#include "base/gojson.h"
#include "shared/httpclient/scheme.h"
#include "shared/lmqerr/lmqerr.h"

namespace discovery {

base::Error GetAgtConfig(const httpclient::Client& client, std::string_view server, std::string_view name,
                         AgtKivInfo& record) {
  std::string body = "{\"fdn\":";
  // The name is appended as an escaped JSON string, so quotes or backslashes in it keep the body
  // valid JSON.
  base::AppendJsonString(body, name);
  body += '}';
  const std::string url = httpclient::NoHttpsScheme() + std::string(server) + "/api/v1/config/srv/getagtconf";

  auto resp = client.Post({.url = url, .headers = {{"Content-Type", "application/json"}}, .body = body});
  if (!resp) {
    return lmqerr::New(lmqerr::ErrInternalError, base::Sprintf("Error in sending client request to %v", url),
                       {resp.error()});
  }
  // Any status other than 200 fails without the body being decoded.
  if (resp->status != 200) {
    return lmqerr::New(lmqerr::ErrInternalError,
                       base::Sprintf("Error in retriving config information from %s response code %v", url, resp->status));
  }
  if (base::Error err = DecodeAgtKivInfo(resp->body, record)) {
    return lmqerr::New(lmqerr::ErrInternalError,
                       base::Sprintf("Error in decoding agent configuration information from %s", url), {err});
  }
  return {};
}

}  // namespace discovery
