// shared/json_reply.h: reading the JSON replies of the lmq server into records, with the error
// texts of Go's decoder for the cases the programs tell apart; request bodies quote texts with
// base::AppendJsonString.
//
// A reply that begins with "<" (an HTML page where JSON was expected) fails with exactly
// "invalid character '<' looking for beginning of value", named base::ErrorCode::kMarkupReply;
// the commit falls back on that code.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace shared {

// Parses `text` as one JSON value that must be an object (or null, which reads as an empty
// object, as Go leaves the record untouched). `record` names the record type in errors.
base::Result<nlohmann::json> DecodeJsonObject(std::string_view text, std::string_view record);

// The string member `key` of a decoded object: "" when absent or null; an error when it holds
// another type.
base::Result<std::string> JsonStringMember(const nlohmann::json& object, std::string_view key,
                                           std::string_view record);

// DecodeJsonObject, then JsonStringMember: the same value or the same error. A flat object of
// plain texts (no escape, no byte outside printable ASCII), as the server's short replies
// are, is read without building the decoded object.
base::Result<std::string> DecodeStringMember(std::string_view text, std::string_view key, std::string_view record);

}  // namespace shared
