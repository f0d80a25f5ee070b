/*
 * Checks the record's construction, its three text forms, message appending, the REST body, the
 * HTTP status mapping and the code table, all through the public functions.
 */
#include "shared/lmqerr/lmqerr.h"

#include <gtest/gtest.h>

namespace lmqerr {
namespace {

TEST(LmqerrTest, NewKeepsOnlyNonNilErrorsInOrder) {
  const base::Error e1 = base::Error::New("a"), e2 = base::Error::New("b");
  // The two nil errors must disappear, while a and b keep their order.
  const base::Error err = New(ErrInternalError, "m", {base::Error(), e1, base::Error(), e2});
  const ErrorT* rec = AsRecord(err);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->OrigErrs().size(), 2u);
  EXPECT_EQ(rec->OrigErrs()[0].Text(), "a");
  EXPECT_EQ(rec->OrigErrs()[1].Text(), "b");
  EXPECT_EQ(rec->Code(), "ErrInternalError");
  EXPECT_EQ(rec->Message(), "m");
}

TEST(LmqerrTest, TextForms) {
  struct Case {
    std::vector<base::Error> errs;
    std::string want;
  };
  const Case cases[] = {
      {{}, "ErrInternalError: m"},
      {{base::Error::New("a"), base::Error::New("b")}, "ErrInternalError: m, ab"},
      {{base::Error::New("")}, "ErrInternalError: m"},
  };
  for (const auto& c : cases) {
    const base::Error err = New(ErrInternalError, "m", c.errs);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(AsRecord(err)->String(), c.want);
    // The %v verb of base::Sprintf must give the same text as Text().
    EXPECT_EQ(base::Sprintf("%v", err), c.want);
  }
}

TEST(LmqerrTest, AppendMessageAlwaysFormatsAndLeavesTheReceiver) {
  const base::Error orig = New(ErrAgentFailedRequest, "m", {base::Error::New("cause")});
  const ErrorT* rec = AsRecord(orig);
  // The receiver is only read, so rec still reports "m" afterwards.
  const base::Error appended = rec->AppendMessage("x");
  EXPECT_EQ(AsRecord(appended)->Message(), "x <-> m");
  EXPECT_EQ(appended.Text(), "ErrAgentFailedRequest: x <-> m, cause");
  EXPECT_EQ(rec->Message(), "m");
  // The text is always run through the formatter, so a literal percent sign counts as a verb; with
  // no argument for it, the formatter writes its missing-argument marker.
  EXPECT_EQ(AsRecord(rec->AppendMessage("100%d"))->Message(), "100%!d(MISSING) <-> m");
  EXPECT_EQ(AsRecord(rec->AppendMessage("vol %s", "v1"))->Message(), "vol v1 <-> m");
}

TEST(LmqerrTest, PopulateRestError) {
  RestErrorT rest;
  AsRecord(New(ErrInvalidInput, "bad token", {base::Error::New("x"), base::Error::New("y")}))
      ->PopulateRestError(rest);
  EXPECT_EQ(rest.Code, "ErrInvalidInput");
  EXPECT_EQ(rest.Message, "Input data is invalid");
  EXPECT_EQ(rest.Detail, "bad token, xy");

  // A code outside the table gets the fallback message, and with no causes the detail is the
  // message alone.
  AsRecord(New(ErrTokenInvalidOrExpired, "t"))->PopulateRestError(rest);
  EXPECT_EQ(rest.Message, "Unknown internal error occurred");
  EXPECT_EQ(rest.Detail, "t");
}

TEST(LmqerrTest, HttpStatusOfCodes) {
  const std::pair<ErrorCodeT, int> cases[] = {
      {ErrInvalidInput, 400},      {ErrUnmarshallingFailed, 400}, {ErrAccessDenied, 401},
      {ErrTokenInvalidOrExpired, 401}, {ErrInvalidUser, 403},    {ErrDBUpdateFailed, 429},
      {ErrS3ConnectionFailed, 429}, {ErrObjectCorrupted, 503},   {ErrUnknown, 500},
      {"errinvalidinput", 500},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(GetHTTPError(code), status) << code;
}

TEST(LmqerrTest, TableHoldsTheProducedCodesWithTheirMessages) {
  EXPECT_EQ(*TableMessage(ErrConatactingCollectorService),
            "An error occurred when contacting the collector service");
  EXPECT_EQ(*TableMessage(ErrQmvAgentVolumeInPXT), "Volume is already part of a PXT configuration");
  // Codes declared only in codes.h have no table entry, so the lookup gives nullptr.
  EXPECT_EQ(TableMessage(ErrTokenInvalidOrExpired), nullptr);
}

}  // namespace
}  // namespace lmqerr
