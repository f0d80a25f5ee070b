/*
 * Chooses the REST scheme from KIV_NOHTTPS, comparing the text exactly.
 */
#include "shared/httpclient/scheme.h"

#include <cstdlib>
#include <string_view>

namespace httpclient {

std::string NoHttpsScheme() {
  const char* v = std::getenv("KIV_NOHTTPS");
  const std::string_view value = v ? v : "";
  return value == "true" || value == "TRUE" ? "http://" : "https://";
}

}  // namespace httpclient
