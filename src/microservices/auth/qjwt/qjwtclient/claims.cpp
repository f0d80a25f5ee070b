/*
 * Decodes a token's payload without a key, so neither the signature nor any claim is checked, and
 * returns it as a JSON object; each failure, from decoding through a payload that is not an
 * object, gives the same lmqerr record.
 */
#include <jwt.h>

#include <cstdlib>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "shared/lmqerr/lmqerr.h"

namespace qjwtclient {

base::Result<nlohmann::json> RetriveClaimsFromToken(std::string_view token) {
  const auto invalid = [] {
    return base::Fail(lmqerr::New(lmqerr::ErrTokenInvalidOrExpired, "Token not valid", {base::Error::New("Invalid token")}));
  };
  const std::string text(token);
  jwt_t* jwt = nullptr;
  // Without a key the signature is not checked; no claim (expiry included) is either.
  if (jwt_decode(&jwt, text.c_str(), nullptr, 0) != 0 || jwt == nullptr) return invalid();
  char* grants = jwt_get_grants_json(jwt, nullptr);
  // The grants text is a separate allocation that is freed below, so the decoded token can be
  // released as soon as the text has been taken.
  jwt_free(jwt);
  if (grants == nullptr) return invalid();
  nlohmann::json claims = nlohmann::json::parse(grants, nullptr, false);
  std::free(grants);
  if (claims.is_discarded() || !claims.is_object()) return invalid();
  return claims;
}

}  // namespace qjwtclient
