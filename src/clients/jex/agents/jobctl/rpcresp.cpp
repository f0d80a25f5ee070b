/*
 * Builds the service's failure replies from a table of nineteen fixed replies indexed by
 * FixedReply. A chosen reply can travel inside a base::Error as a Refused payload, so ReplyFor can
 * recover it later; any other error gets a reply chosen by the caller.
 */
#include "clients/jex/agents/jobctl/rpcresp.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "shared/lmqerr/lmqerr.h"

namespace agents {
namespace {

struct Fixed {
  lmqerr::ErrorCodeT code;
  std::string_view message;
  int status;
};

// Row i holds FixedReply value i+1, so the rows must follow the enum's order. One code can appear
// twice with different statuses, as rows 9 and 11 show.
constexpr std::array<Fixed, 19> kFixed = {{
    {lmqerr::ErrQmvAgentSecNameAndSuffixNotSpecified, "", 400},
    {lmqerr::ErrQmvAgentVolumeCreateFailed, "", 500},
    {lmqerr::ErrQmvAgentPoolNameFindFailed, "", 500},
    {lmqerr::ErrInternalError, "", 500},
    {lmqerr::ErrQmvAgentServerNotSpecified, "Specify a server for volume listing", 400},
    {lmqerr::ErrQmvAgentVolumeInPXT, "", 400},
    {lmqerr::ErrQmvAgentFailedToGetHostName, "Failed to get host name due to internal error", 500},
    {lmqerr::ErrQmvAgentJsonMarshalError, "json marshalling error", 500},
    {lmqerr::ErrAgentFailedRequest, "", 400},
    {lmqerr::ErrQmvAgentIncorrectJobData, "", 400},
    {lmqerr::ErrAgentFailedRequest, "", 500},
    {lmqerr::ErrQmvAgentJsonMarshalError, "", 500},
    {"", "Internal Server Error", 400},
    {lmqerr::ErrQmvAgentIncorrectJobData, "Incorrect job data", 400},
    {lmqerr::ErrQmvAgentIncorrectPolicyData, "Incorrect policy data", 400},
    {lmqerr::ErrQmvAgentIncorrectJobData, "Job already running on agent.", 400},
    {lmqerr::ErrQmvAgentTierDeletionFailed, "", 500},
    {lmqerr::ErrQmvAgentSendToCIFSFailed, "", 500},
    {lmqerr::ErrInternalError, "", 400},
}};

// The payload of a RefusalError: the fixed reply it is answered with, and its message.
struct Refused final : base::ErrorPayload {
  FixedReply which;
  std::string message;
  Refused(FixedReply w, std::string_view m) : which(w), message(m) {}
  std::string Text() const override { return message; }
};

}  // namespace

rpc::RPCResp Reply(FixedReply which) {
  // The enum starts at 1, hence the minus one: kPoolNameFindFailed (3) reads row 2. A value
  // outside 1..19 makes at() throw std::out_of_range. JsonBytes keeps its default.
  const Fixed& f = kFixed.at(static_cast<std::size_t>(which) - 1);
  rpc::RPCResp r;
  r.Err = true;
  r.HttpErrorCode = std::string(f.code);
  r.HttpErrorMessage = std::string(f.message);
  r.HttpRespCode = f.status;
  return r;
}

rpc::RPCResp Reply(FixedReply which, std::string_view message) {
  rpc::RPCResp r = Reply(which);
  // The given text replaces the table's message, even when it is empty.
  r.HttpErrorMessage = std::string(message);
  return r;
}

base::Error RefusalError(FixedReply which, std::string_view message) {
  return base::Error(std::make_shared<Refused>(which, message));
}

rpc::RPCResp ReplyFor(const base::Error& err, FixedReply otherwise) {
  // A refusal's own reply wins over the fallback. Otherwise an lmqerr record supplies its own
  // message rather than its causes' text: a record "delete failed" wrapping "cause" answers
  // "delete failed".
  if (const auto* refused = err.As<Refused>()) return Reply(refused->which, refused->message);
  const lmqerr::ErrorT* rec = lmqerr::AsRecord(err);
  return Reply(otherwise, rec ? rec->Message() : err.Text());
}

}  // namespace agents
