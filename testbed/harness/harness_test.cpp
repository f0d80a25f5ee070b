// The test bed's harness library against real programs: the shell, sleep, cat, openssl.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testbed/harness/files.h"
#include "testbed/harness/network.h"
#include "testbed/harness/process.h"

namespace testbed {
namespace {

using namespace std::chrono_literals;

// The last processor this process may run on.
int LastCpu() {
  // Reads the affinity mask of the calling process (pid 0) and keeps the highest set bit across
  // all CPU_SETSIZE slots; when the mask cannot be read it answers 0.
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int last = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) last = c;
  }
  return last;
}

TEST(Run, StatusAndOutput) {
  auto dir = TempDir::Make("/tmp/harness-test-");
  ASSERT_TRUE(dir) << dir.error().Text();
  // A processor taken from the allowed mask, so pinning the child to it can succeed wherever the
  // test runs, and Cpus_allowed_list then prints that single number, e.g. "3\n".
  const int cpu = LastCpu();
  ASSERT_FALSE(WriteFile(dir->Path() + "/in", "from a file\n"));
  struct Case {
    const char* name;
    SpawnOptions options;
    int status;
    std::string output;
  };
  // Without err_to_out the "err" line is not captured, with it both streams arrive in order, and a
  // death by signal 9 is reported as 128 + 9 = 137, as a shell would.
  const Case cases[] = {
      {"output and status", {.argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}}, 3, "out\n"},
      {"error joins output", {.argv = {"/bin/sh", "-c", "echo out; echo err >&2"}, .err_to_out = true}, 0,
       "out\nerr\n"},
      {"input from a file", {.argv = {"/bin/cat"}, .input = dir->Path() + "/in"}, 0, "from a file\n"},
      {"bare name in PATH", {.argv = {"printf", "%s", "x"}, .search_path = true}, 0, "x"},
      {"own environment", {.argv = {"/bin/sh", "-c", "printf %s \"$A\""}, .env = std::vector<std::string>{"A=1"}}, 0, "1"},
      {"ended by a signal", {.argv = {"/bin/sh", "-c", "kill -9 $$"}}, 128 + 9, ""},
      {"on the processors asked for",
       {.argv = {"/bin/sh", "-c", "grep Cpus_allowed_list /proc/self/status | cut -f2"}, .cpus = {cpu}}, 0,
       std::to_string(cpu) + "\n"},
  };
  for (const auto& c : cases) {
    auto ran = testbed::Run(c.options);
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().Text();
    EXPECT_EQ(ran->status, c.status) << c.name;
    EXPECT_EQ(ran->output, c.output) << c.name;
  }
}

// Each option set must make Run itself fail rather than give a status: a missing program path, a
// bare name absent from PATH, an input file that cannot be opened, and processor numbers outside
// what the process may use.
TEST(Run, ProgramThatCannotStartIsAnError) {
  for (const SpawnOptions& o : {SpawnOptions{.argv = {"/nonexistent/program"}},
                                SpawnOptions{.argv = {"no-such-program-here"}, .search_path = true},
                                SpawnOptions{.argv = {"/bin/true"}, .input = "/nonexistent/input"},
                                SpawnOptions{.argv = {"/bin/true"}, .cpus = {CPU_SETSIZE - 1}},
                                SpawnOptions{.argv = {"/bin/true"}, .cpus = {-1}}}) {
    auto ran = testbed::Run(o);
    // The streamed status is evaluated only when the assertion fails, that is when ran holds a
    // value, so an error is never dereferenced.
    ASSERT_FALSE(ran) << o.argv[0] << " gave status " << ran->status;
  }
}

TEST(Child, KeptDescriptorReachesTheProgram) {
  int p[2];
  // The pipe is close-on-exec, so the write end reaches the shell only because keep_fds lists it.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const std::string fd = std::to_string(p[1]);
  auto child = Child::Spawn({.argv = {"/bin/sh", "-c", "echo ready >&" + fd}, .keep_fds = {p[1]}});
  ::close(p[1]);
  ASSERT_TRUE(child) << child.error().Text();
  char buf[16] = {};
  // Six bytes is the length of "ready\n"; the zeroed 16-byte buffer stays terminated for the
  // string comparison.
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "ready\n");
  ::close(p[0]);
  EXPECT_EQ(child->Wait(), 0);
}

TEST(Child, LinesInAndOut) {
  // With both pipes open, ReadLine returns each line without its newline, in the order cat echoes
  // them.
  auto cat = Child::Spawn({.argv = {"/bin/cat"}, .pipe_in = true, .pipe_out = true});
  ASSERT_TRUE(cat) << cat.error().Text();
  ASSERT_FALSE(cat->Write("one\ntwo\n"));
  EXPECT_EQ(cat->ReadLine(30s).value_or("?"), "one");
  EXPECT_EQ(cat->ReadLine(30s).value_or("?"), "two");
  // cat ends at the end of its input; then its output ends too.
  cat->CloseIn();
  EXPECT_FALSE(cat->ReadLine(30s));
  EXPECT_EQ(cat->Wait(), 0);
  EXPECT_FALSE(cat->Running());
}

TEST(Child, ReadLineGivesUpAtItsLimit) {
  auto quiet = Child::Spawn({.argv = {"/bin/sleep", "60"}, .pipe_out = true});
  ASSERT_TRUE(quiet) << quiet.error().Text();
  // A program that prints nothing makes ReadLine give up with an empty optional once 50 ms pass;
  // Stop without arguments then ends sleep with SIGTERM, seen as 128 + 15.
  EXPECT_FALSE(quiet->ReadLine(50ms));
  EXPECT_EQ(quiet->Stop(), 128 + SIGTERM);
}

TEST(Child, StopKillsAProgramThatIgnoresTheSignal) {
  auto stubborn = Child::Spawn({.argv = {"/bin/sh", "-c", "trap '' TERM; echo armed; while :; do sleep 1; done"},
                                .pipe_out = true});
  ASSERT_TRUE(stubborn) << stubborn.error().Text();
  // Waiting for "armed" makes sure the trap is in place before any signal is sent.
  ASSERT_EQ(stubborn->ReadLine(30s).value_or("?"), "armed");
  EXPECT_FALSE(stubborn->WaitFor(50ms));
  // With TERM ignored, Stop waits out the 100 ms grace period and then kills, giving 128 + 9;
  // afterwards Pid() reads -1 because the child has been reaped.
  EXPECT_EQ(stubborn->Stop(SIGTERM, 100ms), 128 + SIGKILL);
  EXPECT_EQ(stubborn->Pid(), -1);
}

TEST(Child, DestructorReapsWhatItStarted) {
  pid_t pid;
  {
    auto child = Child::Spawn({.argv = {"/bin/sleep", "60"}});
    ASSERT_TRUE(child) << child.error().Text();
    pid = child->Pid();
  }
  // Reaped: no zombie of ours is left under that number.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The child is spawned inside a thread and moved out to the outer object, so what ends it is the
// starting thread's exit together with the parent death signal, not the object's destructor.
TEST(Child, EndsWithTheThreadThatStartedIt) {
  Child child;
  std::thread starter([&] {
    auto c = Child::Spawn({.argv = {"/bin/sleep", "60"}, .parent_death_signal = SIGKILL});
    if (c) child = std::move(*c);
  });
  starter.join();
  ASSERT_TRUE(child.Running());
  // The deadline only bounds a failure; the signal comes as the thread ends.
  EXPECT_EQ(child.WaitFor(60s).value_or(-1), 128 + SIGKILL);
}

TEST(Child, LogTakesBothStreams) {
  auto dir = TempDir::Make("/tmp/harness-test-");
  ASSERT_TRUE(dir) << dir.error().Text();
  const std::string log = dir->Path() + "/log";
  for (int i = 0; i < 2; ++i) {
    // Both runs write to the same log file, each sending standard output and standard error there.
    auto child = Child::Spawn({.argv = {"/bin/sh", "-c", "echo out; echo err >&2"}, .log = log});
    ASSERT_TRUE(child) << child.error().Text();
    EXPECT_EQ(child->Wait(), 0);
  }
  EXPECT_EQ(ReadFile(log), "out\nerr\nout\nerr\n");  // appended, as across a restart
  // The log is created readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(log).permissions(), std::filesystem::perms(0600));
}

TEST(AwaitPort, TellsListeningFromEndedFromSilent) {
  auto port = FreePort();
  ASSERT_TRUE(port) << port.error().Text();
  // The port from FreePort has no listener yet.
  EXPECT_FALSE(Listening(*port));

  auto ended = Child::Spawn({.argv = {"/bin/sh", "-c", "exit 4"}});
  ASSERT_TRUE(ended);
  // A program that exits before listening makes AwaitPort fail with its exit status in the text,
  // here "(exit status 4)".
  base::Error err = AwaitPort(*port, *ended, 60s);
  EXPECT_NE(err.Text().find("ended at start (exit status 4)"), std::string::npos) << err.Text();

  auto silent = Child::Spawn({.argv = {"/bin/sleep", "60"}});
  ASSERT_TRUE(silent);
  // A running program that never listens fails only when the limit, here 50 ms, has passed.
  err = AwaitPort(*port, *silent, 50ms);
  EXPECT_NE(err.Text().find("did not listen"), std::string::npos) << err.Text();

  // Something listens on the port (the test itself); the program only has to be running.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_FALSE(AwaitPort(*port, *silent, 60s));
  EXPECT_TRUE(Listening(*port));
  ::close(fd);
}

TEST(Certs, LeafChecksAgainstItsCaOnly) {
  auto dir = TempDir::Make("/tmp/harness-test-");
  ASSERT_TRUE(dir) << dir.error().Text();
  const std::string script = dir->Path() + "/make-certs.sh";
  // The script sources certlib.sh, makes two independent CAs and a server leaf signed by "ca" for
  // the host given as $2, then removes the serial files openssl leaves behind.
  ASSERT_FALSE(WriteFile(script,
                         "set -euo pipefail\nsource " CERTLIB "\nmkdir -p \"$1\"\ncd \"$1\"\n"
                         "ca ca \"/CN=test CA\"\nca other \"/CN=other CA\"\n"
                         "leaf server \"/CN=$2\" ca \"$(server_ext DNS:$2)\"\nrm -f ./*.srl\n"));
  const std::string certs = dir->Path() + "/certs";
  ASSERT_FALSE(MakeCerts(script, certs, {"peer.test"}));
  // The leaf verifies against its own CA, host name included, and fails against the other CA,
  // which never signed it.
  auto good = testbed::Run({.argv = {"openssl", "verify", "-CAfile", certs + "/ca.pem", "-verify_hostname", "peer.test",
                            certs + "/server.pem"},
                   .search_path = true, .err_to_out = true});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 0) << good->output;
  auto foreign = testbed::Run({.argv = {"openssl", "verify", "-CAfile", certs + "/other.pem", certs + "/server.pem"},
                      .search_path = true, .err_to_out = true});
  ASSERT_TRUE(foreign);
  EXPECT_NE(foreign->status, 0) << foreign->output;

  // A script that does not exist makes bash exit nonzero, so MakeCerts returns an error.
  base::Error failed = MakeCerts(dir->Path() + "/missing.sh", certs);
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace testbed
