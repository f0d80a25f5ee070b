/*
 * Tests the logging facade end to end. Each test initialises it with a temporary file, or captures
 * standard output, and reads the lines back. The tests cover quoting in the file form, source at
 * debug level only, filtered calls that format nothing, the unknown-level fallback, and the
 * uninitialised standard-output form. They also cover the once-a-minute ZooKeeper retry against a
 * port that closes every connection, Fatalf's exit, lines from concurrent threads, and signature
 * parsing. The facade is process-wide, so each test sets the level and output it checks.
 */
#include "shared/qlog/qlog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
    // mkdtemp fills the six X in place, so dir must be a writable array rather than a literal.
    path_ = std::string(mkdtemp(dir)) + "/agent.log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  }
  ~LogFile() { ::close(fd_); }
  int fd() const { return fd_; }
  // Reads by path, so it sees every line the facade wrote through the descriptor, which is opened
  // for appending.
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

// Counts its own formatting, so a test can tell whether a filtered call touched its arguments.
struct Counted {
  int* formats;
};
void GoFormat(std::string& out, const Counted& c, bool) {
  ++*c.formats;
  out += "counted";
}

TEST(QlogTest, FileLinesQuoteOnlyWhereNeededAndCarryNoSourceAtError) {
  LogFile log;
  // Level names match without regard to case, so "Error" sets level error.
  QlogInit({log.fd(), "Error", "QMV-AGENT"});
  Errorf("plain_value");
  Errorf("two words");
  Errorf("say \"hi\"\n");
  // An empty message needs no quoting, so this pair ends at msg=.
  Errorf("%s", "");
  // The list form wraps its values in brackets and keeps the '\n', which the file form then writes
  // quoted as \n.
  Error("Error while setting the client parameters\n");
  Error("text", base::Error(), 5);
  // In the list form "%d" is plain text, not a format.
  Error("%d stays");
  LogFields{"QMV-AGENT", "JOBRUN"}.Errorf("tagged %d", 1);
  // These three calls are below error and write nothing, leaving the eight error lines.
  Infof("not written");
  Debug("not written");
  Warnf("not written");

  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 8u);
  // Only the first line's time is matched against the RFC 3339 pattern; Untimed drops the time
  // from every line compared below.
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
  // The Debugf call on the next line must carry this line number in its source; the tagged call
  // sits two lines further on.
  const int line = __LINE__ + 1;
  Debugf("here");
  Info("there");
  LogFields{"THREADPOOL", "INIT"}.Debug("tagged");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The function part is the compiler's name with its parameter list dropped, the unnamed
  // namespace included.
  EXPECT_THAT(lines[0], HasSubstr(base::Sprintf(
                            "level=debug msg=here source=\"qlog_test.cpp:qlog::{anonymous}::"
                            "QlogTest_DebugLevelAddsTheCallersSource_Test::TestBody:%d\"",
                            line)));
  // At debug level the source is added to lines of every level, info included.
  EXPECT_THAT(lines[1], HasSubstr("level=info msg=\"[there]\" source=\"qlog_test.cpp:"));
  EXPECT_THAT(lines[2], HasSubstr(base::Sprintf("TestBody:%d\"", line + 2)));
}

TEST(QlogTest, TraceLevelPassesEverythingWithoutSource) {
  LogFile log;
  // Trace passes the debug call, but Emit adds the source only when the level equals debug, so
  // none appears.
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
  // Both calls are below warn, so neither Sprintf nor the list builder runs and the counter stays
  // at 0.
  Infof("%v", Counted{&formats});
  Debug(Counted{&formats});
  EXPECT_EQ(formats, 0);
  Warnf("%v", Counted{&formats});
  EXPECT_EQ(formats, 1);
}

TEST(QlogTest, UnknownLevelNameFallsBackToError) {
  LogFile log;
  QlogInit({log.fd(), "info", ""});
  // SetLogLevel writes its error line while the level is still info, then drops to error, so the
  // later warning is dropped.
  const base::Error err = SetLogLevel("verbose");
  EXPECT_TRUE(err);
  EXPECT_EQ(GetLevel(), kError);
  Warnf("dropped");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogFile::Untimed(lines[0]), "level=error msg=\"Set to default log level Error\"");
  // Names match without regard to case, and success returns an empty error.
  EXPECT_FALSE(SetLogLevel("Warning"));
  EXPECT_EQ(GetLevel(), kWarning);
}

TEST(QlogTest, WithoutInitialisationLinesGoToStandardOutputQuotedWithSource) {
  // With ZK_URI cleared, the lazy initialisation gets no level; the facade stays at debug and
  // writes quoted lines with source to standard output.
  unsetenv("ZK_URI");
  testing::internal::CaptureStdout();
  Infof("first");
  Errorf("second %d", 2);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, MatchesRegex("level=\"info\" msg=\"first\" source=\"qlog_test.cpp:[^\"]*\"\n"
                                "level=\"error\" msg=\"second 2\" source=\"qlog_test.cpp:[^\"]*\"\n"));
  EXPECT_EQ(GetLevel(), kDebug);
}

// A port on which every connection is taken and closed at once, as an ensemble that is down
// behind a proxy looks; it counts the connections.
class ClosingPeer {
 public:
  ClosingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 from the zeroed address lets the kernel choose a free port, read back through
    // getsockname.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // Each connection is counted and closed at once; the loop ends when accept4 fails after the
      // destructor's shutdown.
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ++accepted_;
        ::close(c);
      }
    });
  }
  // shutdown wakes the blocked accept4 so the thread can be joined before the socket is closed.
  ~ClosingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  int fd_;
  int port_ = 0;
  // Atomic because the accept thread writes it while the test thread reads it.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The utility's facade with an ensemble that never gives a level: it stays at debug level,
// writes every line, and asks again only once a minute has passed since the last attempt.
TEST(QlogTest, UnreachableZooKeeperIsAskedAtMostOnceAMinute) {
  ClosingPeer peer;
  base::FakeClock clock;
  // The retry wait now follows this fake clock, so a minute passes through Advance; the real clock
  // is put back at the end.
  internal::SetClockForTest(clock);
  ::setenv("ZK_URI", ("127.0.0.1:" + std::to_string(peer.Port())).c_str(), 1);
  // (What is counted is checked once standard output is no longer captured: a failure
  // message printed meanwhile would be captured with the lines.)
  testing::internal::CaptureStdout();
  Infof("first line");
  const int one_attempt = peer.Accepted();  // the client's connection tries of one attempt
  for (int i = 0; i < 9; ++i) Infof("line %d", i);
  const int after_ten_lines = peer.Accepted();
  // 59 s after the failed attempt, MayTry still finds the time before next_try_ns, so no new
  // connection is made.
  clock.Advance(internal::kZooKeeperRetry - std::chrono::seconds(1));
  Infof("59 s later");
  const int after_59_s = peer.Accepted();
  // The last second reaches next_try_ns exactly, and MayTry's >= allows one more attempt.
  clock.Advance(std::chrono::seconds(1));
  Infof("a minute later");
  const int after_a_minute = peer.Accepted();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GT(one_attempt, 0) << "the first call asks ZooKeeper";
  EXPECT_EQ(after_ten_lines, one_attempt) << "the next nine lines do not ask";
  EXPECT_EQ(after_59_s, one_attempt) << "no attempt within a minute of the last";
  EXPECT_GT(after_a_minute, one_attempt) << "one more attempt once the minute is over";
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = out.find("level=\"info\"", at)) != std::string::npos; ++at) ++lines;
  // 1 first line, 9 numbered lines and the 2 after the clock moves make 12.
  EXPECT_EQ(lines, 12u);
  EXPECT_THAT(out, HasSubstr("level=\"info\" msg=\"a minute later\" source=\"qlog_test.cpp:"));
  EXPECT_EQ(GetLevel(), kDebug);
  ::unsetenv("ZK_URI");
  internal::SetClockForTest(base::Clock::Real());
}

TEST(QlogTest, FatalfWritesThenExitsWithStatusOne) {
  LogFile log;
  // EXPECT_EXIT runs the block in a child process; the parent reads the child's line through the
  // shared log file.
  EXPECT_EXIT(
      {
        QlogInit({log.fd(), "error", ""});
        Fatalf("giving up after %d attempts", 102);
      },
      testing::ExitedWithCode(1), "");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(LogFile::Untimed(log.Lines()[0]), "level=fatal msg=\"giving up after 102 attempts\"");

  // At panic level Enter(kFatal) fails, so Fatalf returns without writing or exiting and the test
  // goes on.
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
  // The whole line must match the pattern, which a line spliced from two threads' writes would
  // not.
  for (const auto& l : lines)
    EXPECT_THAT(LogFile::Untimed(l), MatchesRegex("level=info msg=\"thread [0-7] line [0-9]+ with some padding text\""));
}

TEST(QlogLineTest, QualifiedFunctionNames) {
  // In the third case the last ')' closes "(const T&)", so " [with T = int]" is dropped. The
  // spaces inside the template's angle brackets do not end the name.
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
