/*
 * Sends one token request: it picks the path by kind, builds and parses the URL, posts the JSON
 * body (with a JSON content type and the refresh token as Authorization on renewals only),
 * requires status 200 and copies the reply's string fields into the caller's struct. The two
 * public overloads differ only in body encoding, Authorization value and reply fields, while Send
 * holds the shared steps. Each failure becomes an lmqerr record whose message formats the body
 * through GoFormat, so the token fields appear only as "[redacted]".
 */
#include <curl/curl.h>

#include <functional>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "shared/lmqerr/lmqerr.h"

namespace qjwtclient {
namespace {

constexpr const char* kRedacted = "[redacted]";

// A kind outside the three gives nullptr, which Send turns into ErrInvalidInput before any request
// is made.
const char* PathOf(int kind) {
  switch (kind) {
    case kLogin:
      return "/api/v1/auth/srv/gettoken";
    case kAccessRenewal:
      return "/api/v1/auth/srv/refauthtkn";
    case kRefreshRenewal:
      return "/api/v1/auth/srv/refreftkn";
  }
  return nullptr;
}

// Whether the URL parses; the error of the parser otherwise.
base::Error CheckUrl(const std::string& url) {
  // Only parses; the handle is freed at once, and the result code alone decides the error text.
  CURLU* u = curl_url();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return {};
  return base::Error::New(std::string("parse ") + base::Quote(url) + ": " + curl_url_strerror(rc));
}

// Sets the string members of reply from a JSON object, matching keys without regard to
// case; other keys and null values leave it unchanged.
base::Error Fill(const std::string& body, const std::vector<std::pair<const char*, std::string*>>& fields) {
  // Parses without exceptions. A literal null reply succeeds and changes nothing; fields assigned
  // before a bad value stay assigned when a later field fails.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Error::New("invalid JSON in the token reply");
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into the token reply");
  for (const auto& [key, value] : j.items()) {
    for (const auto& [name, field] : fields) {
      // Keys match without regard to case, so "AuthToken" fills the field named "authtoken".
      if (!base::EqualFoldAscii(key, name)) continue;
      if (value.is_null()) break;
      if (!value.is_string()) return base::Error::New("json: cannot unmarshal " + std::string(value.type_name()) + " into the field " + name);
      *field = value.get<std::string>();
      break;
    }
  }
  return {};
}

// The steps common to every kind: body_json is the encoded body, body_text its %v form.
template <class Body>
base::Error Send(const Body& body, const std::string& body_json, const std::string* refresh, const httpclient::Client& client,
                 std::string_view server, int kind, std::string_view scheme,
                 const std::function<base::Error(const std::string&)>& fill) {
  const char* path = PathOf(kind);
  if (path == nullptr) return lmqerr::New(lmqerr::ErrInvalidInput, "Provided token type is invalid");
  std::string url = server.starts_with("http") ? std::string(server) : std::string(scheme) + std::string(server);
  url += path;
  if (base::Error err = CheckUrl(url)) {
    return lmqerr::New(lmqerr::ErrInternalError, base::Sprintf("New request construction failed for request %s", url), {err});
  }
  httpclient::Request req{.url = url, .body = body_json};
  // Renewals put the body's refresh token in Authorization; a missing refresh pointer gives an
  // empty header value.
  if (kind != kLogin) {  // the login carries no header at all
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", refresh ? *refresh : std::string()}};
  }
  auto resp = client.Post(req);
  // A transport failure keeps its underlying error; a status other than 200 has none, only the
  // code in the message.
  if (!resp) {
    return lmqerr::New(lmqerr::ErrInternalError, base::Sprintf("Error in sending client request %v to %v", body, url),
                       {resp.error()});
  }
  if (resp->status != 200) {
    return lmqerr::New(lmqerr::ErrInternalError,
                       base::Sprintf("Error in retriving token for %v from %s response code %v", body, url, resp->status));
  }
  // The reply can be partly filled when decoding fails.
  if (base::Error err = fill(resp->body)) {
    return lmqerr::New(lmqerr::ErrInternalError, base::Sprintf("Error in decoding token reply for %v from %s", body, url), {err});
  }
  return {};
}

// ordered_json keeps insertion order, so the login body is exactly {"uid":..,"name":..,"fdn":..}.
std::string Json(const nlohmann::ordered_json& j) {
  // Invalid UTF-8 becomes U+FFFD rather than a failure, as the JSON encoder of the peers does.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void GoFormat(std::string& out, const SrvCredentials& v, bool plus) {
  // Credentials hold no token and are printed in full; the plus form adds field names.
  out += plus ? "{Uid:" + v.Uid + " Name:" + v.Name + " Fdn:" + v.Fdn + "}" : "{" + v.Uid + " " + v.Name + " " + v.Fdn + "}";
}

void GoFormat(std::string& out, const RefTokens&, bool plus) {
  // Token values are never read, so neither form can show them.
  out += plus ? std::string("{RefToken:") + kRedacted + " AuthToken:" + kRedacted + "}"
              : std::string("{") + kRedacted + " " + kRedacted + "}";
}

base::Error getOrRefNewTkn(const SrvCredentials& body, const httpclient::Client& client, std::string_view server, int kind,
                           TokenResponse& reply, std::string_view scheme) {
  const std::string json = Json({{"uid", body.Uid}, {"name", body.Name}, {"fdn", body.Fdn}});
  return Send(body, json, nullptr, client, server, kind, scheme, [&](const std::string& text) {
    return Fill(text, {{"uid", &reply.Uid}, {"reftoken", &reply.RefToken}, {"authtoken", &reply.AuthToken}});
  });
}

base::Error getOrRefNewTkn(const RefTokens& body, const httpclient::Client& client, std::string_view server, int kind,
                           RefTokens& reply, std::string_view scheme) {
  const std::string json = Json({{"reftoken", body.RefToken}, {"authtoken", body.AuthToken}});
  // Fill touches only the keys present in the reply, so any field the reply omits keeps the value
  // it had before.
  return Send(body, json, &body.RefToken, client, server, kind, scheme, [&](const std::string& text) {
    return Fill(text, {{"reftoken", &reply.RefToken}, {"authtoken", &reply.AuthToken}});
  });
}

}  // namespace qjwtclient
