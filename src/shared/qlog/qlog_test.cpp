#include "shared/qlog/qlog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "shared/qlog/line.h"

namespace qlog {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A log file in a temporary folder, read back as lines.
class LogFile {
 public:
  LogFile() {
    char dir[] = "/tmp/qlog_test.XXXXXX";
    path_ = std::string(mkdtemp(dir)) + "/agent.log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  }
  ~LogFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The line without its time pair.
  static std::string Untimed(const std::string& line) { return line.substr(line.find(' ') + 1); }

 private:
  std::string path_;
  int fd_;
};

struct Counted {
  int* formats;
};
void GoFormat(std::string& out, const Counted& c, bool) {
  ++*c.formats;
  out += "counted";
}

TEST(QlogTest, FileLinesQuoteOnlyWhereNeededAndCarryNoSourceAtError) {
  LogFile log;
  QlogInit({log.fd(), "Error", "QMV-AGENT"});
  Errorf("plain_value");
  Errorf("two words");
  Errorf("say \"hi\"\n");
  Errorf("%s", "");
  Error("Error while setting the client parameters\n");
  Error("text", base::Error(), 5);
  Error("%d stays");
  LogFields{"QMV-AGENT", "JOBRUN"}.Errorf("tagged %d", 1);
  Infof("not written");
  Debug("not written");
  Warnf("not written");

  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_THAT(lines[0], MatchesRegex(R"re(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})" level=error msg=plain_value)re"));
  const std::vector<std::string> want = {
      "level=error msg=plain_value",
      "level=error msg=\"two words\"",
      "level=error msg=\"say \\\"hi\\\"\\n\"",
      "level=error msg=",
      "level=error msg=\"[Error while setting the client parameters\\n]\"",
      "level=error msg=\"[text <nil> 5]\"",
      "level=error msg=\"[%d stays]\"",
      "level=error msg=\"tagged 1\"",
  };
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(LogFile::Untimed(lines[i]), want[i]);
}

TEST(QlogTest, DebugLevelAddsTheCallersSource) {
  LogFile log;
  QlogInit({log.fd(), "debug", ""});
  const int line = __LINE__ + 1;
  Debugf("here");
  Info("there");
  LogFields{"THREADPOOL", "INIT"}.Debug("tagged");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr(base::Sprintf(
                            "level=debug msg=here source=\"qlog_test.cpp:qlog::{anonymous}::"
                            "QlogTest_DebugLevelAddsTheCallersSource_Test::TestBody:%d\"",
                            line)));
  EXPECT_THAT(lines[1], HasSubstr("level=info msg=\"[there]\" source=\"qlog_test.cpp:"));
  EXPECT_THAT(lines[2], HasSubstr(base::Sprintf("TestBody:%d\"", line + 2)));
}

TEST(QlogTest, TraceLevelPassesEverythingWithoutSource) {
  LogFile log;
  QlogInit({log.fd(), "TRACE", ""});
  Debugf("d");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogFile::Untimed(lines[0]), "level=debug msg=d");
}

TEST(QlogTest, FilteredCallsFormatNothing) {
  LogFile log;
  QlogInit({log.fd(), "warn", ""});
  int formats = 0;
  Infof("%v", Counted{&formats});
  Debug(Counted{&formats});
  EXPECT_EQ(formats, 0);
  Warnf("%v", Counted{&formats});
  EXPECT_EQ(formats, 1);
}

TEST(QlogTest, UnknownLevelNameFallsBackToError) {
  LogFile log;
  QlogInit({log.fd(), "info", ""});
  const base::Error err = SetLogLevel("verbose");
  EXPECT_TRUE(err);
  EXPECT_EQ(GetLevel(), kError);
  Warnf("dropped");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogFile::Untimed(lines[0]), "level=error msg=\"Set to default log level Error\"");
  EXPECT_FALSE(SetLogLevel("Warning"));
  EXPECT_EQ(GetLevel(), kWarning);
}

TEST(QlogTest, WithoutInitialisationLinesGoToStandardOutputQuotedWithSource) {
  unsetenv("ZK_URI");
  testing::internal::CaptureStdout();
  Infof("first");
  Errorf("second %d", 2);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, MatchesRegex("level=\"info\" msg=\"first\" source=\"qlog_test.cpp:[^\"]*\"\n"
                                "level=\"error\" msg=\"second 2\" source=\"qlog_test.cpp:[^\"]*\"\n"));
  EXPECT_EQ(GetLevel(), kDebug);
}

TEST(QlogTest, FatalfWritesThenExitsWithStatusOne) {
  LogFile log;
  EXPECT_EXIT(
      {
        QlogInit({log.fd(), "error", ""});
        Fatalf("giving up after %d attempts", 102);
      },
      testing::ExitedWithCode(1), "");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(LogFile::Untimed(log.Lines()[0]), "level=fatal msg=\"giving up after 102 attempts\"");

  QlogInit({log.fd(), "panic", ""});
  Fatalf("filtered, and returns");
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(QlogTest, ConcurrentLinesNeverInterleave) {
  LogFile log;
  QlogInit({log.fd(), "info", ""});
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Infof("thread %d line %d with some padding text", t, i);
    });
  for (auto& th : threads) th.join();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& l : lines)
    EXPECT_THAT(LogFile::Untimed(l), MatchesRegex("level=info msg=\"thread [0-7] line [0-9]+ with some padding text\""));
}

TEST(QlogLineTest, QualifiedFunctionNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"void pool::WorkerPool::Do(std::string)", "pool::WorkerPool::Do"},
      {"int main(int, char**)", "main"},
      {"std::vector<int> ns::F<std::pair<int, int> >(const T&) [with T = int]", "ns::F<std::pair<int, int> >"},
      {"ns::Ctor::Ctor()", "ns::Ctor::Ctor"},
  };
  for (const auto& [sig, want] : cases) EXPECT_EQ(internal::QualifiedFunctionName(sig), want) << sig;
}

}  // namespace
}  // namespace qlog
