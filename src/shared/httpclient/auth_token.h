// shared/httpclient/auth_token.h: the current access token that REST calls send.
//
// Written by the token client, read by every thread that builds a request; each read gets
// one whole token. The token is a secret: it is never logged or printed.
#pragma once

#include <mutex>
#include <string>

namespace httpclient {

class TokenCell {
 public:
  std::string Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Store(std::string token) {
    std::lock_guard lock(mu_);
    value_ = std::move(token);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// The process-wide access token (AuthToken).
TokenCell& AuthToken();

}  // namespace httpclient
