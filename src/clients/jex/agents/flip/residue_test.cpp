// The residue report: its name, what goes into it, and two flips writing theirs at once.
#include "clients/jex/agents/flip/residue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "clients/jex/agents/platform/volfmt.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary root as KIV_ROOT, so report paths and the log file live under
// it and are removed afterwards.
class ResidueReport : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/residue-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("KIV_ROOT", root_.c_str(), 1);
    fs::create_directories(Dir());
    // qlog writes here; Log() reads it back to check the logged recovery command.
    log_fd_ = ::open((root_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    qlog::QlogInit({log_fd_, "info", ""});
  }
  void TearDown() override {
    // qlog is pointed away from the descriptor before it is closed.
    qlog::QlogInit({-1, "error", ""});
    ::close(log_fd_);
    ::unsetenv("KIV_ROOT");
    fs::remove_all(root_);
  }
  std::string Dir() const { return root_ + "/var/opt/tolvar/log/kivagent"; }
  // Full paths, sorted, so the results are the same whatever order the directory lists them in.
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Dir())) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::map<std::string, std::string> Read(const std::string& path) const {
    ReportStore store;
    // Load returns an error; a false one means the report parsed.
    EXPECT_FALSE(store.Load(path)) << path;
    return store.Entries();
  }
  std::string Log() const {
    std::ifstream in(root_ + "/log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  int log_fd_ = -1;
};

TEST_F(ResidueReport, NameCarriesVolumeAndLocalTimeWithoutLeadingZeros) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  // tm_mon 2 is March and 7, 8, 9 become "789"; below, 23, 59, 0 become "23590", showing that
  // fields without leading zeros can run together.
  EXPECT_EQ(ResidueReportPath("VOL1", t), Dir() + "/verify-VOL1-report-2024March5-789.log");
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 0;
  EXPECT_EQ(ResidueReportPath("V", t), Dir() + "/verify-V-report-2024December31-23590.log");
}

TEST_F(ResidueReport, HoldsThisFlipsDirectoriesOnly) {
  ASSERT_FALSE(CreateMetaFileUtil({}, "VOL1"));
  EXPECT_TRUE(Reports().empty()) << "nothing to report: no file";
  EXPECT_EQ(Log().find("Run following command"), std::string::npos);

  // id-1 is given for two directories; the map's order puts /mnt/C/a first, and only that one is
  // expected to be kept.
  ASSERT_FALSE(CreateMetaFileUtil({{"/mnt/C/a", "id-1"}, {"/mnt/C/b", "id-1"}, {"/mnt/C/c", "id-2"}}, "VOL1"));
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(fs::path(reports[0]).filename().string().starts_with("verify-VOL1-report-"));
  EXPECT_EQ(Read(reports[0]), (std::map<std::string, std::string>{{"id-1", "/mnt/C/a"}, {"id-2", "/mnt/C/c"}}));
  // The report is expected as mode 0644.
  EXPECT_EQ(fs::status(reports[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_NE(Log().find("Run following command to recover: kivutil --recover-files -c ConfigFile> -f " + reports[0] +
                       " -kivcheck"),
            std::string::npos);
}

// Two threads write 30 reports of 100 entries each at the same time; reports of the same second
// must get distinct names and never mix entries.
TEST_F(ResidueReport, TwoFlipsAtOnceKeepTheirOwnEntries) {
  constexpr int kRounds = 30;
  auto flip = [&](const std::string& volume) {
    for (int i = 0; i < kRounds; ++i) {
      ResidueMap m;
      for (int j = 0; j < 100; ++j) m["/mnt/" + volume + "_KIV/d" + std::to_string(j)] = volume + std::to_string(j);
      EXPECT_FALSE(CreateMetaFileUtil(m, volume));
    }
  };
  std::thread a(flip, "VOLA");
  std::thread b(flip, "VOLB");
  a.join();
  b.join();
  // 60 files means no report was overwritten.
  EXPECT_EQ(Reports().size(), 2u * kRounds) << "a report of the same second replaced another";
  for (const auto& path : Reports()) {
    const bool isA = fs::path(path).filename().string().starts_with("verify-VOLA-");
    const auto entries = Read(path);
    EXPECT_EQ(entries.size(), 100u) << path;
    for (const auto& [id, dir] : entries) EXPECT_TRUE(id.starts_with(isA ? "VOLA" : "VOLB")) << path << " " << id;
  }
}

TEST_F(ResidueReport, AReportAlreadyAtItsNameIsKept) {
  // Reports another program (kivutil) left under the names of the seconds around now.
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> theirs;
  // Five reports, for the seconds from now-1 to now+3, so whatever second the call reads, its
  // first name is already taken.
  for (std::time_t s = now - 1; s <= now + 3; ++s) {
    std::tm t{};
    localtime_r(&s, &t);
    theirs.push_back(ResidueReportPath("VOL1", t));
    std::ofstream(theirs.back()) << "kivutil's report " << s;
  }
  ASSERT_FALSE(CreateMetaFileUtil({{"/mnt/C/a", "id-1"}}, "VOL1"));
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    std::ifstream in(theirs[i]);
    // Each existing report keeps its own content, "kivutil's report" followed by its second.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "kivutil's report " + std::to_string(now - 1 + static_cast<std::time_t>(i)));
  }
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), theirs.size() + 1);
  for (const auto& path : reports) {
    if (std::find(theirs.begin(), theirs.end(), path) != theirs.end()) continue;
    // The new report took the first free suffix, "-2", and the logged command names that path.
    EXPECT_TRUE(fs::path(path).filename().string().ends_with("-2.log")) << path;
    EXPECT_EQ(Read(path), (std::map<std::string, std::string>{{"id-1", "/mnt/C/a"}}));
    EXPECT_NE(Log().find("-f " + path + " -kivcheck"), std::string::npos);
  }
}

}  // namespace
}  // namespace agents
