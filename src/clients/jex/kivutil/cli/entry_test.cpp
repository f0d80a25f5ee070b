/*
 * Drives kivutil::Main with stub processors and checks, for each action, the exit status, the text
 * captured from its two streams, the log file and any report saved under the KIV_ROOT that the
 * fixture builds. Run captures both streams in memory, and each test fills only the Processors
 * members its action needs. The table test calls SetUp and TearDown itself for every case, so each
 * case starts from an empty root. The last test calls the report naming and saving functions
 * directly, without Main.
 */
#include "clients/jex/kivutil/cli/entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "clients/jex/kivutil/config/encrypt_config.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/kivutil/walk/run.h"

namespace {

namespace fs = std::filesystem;
using processors::Console;
using processors::Summary;

// Reads in binary mode, so bytes and line endings come back unchanged.
std::string Read(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A KIV_ROOT with the tool's log folder and one configuration file.
class EntryTest : public testing::Test {
 protected:
  // The leftover root is removed first, which also makes the extra calls from the table test
  // harmless; the pid keeps concurrent test processes apart. The configuration names only the
  // volume, which the expected text shows as 'VOL1'.
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("kivutil_entry_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "var/opt/tolvar/log/kivagent");
    fs::create_directories(root_ / "data");
    ::setenv("KIV_ROOT", root_.c_str(), 1);
    config_ = (root_ / "cfg.json").string();
    std::ofstream(config_) << R"({"VolumeName":"VOL1"})";
  }
  // SetLogOutput(-1) comes before the root, log file included, is removed.
  void TearDown() override {
    util::SetLogOutput(-1);
    ::unsetenv("KIV_ROOT");
    fs::remove_all(root_);
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  // open_memstream grows a malloc'd buffer for each stream. Both streams are closed before their
  // bytes are copied, because only then are buffer and length final, and the buffers are freed
  // afterwards. The copy uses the length rather than a terminator.
  Outcome Run(const std::vector<std::string>& args, const kivutil::Processors& p) {
    char *out = nullptr, *err = nullptr;
    std::size_t out_n = 0, err_n = 0;
    std::FILE* o = ::open_memstream(&out, &out_n);
    std::FILE* e = ::open_memstream(&err, &err_n);
    const int status = kivutil::Main(args, p, o, e);
    std::fclose(o);
    std::fclose(e);
    Outcome r{status, std::string(out, out_n), std::string(err, err_n)};
    std::free(out);
    std::free(err);
    return r;
  }
  std::string Log() { return Read(root_ / "var/opt/tolvar/log/kivagent/kivutil.log"); }
  std::string LogPath() { return (root_ / "var/opt/tolvar/log/kivagent/kivutil.log").string(); }

  fs::path root_;
  std::string config_;
};

// A summary of `count` findings, `found` broken folders and the action status `status`.
Summary Found(int found, std::uint64_t count, int status) {
  Summary s;
  for (int i = 0; i < found; ++i) s.report.Add("folder" + std::to_string(i), "/sec/dir/");
  s.processed = count;
  if (status != 0) s.err = base::Error::New("the walk failed");
  return s;
}

// A verify processor that finds `found` broken folders, counts `count` and ends with `status`.
auto Verifier(int found, std::uint64_t count, int status) {
  return [=](const Console&, const model::Config&, bool) { return Found(found, count, status); };
}

// TEST_F already calls SetUp before the body and TearDown after it, so the first and last cases
// each get them twice; clearing the root in SetUp keeps that harmless.
TEST_F(EntryTest, VerifyRunsPrintDoneAndSaveTheReportWithItsHint) {
  struct Case {
    std::string name;
    int found;
    int status;
    bool kivcheck;
  } cases[] = {
      {"finds_and_succeeds", 2, 0, false},
      {"finds_with_kivcheck", 1, 0, true},
      {"finds_then_fails", 1, 1, false},
      {"finds_nothing", 0, 0, false},
      {"finds_nothing_and_fails", 0, 1, false},
  };
  for (const Case& c : cases) {
    SetUp();
    kivutil::Processors p;
    p.VerifyKivSecondary = Verifier(c.found, 7, c.status);
    std::vector<std::string> args = {"--verify-volume", "-c", config_};
    if (c.kivcheck) args.push_back("-kivcheck");
    const Outcome r = Run(args, p);
    EXPECT_EQ(r.status, c.status) << c.name;
    std::string want_out = "Scanning volume 'VOL1'\nLog file location '" + LogPath() + "'";
    // The blank line, Done. and the count appear only when the processor succeeds.
    if (c.status == 0) want_out += "\n\nDone.\n'7' file(s) are corrupted or missing metadata information.\n";
    EXPECT_EQ(r.out, want_out) << c.name;

    std::vector<fs::path> reports;
    for (const auto& e : fs::directory_iterator(root_ / "var/opt/tolvar/log/kivagent"))
      if (e.path().filename().string().starts_with("verify-VOL1-report-")) reports.push_back(e.path());
    // A failed run says why last, on a line of its own.
    const std::string cause = c.status != 0 ? "\nthe walk failed\n" : "";
    // Nothing found means no report file and no recovery hint, only the cause when the run failed.
    if (c.found == 0) {
      EXPECT_TRUE(reports.empty()) << c.name;
      EXPECT_EQ(r.err, cause) << c.name;
    } else {
      ASSERT_EQ(reports.size(), 1u) << c.name;
      // The hint repeats -c with the same configuration, names the saved report and carries
      // -kivcheck only when the run had it.
      EXPECT_EQ(r.err, "\n\nRun following command to recover:\nkivutil --recover-files -c " + config_ + " -f " +
                           reports[0].string() + (c.kivcheck ? " -kivcheck" : "") + "\n" + cause)
          << c.name;
      volfmt::ReportStore back;
      // Load returns a false value on success, so this reads the saved report back; it must hold
      // one entry per folder found.
      ASSERT_FALSE(back.Load(reports[0]));
      EXPECT_EQ(back.Entries().size(), static_cast<std::size_t>(c.found));
    }
    const std::string log = Log();
    EXPECT_NE(log.find(" \nStarted verify-volume operation on volume VOL1 @ "), std::string::npos) << log;
    // The count line reaches the log only on success, while the start and completion entries are
    // logged either way.
    EXPECT_EQ(log.find("'7' file(s) are corrupted") != std::string::npos, c.status == 0) << log;
    EXPECT_NE(log.find(" \nCompleted verify-volume operation on volume VOL1 @ "), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(" \n")) << "an empty entry ends the run";
    TearDown();
  }
}

// Without a -d flag the processor receives an empty directory. This action saves its report under
// log/kiv instead of log/kivagent, creating that folder with mode 0755, and its hint uses
// ./kivutil and always adds -kivcheck.
TEST_F(EntryTest, VerifyCbvsigHintsBeforeDoneAndReportsUnderItsOwnFolder) {
  kivutil::Processors p;
  std::string seen_dir = "unset";
  p.FileWalkAttrib = [&](const Console& console, const model::Config&, const std::string& dir) {
    seen_dir = dir;
    console.Out("\nSecondary Volume /sec\n");
    Summary s;
    s.report.Add("f", "/sec/d");
    s.processed = 1;
    return s;
  };
  const Outcome r = Run({"--verify-cbvsig", "-c", config_}, p);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(seen_dir, "");
  const fs::path kiv = root_ / "var/opt/tolvar/log/kiv";
  ASSERT_TRUE(fs::is_directory(kiv)) << "made when missing";
  EXPECT_EQ(fs::status(kiv).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  const fs::path report = fs::directory_iterator(kiv)->path();
  EXPECT_EQ(r.err, "\n\nRun following command to recover:\n./kivutil --recover-files -c " + config_ + " -f " +
                       report.string() + " -kivcheck\n");
  // Text the processor prints through the console lands in the output between the header and Done.
  EXPECT_EQ(r.out, "Scanning volume 'VOL1'\nLog file location '" + LogPath() +
                       "'\nSecondary Volume /sec\n\n\nDone.\n'1' files without cbvsig in CBV.\n");
  EXPECT_FALSE(Log().ends_with(" \n")) << "no empty entry after --verify-cbvsig";
}

TEST_F(EntryTest, DirectoryActionsPassTheDirectoryAndRecoverShowsIt) {
  kivutil::Processors p;
  std::string seen;
  p.GenerateKivSecondaryDirectory = [&](const Console&, const model::Config&, const std::string& d, bool kivcheck) {
    seen = d + (kivcheck ? " kivcheck" : "");
    return Found(0, 4, 0);
  };
  p.VerifyKivSecondaryDirectory = p.GenerateKivSecondaryDirectory;
  const std::string dir = (root_ / "data").string();
  // The -kivcheck=true form sets the flag just as the bare -kivcheck does.
  Outcome r = Run({"--recover-directory", "-c", config_, "-d", dir, "-kivcheck=true"}, p);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(seen, dir + " kivcheck");
  EXPECT_EQ(r.out, "Scanning volume 'VOL1' at directory '" + dir + "'\nLog file location '" + LogPath() +
                       "'\n\nDone.\n'4' file(s) metadata information recovered.\n");
  EXPECT_NE(Log().find("Started recover-directory operation on the volume VOL1, Directory Path " + dir + " @ "),
            std::string::npos);
  // The same lambda serves both directory actions, so only the header is checked here.
  r = Run({"--verify-directory", "-c", config_, "-d", dir}, p);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Scanning volume 'VOL1'\nLog"));
}

TEST_F(EntryTest, AReportThatCannotBeSavedFailsTheRun) {
  kivutil::Processors p;
  p.VerifyKivSecondary = Verifier(1, 1, 0);
  fs::create_directories(root_ / "var/opt/tolvar/log");
  std::ofstream(root_ / "var/opt/tolvar/log/kiv");  // a file where the folder should be
  p.FileWalkAttrib = [](const Console&, const model::Config&, const std::string&) { return Found(1, 0, 0); };
  // Creating the report under the plain file fails with 'not a directory', as the checks below
  // expect.
  const Outcome r = Run({"--verify-cbvsig", "-c", config_}, p);
  EXPECT_EQ(r.status, 1);
  // The console's line, then why.
  EXPECT_TRUE(r.err.starts_with("Failed to write metadata log file.\nopen " +
                                 (root_ / "var/opt/tolvar/log/kiv/verify-VOL1-report-").string()))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(".log: not a directory\n")) << r.err;
  // Two line feeds: the console's line and the cause, with no recovery hint after a failed save.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

// --encrypt-config runs before the log file is opened: the log's entries and the action's
// failure both reach the error stream Main is handed, in that order, and nothing reaches the
// output stream.
TEST_F(EntryTest, EncryptConfigFailuresReachMainsErrorStream) {
  kivutil::Processors p;
  p.EncryptConfigurationFile = processors::EncryptConfigurationFile;
  const std::string bad = (root_ / "bad.json").string();
  std::ofstream(bad) << "{not json";
  // -e selects --encrypt-config here, and the real processor reads the broken JSON.
  const Outcome r = Run({"-e", "-c", bad}, p);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::size_t logged = r.err.find(" Can't decode config JSON:  ");
  const std::size_t failed = r.err.find("\nFailed to parse the configuration file. ");
  ASSERT_NE(logged, std::string::npos) << r.err;
  ASSERT_NE(failed, std::string::npos) << r.err;
  EXPECT_LT(logged, failed);
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
}

TEST(Report, NamesAreUnpaddedAndNeverReplaceAnEarlierReport) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so this is 2024, March, 5, 09:07:05; the
  // fields are written without padding, giving 975.
  t.tm_year = 124, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 9, t.tm_min = 7, t.tm_sec = 5;
  EXPECT_EQ(volfmt::ReportName("VOL1", t), "verify-VOL1-report-2024March5-975.log");
  t.tm_mon = 11, t.tm_mday = 31, t.tm_hour = 23, t.tm_min = 59, t.tm_sec = 59;
  EXPECT_EQ(volfmt::ReportName("V", t), "verify-V-report-2024December31-235959.log");

  const std::string dir = testing::TempDir() + "/kivutil_reports_" + std::to_string(::getpid());
  fs::remove_all(dir);
  volfmt::ReportStore store;
  store.Add("a", "b");
  auto first = volfmt::SaveReport(store, dir, "V", t);
  // Same name and same second: the second save gets a -2 suffix instead of replacing the first,
  // and both files hold identical content.
  auto second = volfmt::SaveReport(store, dir, "V", t);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, dir + "/verify-V-report-2024December31-235959.log");
  EXPECT_EQ(*second, dir + "/verify-V-report-2024December31-235959-2.log");
  EXPECT_EQ(Read(*first), Read(*second));
  EXPECT_EQ(Read(*first).size(), 24u);
  fs::remove_all(dir);
}

}  // namespace
