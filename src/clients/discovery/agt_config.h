// discovery/agt_config.h: the REST call that fetches the agent configuration.
#pragma once

#include <string_view>

#include "base/error.h"
#include "clients/discovery/agt_kiv_info.h"
#include "shared/httpclient/client.h"

namespace discovery {

// POSTs {"fdn": name} to scheme + server + "/api/v1/config/srv/getagtconf" (scheme "http://"
// when KIV_NOHTTPS is "true" or "TRUE", else "https://"), with Content-Type
// "application/json" and no "Authorization", once, and decodes the reply into `record`.
// Errors are lmqerr records with code ErrInternalError: no response, a status other than 200,
// a reply that does not decode (then `record` is unchanged).
base::Error GetAgtConfig(const httpclient::Client& client, std::string_view server, std::string_view name,
                         AgtKivInfo& record);

}  // namespace discovery
