#include "clients/jex/volfmt/stub_temp.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using volfmt::TemporaryForm;

TEST(TemporaryForms, EachFormIsKnownByItsNameAndNothingElseIs) {
  const std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const struct {
    std::string path;
    TemporaryForm form;
  } cases[] = {
      {"/v/d/." + id + ".kivstub", TemporaryForm::kAgentStub},
      {"." + id + ".kivstub", TemporaryForm::kAgentStub},
      {"/v/.kivutil-stub-4242-7", TemporaryForm::kUtilityStub},
      {"/v/d/.kivflip.f12.bin", TemporaryForm::kFlipCopy},
      {"/v/.kivflip.0123456789abcdef", TemporaryForm::kFlipCopy},
      {"/v/d/." + id + ".download", TemporaryForm::kRecallCopy},
      // Names near a form that no program writes: users' files.
      {"/v/d/.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.kivstub", TemporaryForm::kNone},
      {"/v/d/" + id + ".kivstub", TemporaryForm::kNone},
      {"/v/d/.not-an-id-at-all-but-36-chars-long.kivstub", TemporaryForm::kNone},
      {"/v/.kivutil-stub-", TemporaryForm::kNone},
      {"/v/.kivutil-stub-12", TemporaryForm::kNone},
      {"/v/.kivutil-stub-12-", TemporaryForm::kNone},
      {"/v/.kivutil-stub-ab-1", TemporaryForm::kNone},
      {"/v/.kivflip.", TemporaryForm::kNone},
      {"/v/kivflip.x", TemporaryForm::kNone},
      {"/v/.kivflip.x/inner.bin", TemporaryForm::kNone},  // only the last element counts
      {"/v/report.txt", TemporaryForm::kNone},
      {"/v/d/report.txt.download", TemporaryForm::kNone},  // a recall's plain form, or a user's file
      {"/v/d/.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.download", TemporaryForm::kNone},
      {"/v/d/." + id + ".kivstub.download", TemporaryForm::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(volfmt::TemporaryFormOf(c.path), c.form) << c.path;
    // Of names alone only kivutil's form is a temporary: the agent's stub and the recall's
    // file are ones only for a file that is there (see the recall's and the migration's
    // tests), the flip's only with its mark on.
    EXPECT_EQ(volfmt::IsVolumeTemporary(c.path), c.form == TemporaryForm::kUtilityStub) << c.path;
  }
}

TEST(TemporaryForms, ARecallsTemporaryIsNamedByItsFileIdOnlyWhereThePlainNameWouldNotFit) {
  const std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const std::string fits(NAME_MAX - 9, 'f'), too_long(NAME_MAX - 8, 'l');
  const struct {
    std::string destination, temporary;
  } cases[] = {
      {"/v/d/a.bin", "/v/d/a.bin.download"},
      {"/v/d/" + fits, "/v/d/" + fits + ".download"},
      {"/v/d/" + too_long, "/v/d/." + id + ".download"},
      {too_long, "." + id + ".download"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(volfmt::RecallTemporaryPath(c.destination, id), c.temporary) << c.destination;
    const std::string named = volfmt::RecallTemporaryId(c.temporary);
    EXPECT_EQ(named, c.temporary.find(id) == std::string::npos ? "" : id) << c.temporary;
  }
}

}  // namespace
