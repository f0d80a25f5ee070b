/*
 * Tests the Error type's observable behaviour: nil errors, plain and errno-based text, typed
 * payloads looked up with As, codes that survive copying and match only through Is, and Result
 * carrying either a value or a failure.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

// A payload used only to check that As finds the payload an error was built with, and returns null
// for an error without one.
struct Record final : ErrorPayload {
  std::string Text() const override { return "record"; }
};

TEST(ErrorTest, NilPlainErrnoAndRecordErrors) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Text(), "<nil>");

  Error plain = Error::New("boom");
  EXPECT_TRUE(plain);
  EXPECT_EQ(plain.Text(), "boom");
  EXPECT_EQ(plain.Errno(), 0);

  Error os = Error::FromErrno(ENOENT, "open", "/x/y");
  EXPECT_EQ(os.Text(), "open /x/y: no such file or directory");
  EXPECT_EQ(os.Errno(), ENOENT);

  Error rec(std::make_shared<Record>());
  ASSERT_NE(rec.As<Record>(), nullptr);
  EXPECT_EQ(plain.As<Record>(), nullptr);
  EXPECT_EQ(rec.Text(), "record");
}

TEST(ErrorTest, CodesSurviveCopiesAndNeverMatchByText) {
  const Error eof = Error::UnexpectedEOF();
  const Error copy = eof;
  EXPECT_EQ(copy.Text(), "unexpected EOF");
  EXPECT_TRUE(copy.Is(ErrorCode::kUnexpectedEOF));
  EXPECT_FALSE(copy.Is(ErrorCode::kEOF));
  EXPECT_EQ(Error::EndOfFile().Text(), "EOF");
  EXPECT_TRUE(Error::EndOfFile().Is(ErrorCode::kEOF));
  // The same text without the code is another error.
  EXPECT_FALSE(Error::New("unexpected EOF").Is(ErrorCode::kUnexpectedEOF));
  EXPECT_EQ(Error().Code(), ErrorCode::kNone);
  // A nil Error reports kNone from Code, yet Is(kNone) is still false for it.
  EXPECT_FALSE(Error().Is(ErrorCode::kNone));
  EXPECT_EQ(Error::FromErrno(EIO, "read").Code(), ErrorCode::kNone);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    // Fail("odd") and the bare int both convert to Result<int>, so one lambda can return either
    // branch.
    if (v % 2) return Fail("odd");
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Text(), "odd");
}

}  // namespace
}  // namespace base
