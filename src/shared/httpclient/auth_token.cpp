#include "shared/httpclient/auth_token.h"

namespace httpclient {

TokenCell& AuthToken() {
  static TokenCell* cell = new TokenCell;  // never destroyed: read by threads until exit
  return *cell;
}

}  // namespace httpclient
