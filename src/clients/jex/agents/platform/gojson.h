// agents/platform/gojson.h: the agent reads the lmq server's JSON replies with the decoder that
// it shares with kivutil (clients/jex/shared/json_reply.h), under the names it uses.
#pragma once

#include "clients/jex/shared/json_reply.h"

namespace agents {

using shared::DecodeJsonObject;
using shared::DecodeStringMember;
using shared::JsonStringMember;

}  // namespace agents
