/*
 * Drives FlagSet::Parse through tables of argument lists. The first test registers an int, a
 * string and a bool and checks the outcome, values and leftover arguments for each list. The
 * second checks that IntAtLeast refuses values under its minimum with Go-style messages.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::int64_t njob;
  std::string caps;
  bool two_pass;
  std::vector<std::string> rest;
};

// A fresh set per call keeps every case on the defaults; values are copied out before fs, and the
// pointers into it, are destroyed.
Parsed ParseArgs(std::vector<std::string> args) {
  FlagSet fs("kivagents");
  std::int64_t* njob = fs.Int("njob", 10, "");
  std::string* caps = fs.String("capabilities", "a,b", "");
  bool* two_pass = fs.Bool("two-pass-migration", false, "");
  const auto outcome = fs.Parse(args);
  return {outcome, *njob, *caps, *two_pass, fs.Args()};
}

TEST(FlagSetTest, ParsingRules) {
  using O = FlagSet::Outcome;
  using V = std::vector<std::string>;
  struct Case {
    V args;
    O outcome;
    std::int64_t njob;
    std::string caps;
    bool two_pass;
    V rest;
  };
  // Each row gives the arguments, the expected outcome and, used only for kOk, the expected njob,
  // capabilities, bool and leftover arguments.
  const Case cases[] = {
      {{}, O::kOk, 10, "a,b", false, {}},
      {{"-njob", "3"}, O::kOk, 3, "a,b", false, {}},
      {{"--njob=4", "-capabilities", "x"}, O::kOk, 4, "x", false, {}},
      {{"-two-pass-migration", "-njob=0x10"}, O::kOk, 16, "a,b", true, {}},
      {{"-two-pass-migration=false"}, O::kOk, 10, "a,b", false, {}},
      {{"-njob=-5"}, O::kOk, -5, "a,b", false, {}},          // passed on unchanged
      {{"-njob=010", "-capabilities="}, O::kOk, 8, "", false, {}},  // leading zero: octal
      {{"-njob=1_000"}, O::kOk, 1000, "a,b", false, {}},
      {{"-njob", "2", "run", "-njob", "7"}, O::kOk, 2, "a,b", false, {"run", "-njob", "7"}},
      {{"--", "-njob", "7"}, O::kOk, 10, "a,b", false, {"-njob", "7"}},
      {{"-", "-njob", "7"}, O::kOk, 10, "a,b", false, {"-", "-njob", "7"}},
      {{"-two-pass-migration", "true"}, O::kOk, 10, "a,b", true, {"true"}},  // a bool takes no next argument
      {{"-h"}, O::kHelp, 10, "a,b", false, {}},
      {{"-njob=1__0"}, O::kError, 10, "a,b", false, {}},
      {{"-njob=0x"}, O::kError, 10, "a,b", false, {}},
      {{"-=x"}, O::kError, 10, "a,b", false, {}},
  };
  for (const Case& c : cases) {
    const Parsed p = ParseArgs(c.args);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << what;
    // Values are not compared after kHelp or kError, since flags before the failing argument may
    // already have changed.
    if (c.outcome != O::kOk) continue;
    EXPECT_EQ(p.njob, c.njob) << what;
    EXPECT_EQ(p.caps, c.caps) << what;
    EXPECT_EQ(p.two_pass, c.two_pass) << what;
    EXPECT_EQ(p.rest, c.rest) << what;
  }
}

TEST(FlagSetTest, AValueBelowTheLeastIsRefusedAsMalformed) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    std::int64_t value;
  };
  // A row with an empty error must parse to its value; the others must fail with exactly that
  // message, and their value column is unused.
  const Case cases[] = {
      {{"-nfile=1"}, "", 1},
      {{"-nfile", "0x7fffffffffffffff"}, "", INT64_MAX},
      {{"-nfile", "0"}, R"(invalid value "0" for flag -nfile: must be at least 1)", 0},
      {{"-nfile=-3"}, R"(invalid value "-3" for flag -nfile: must be at least 1)", 0},
      {{"-nfile=-0x8000000000000000"}, R"(invalid value "-0x8000000000000000" for flag -nfile: must be at least 1)", 0},
      {{"stop", "-nfile=0"}, "", 50},  // after the flags: not examined
  };
  for (const Case& c : cases) {
    FlagSet fs("kivagents");
    // Default 50, minimum 1. "0x7fffffffffffffff" shows the maximum is accepted, and
    // "-0x8000000000000000" parses to INT64_MIN, so it fails on the minimum rather than on range.
    std::int64_t* nfile = fs.IntAtLeast("nfile", 50, 1, "");
    const FlagSet::Outcome outcome = fs.Parse(c.args);
    const std::string what = testing::PrintToString(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(outcome, FlagSet::Outcome::kOk) << what;
      EXPECT_EQ(*nfile, c.value) << what;
    } else {
      EXPECT_EQ(outcome, FlagSet::Outcome::kError) << what;
      EXPECT_EQ(fs.Error(), c.error) << what;
    }
  }
}

}  // namespace
}  // namespace base
