// shared/httpclient/scheme.h: the scheme of REST URLs.
#pragma once

#include <string>

namespace httpclient {

// The scheme of every REST call but the token requests and the configuration fetch.
inline constexpr const char* UrlScheme = "https://";

// The scheme of the token requests and the configuration fetch: "http://" when the
// environment variable KIV_NOHTTPS is exactly "true" or "TRUE", else "https://".
std::string NoHttpsScheme();

}  // namespace httpclient
