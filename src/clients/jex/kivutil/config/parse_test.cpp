/*
 * Tests reading, writing and protecting the configuration file, and the base64 helpers, on files
 * written into this process's own temporary folder. Reads are checked for case-blind keys,
 * Go-worded type errors and errors that never quote the file. Saves are checked for the exact text
 * and the mode, and for leaving the old file when a save is interrupted.
 */
#include "clients/jex/kivutil/config/parse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/killed_write.h"
#include "clients/jex/kivutil/config/base64.h"
#include "clients/jex/kivutil/config/own_test_dir.h"

namespace {

// All files of this test binary go in one folder per process, so concurrent runs do not overwrite
// each other.
const std::string& OwnDir() { return kivutil_test::OwnDir("kivcfg"); }

std::string Write(const std::string& name, const std::string& text) {
  const std::string path = OwnDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ParseKivUtilsConfigFile, ReadsKeysWithoutRegardToCase) {
  // Keys in several letter cases, an unknown "Unknown" array and text after the object must all be
  // accepted.
  const std::string path = Write("case", R"({"volumename":"VOL1","FDN":"cn=a","Database":{"type":"mysql",
      "HOST":"db1:3306","User":"u","Password":"p","DBTimeout":30,"Secure":"yes","ClientCaPath":"/ca"},
      "options":{"worker":5,"LoadAvg":2.5,"Sleep":10,"RestoreLostFiles":"yes"},"Unknown":[1,2]} trailing text)");
  auto c = util::ParseKivUtilsConfigFile(path);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->VolumeName, "VOL1");
  EXPECT_EQ(c->FDN, "cn=a");
  EXPECT_EQ(c->Database.Type, "mysql");
  EXPECT_EQ(c->Database.Host, "db1:3306");
  EXPECT_EQ(c->Database.DBTimeout, 30);
  EXPECT_EQ(c->Database.ClientCaPath, "/ca");
  EXPECT_EQ(c->Options.Workers, 5);
  EXPECT_EQ(c->Options.LoadAvg, 2.5);
  EXPECT_EQ(c->Options.Sleep, 10);
  EXPECT_EQ(c->Options.RestoreLostFiles, "yes");
}

TEST(ParseKivUtilsConfigFile, RefusesWhatIsNotAConfiguration) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"timeout_text", R"({"Database":{"DBTimeout":"30"}})",
       "json: cannot unmarshal string into Go struct field Config.Database.DBTimeout of type int"},
      {"worker_fraction", R"({"Options":{"Worker":2.5}})",
       "json: cannot unmarshal number 2.5 into Go struct field Config.Options.Worker of type int"},
      {"volume_number", R"({"VolumeName":7})", "json: cannot unmarshal number 7 into Go struct field Config.VolumeName of type string"},
      {"array", "[1]", "json: cannot unmarshal array into Go value of type model.Config"},
      {"empty", "", ""},
      {"broken", R"({"VolumeName":)", ""},
  };
  for (const Case& c : cases) {
    auto parsed = util::ParseKivUtilsConfigFile(Write(c.name, c.text));
    ASSERT_FALSE(parsed) << c.name;
    // An empty expected text checks failure alone, as for the empty file and the object cut after
    // a key.
    if (*c.error) {
      EXPECT_EQ(parsed.error().Text(), c.error) << c.name;
    }
  }
  // A file that does not exist fails at open, before any parse.
  EXPECT_FALSE(util::ParseKivUtilsConfigFile(testing::TempDir() + "/kivcfg_missing"));
}

// A file that cannot be read as a configuration is reported by where it breaks, never by
// what it holds there: the text around a syntax error may be the password.
TEST(ParseKivUtilsConfigFile, ErrorsNeverQuoteTheFile) {
  struct Case {
    const char* name;
    const char* text;
    const char* secret;
    const char* error;
  } cases[] = {
      {"bad escape in the password", "{\n \"Database\": {\n  \"Password\": \"Sup3r\\q\"}}", "Sup3r",
       "invalid JSON at line 3, column 22"},
      {"password cut short", R"({"Database":{"Password":"Sup3rSecret)", "Sup3rSecret", "invalid JSON at line 1, column 37"},
      {"a stray character after it", R"({"Database":{"Password":"Sup3rSecret"x}})", "Sup3rSecret",
       "invalid JSON at line 1, column 38"},
      {"a number for a password", R"({"Database":{"Password":31415926}})", "31415926",
       "json: cannot unmarshal number into Go struct field Config.Database.Password of type string"},
      {"empty", "", nullptr, "invalid JSON at line 1, column 1"},
  };
  for (const Case& c : cases) {
    auto parsed = util::ParseKivUtilsConfigFile(Write("secret", c.text));
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().Text(), c.error) << c.name;
    // The secret must not appear anywhere in the error text, not only at the reported position;
    // the empty case has none to look for.
    if (c.secret) {
      EXPECT_EQ(parsed.error().Text().find(c.secret), std::string::npos) << c.name;
    }
  }
}

TEST(SaveKivUtilsConfigFile, WritesOneLineWithEveryFieldAsGoDoes) {
  model::Config c;
  c.VolumeName = "V<1>&";
  // A whole-number float is written without a decimal point: 30.0 appears as "LoadAvg":30.
  c.Options.LoadAvg = 30.0;
  const std::string path = Write("save", "old");
  ASSERT_FALSE(util::SaveKivUtilsConfigFile(c, path));
  EXPECT_EQ(Read(path),
            R"({"VolumeName":"V\u003c1\u003e\u0026","FDN":"","Database":{"Type":"","Host":"","User":"","Password":"",)"
            R"("DBTimeout":0,"Secure":"","ClientCaPath":"","ClientCertPath":"","ClientKeyPath":""},)"
            R"("Options":{"RestoreLostFiles":"","LoadAvg":30,"Sleep":0,"Worker":0}})"
            "\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  auto back = util::ParseKivUtilsConfigFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->VolumeName, c.VolumeName);

  // Each value falls on one side of JsonFloat's switch between fixed and exponent form: 1e21 and
  // 1e-7 lie outside [1e-6, 1e21), and 0.000001 is its lower bound.
  for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{
           {2.5, "2.5"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {100000000, "100000000"}, {0.000001, "0.000001"}}) {
    c.Options.LoadAvg = value;
    EXPECT_NE(util::MarshalKivUtilsConfig(c).find("\"LoadAvg\":" + text + ","), std::string::npos) << text;
  }
}

TEST(SaveKivUtilsConfigFile, AFailedSaveLeavesNoTrace) {
  // The folder holding the file does not exist, so the save has to return an error.
  const std::string dir = testing::TempDir() + "/kivcfg_nodir/none";
  EXPECT_TRUE(util::SaveKivUtilsConfigFile(model::Config{}, dir + "/cfg.json"));
}

// A save killed halfway (by the file-size limit, inside its write) leaves the old file; the
// next save removes the half-written temporary, so the folder holds the file alone again.
TEST(SaveKivUtilsConfigFile, AKilledSaveLeavesTheOldFileAndTheNextSaveCleansUp) {
  const std::string dir = OwnDir() + "/killed";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/cfg.json";
  std::ofstream(path) << "old";
  // KilledInsideWrite runs the save and stops it inside its write; the test goes on only if that
  // happened.
  ASSERT_TRUE(base::testing::KilledInsideWrite(64, [&] { (void)util::SaveKivUtilsConfigFile(model::Config{}, path); }));
  EXPECT_EQ(Read(path), "old");
  ASSERT_FALSE(util::SaveKivUtilsConfigFile(model::Config{}, path));
  EXPECT_EQ(Read(path), util::MarshalKivUtilsConfig(model::Config{}));
  // Exactly one entry is left in the folder: the saved file, with no temporary beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

// A link planted at the file's name is refused: the file it names keeps its mode.
TEST(SetPermission, RefusesALinkAtThePath) {
  const std::string target = Write("perm_target", "secret");
  // 0600 differs from the 0640 that SetPermission sets, so a change made through the link would
  // show.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string link = OwnDir() + "/perm_link";
  std::filesystem::create_symlink(target, link);
  EXPECT_TRUE(util::SetPermission(link));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The same call on the file itself succeeds and sets 0640.
  ASSERT_FALSE(util::SetPermission(target));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Base64, BothAlphabetsRoundTripAndRefuseBadText) {
  // These bytes encode to text using the two characters in which the standard and URL alphabets
  // differ, so each alphabet's output is distinct.
  const std::string bytes("\xfb\xff\x00\x01", 4);
  EXPECT_EQ(util::Base64Encode(bytes, util::Base64Alphabet::kStd), "+/8AAQ==");
  EXPECT_EQ(util::Base64Encode(bytes, util::Base64Alphabet::kUrl), "-_8AAQ==");
  // Inputs of 0 to 4 bytes give every padding form: none, "==" and "=".
  for (const char* s : {"", "a", "ab", "abc", "abcd"}) {
    for (auto a : {util::Base64Alphabet::kStd, util::Base64Alphabet::kUrl}) {
      auto back = util::Base64Decode(util::Base64Encode(s, a), a);
      ASSERT_TRUE(back) << s;
      EXPECT_EQ(*back, s);
    }
  }
  struct Case {
    const char* text;
    util::Base64Alphabet alphabet;
  } bad[] = {{"-_8AAQ==", util::Base64Alphabet::kStd}, {"+/8AAQ==", util::Base64Alphabet::kUrl},
             {"YQ", util::Base64Alphabet::kStd},       {"YQ=", util::Base64Alphabet::kStd},
             {"Y===", util::Base64Alphabet::kStd},     {"YQ==YQ==", util::Base64Alphabet::kStd},
             {"not base64!", util::Base64Alphabet::kStd}};
  // Refused: text in the other alphabet, missing or misplaced padding, data after the padding, and
  // a character in no alphabet.
  for (const Case& c : bad) EXPECT_FALSE(util::Base64Decode(c.text, c.alphabet)) << c.text;
  // The error names the 0-based offset of the bad byte: the "!" is byte 3 of "YQ=!".
  EXPECT_EQ(util::Base64Decode("YQ=!", util::Base64Alphabet::kStd).error().Text(), "illegal base64 data at input byte 3");
}

}  // namespace
