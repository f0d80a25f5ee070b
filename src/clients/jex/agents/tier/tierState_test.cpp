// Secondary names: derivation from a suffix, de-duplication against existing volumes, and the
// checks a name from the RPC peer must pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/jex/agents/tier/tierHandler.h"
#include "clients/jex/agents/tier/tierState.h"

namespace agents {
namespace {

TEST(SecondaryName, DerivedFromPrimaryAndSuffix) {
  struct Case {
    std::string primary, suffix, want;
  };
  for (const Case& c : std::vector<Case>{
           {"VOL1", "sec", "VOL1SEC"},
           {"VOL1", "shadowvolume", "VOL1SHADOWV"},        // at most 7 bytes of the suffix
           {"ARCHIVE_2019_DEPT", "sec", "ARCHIVE_2019SEC"},  // cut to 15 with the suffix kept
           {"AB__CD__EF__GH_X", "s", "AB_CD_EF_GHS"},      // over 15: "__" folded once
           {"AB__CD", "s", "AB__CDS"},                     // 15 or less: left alone
           {"ABCDEFGHIJKL", "xyz", "ABCDEFGHIJKLXYZ"},     // exactly 15
           {"A___B_CDEFGHIJKL", "s", "A__B_CDEFGHIJS"},   // "___" folds to "__" in one pass
           {"VOL1", "", ""},
           // Cuts end on a UTF-8 character: 7 bytes of the suffix would end inside U+5B57.
           {"VOL1", "\u00e9\u6f22\u5b57", "VOL1\u00e9\u6f22"},
           {"VOL1", "ab\u6f22\u5b57", "VOL1AB\u6f22"},
           {"VOL\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "s", "VOL\u00e9\u00e9\u00e9\u00e9\u00e9S"},  // 16 bytes cut to 13 + S
       }) {
    Tier t;
    t.Primary = c.primary;
    t.uniqueNameForSecondary(c.suffix);
    EXPECT_EQ(t.Secondary, c.want) << c.primary << " + " << c.suffix;
  }
}

TEST(SecondaryName, ClashesAppendTheNextNumberToTheCurrentName) {
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"VOL1SEC", {"VOL1", "VOL2"}, "VOL1SEC"},
           {"VOL1SEC", {"VOL1SEC", "VOL1SEC1"}, "VOL1SEC12"},
           {"SEC", {"SEC", "SEC1", "SEC12"}, "SEC123"},
           {"VOL1SEC", {"VOL1SEC1", "VOL1SEC"}, "VOL1SEC12"},  // a later clash rescans from the start
           {"VOL1sec", {"VOL1SEC"}, "VOL1sec"},                // names compare case-sensitively
           {"ABCDEFGHIJKLMNO", {"ABCDEFGHIJKLMNO"}, "ABCDEFGHIJKLMN1"},  // kept at 15
           {"ABCDEFGHIJKLMNO", {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMN1"}, "ABCDEFGHIJKLMN2"},  // replaces its tail
           {"ABCDEFGHIJKLM\u00e9", {"ABCDEFGHIJKLM\u00e9"}, "ABCDEFGHIJKLM1"},  // not half of the U+00E9
       }) {
    EXPECT_EQ(DeduplicateVolumeName(c.name, c.existing), c.want) << c.name;
  }
  // Ten clashes: the two digits of 10 take the place of two characters.
  std::vector<std::string> taken = {"ABCDEFGHIJKLMNO"};
  for (int k = 1; k <= 9; ++k) taken.push_back("ABCDEFGHIJKLMN" + std::to_string(k));
  EXPECT_EQ(DeduplicateVolumeName("ABCDEFGHIJKLMNO", taken), "ABCDEFGHIJKLM10");
}

TEST(SecondaryName, NamesFromThePeerAreChecked) {
  struct Case {
    std::string name, broken;  // the rule's words in the message, "" when the name passes
  };
  for (const Case& c : std::vector<Case>{
           {"VOL1SEC", ""},
           {"ABCDEFGHIJKLMNO", ""},
           {"", "must not be empty"},
           {"ABCDEFGHIJKLMNOP", "longer than 15 characters"},
           {"VOL<1", "must not contain"},
           {"VOL>1", "must not contain"},
           {"VOL&1", "must not contain"},
           {"VOL\"1", "must not contain"},
           {"VOL'1", "must not contain"},
           {"../VOL1", "must not contain"},
           {"VOL 1", "must not contain"},
           {"VOL\t1", "must not contain"},
           {"VOL1\n", "must not contain"},
           {"VOL1\u00e9\u6f22", ""},
           {"VOL1\u00e9\xe5", "must be UTF-8"},
       }) {
    const std::string got = CheckVolumeName("secondary", c.name);
    if (c.broken.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_NE(got.find(c.broken), std::string::npos) << c.name << ": " << got;
      EXPECT_EQ(got.rfind("secondary volume name", 0), 0u) << got;
    }
  }
}

}  // namespace
}  // namespace agents
