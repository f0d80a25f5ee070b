#include "clients/jex/agents/jobctl/rpcresp.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/lmqerr/lmqerr.h"

namespace agents {
namespace {

// Every failure a method meets becomes its reply in ReplyFor: a refusal keeps the reply it was
// made with, whatever the method's own fallback; any other error takes the fallback, with the
// message of an error record or else the error's text.
TEST(ReplyFor, ARefusalKeepsItsReplyAndOtherErrorsTakeTheFallback) {
  rpc::RPCResp cifs;
  cifs.Err = true;
  cifs.HttpErrorCode = std::string(lmqerr::ErrQmvAgentSendToCIFSFailed);
  cifs.HttpErrorMessage = "pairing refused";
  cifs.HttpRespCode = 500;
  struct Case {
    const char* name;
    base::Error err;
    rpc::RPCResp want;
  };
  const Case cases[] = {
      {"fixed refusal", RefusalError(FixedReply::kPoolNameFindFailed, "no pool"),
       Reply(FixedReply::kPoolNameFindFailed, "no pool")},
      {"refused CIFS pairing", RefusalError(FixedReply::kSendToCIFSFailed, "pairing refused"), cifs},
      {"error record", lmqerr::New(lmqerr::ErrQmvAgentTierDeletionFailed, "delete failed", {base::Error::New("cause")}),
       Reply(FixedReply::kInternalError, "delete failed")},
      {"plain error", base::Error::New("disk full"), Reply(FixedReply::kInternalError, "disk full")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rpc::RPCResp got = ReplyFor(c.err, FixedReply::kInternalError);
    EXPECT_EQ(got.Err, c.want.Err);
    EXPECT_EQ(got.HttpErrorCode, c.want.HttpErrorCode);
    EXPECT_EQ(got.HttpErrorMessage, c.want.HttpErrorMessage);
    EXPECT_EQ(got.HttpRespCode, c.want.HttpRespCode);
    EXPECT_EQ(got.JsonBytes, c.want.JsonBytes);
    EXPECT_TRUE(got == c.want);
  }
  // A refusal reads as its reply's message wherever it is logged.
  EXPECT_EQ(RefusalError(FixedReply::kSendToCIFSFailed, "pairing refused").Text(), "pairing refused");
}

}  // namespace
}  // namespace agents
