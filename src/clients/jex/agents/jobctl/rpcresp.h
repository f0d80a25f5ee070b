// agents/jobctl/rpcresp.h: the replies of the job-control service.
//
// Success is the all-zero RPCResp, or {HttpRespCode 200, JsonBytes = payload}. Failures are
// copies of the nineteen fixed replies below (Err true, no payload); a method may put a text
// of its own into the copy's HttpErrorMessage. A step that knows the reply its failure gets
// returns a RefusalError; the method turns any error into its reply with ReplyFor, in one place.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/rpc/records.h"

namespace agents {

enum class FixedReply {
  kSecNameAndSuffixNotSpecified = 1,  // ErrQmvAgentSecNameAndSuffixNotSpecified, 400
  kVolumeCreateFailed = 2,            // ErrQmvAgentVolumeCreateFailed, 500
  kPoolNameFindFailed = 3,            // ErrQmvAgentPoolNameFindFailed, 500
  kInternalError = 4,                 // ErrInternalError, 500
  kServerNotSpecified = 5,            // ErrQmvAgentServerNotSpecified "Specify a server for volume listing", 400
  kVolumeInPXT = 6,                   // ErrQmvAgentVolumeInPXT, 400
  kFailedToGetHostName = 7,           // ErrQmvAgentFailedToGetHostName "Failed to get host name ...", 500
  kJsonMarshalErrorListing = 8,       // ErrQmvAgentJsonMarshalError "json marshalling error", 500
  kFailedRequest400 = 9,              // ErrAgentFailedRequest, 400
  kIncorrectJobData400 = 10,          // ErrQmvAgentIncorrectJobData, 400
  kFailedRequest500 = 11,             // ErrAgentFailedRequest, 500
  kJsonMarshalError = 12,             // ErrQmvAgentJsonMarshalError, 500
  kCollectorInternal = 13,            // no code, "Internal Server Error", 400
  kIncorrectJobData = 14,             // ErrQmvAgentIncorrectJobData "Incorrect job data", 400
  kIncorrectPolicyData = 15,          // ErrQmvAgentIncorrectPolicyData "Incorrect policy data", 400
  kJobAlreadyRunning = 16,            // ErrQmvAgentIncorrectJobData "Job already running on agent.", 400
  kTierDeletionFailed = 17,           // ErrQmvAgentTierDeletionFailed, 500
  kSendToCIFSFailed = 18,             // ErrQmvAgentSendToCIFSFailed, 500
  kInternalError400 = 19,             // ErrInternalError, 400
};

// A copy of the fixed reply.
rpc::RPCResp Reply(FixedReply which);
// A copy with HttpErrorMessage set to `message`.
rpc::RPCResp Reply(FixedReply which, std::string_view message);

// An error whose reply is Reply(which, message); its text is `message`.
base::Error RefusalError(FixedReply which, std::string_view message);

// The reply for the error `err`: a RefusalError's reply; otherwise Reply(otherwise, text) with
// the message of an lmqerr record, or else the error's text.
rpc::RPCResp ReplyFor(const base::Error& err, FixedReply otherwise);

}  // namespace agents
