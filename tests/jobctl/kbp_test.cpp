// The event socket, driven as the file-sharing server drives it, with the scanner stand-in
// (testbed/scanner) receiving its notices.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "clients/jex/agents/platform/volevent.h"
#include "clients/jex/agents/process/ipcserv_kbp.h"
#include "clients/jex/agents/process/rpcclients.h"
#include "scanner_stub.h"

namespace agents {
namespace {

std::string SocketName() { return "@/tmp/.kbp2agent.test." + std::to_string(::getpid()); }

int Dial(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data() + 1, name.size() - 1);
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  for (int i = 0; i < 500 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0; ++i) ::usleep(10000);
  return fd;
}

std::string Event(std::uint32_t magic, std::uint32_t type, const std::string& name, std::uint32_t len) {
  std::string out(12, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(magic >> (8 * i));
    out[4 + i] = static_cast<char>(type >> (8 * i));
    out[8 + i] = static_cast<char>(len >> (8 * i));
  }
  return out + name;
}

// Sends one event and returns the reply (empty when the agent closed without one).
std::string Send(const std::string& sock, const std::string& event) {
  const int fd = Dial(sock);
  EXPECT_EQ(::send(fd, event.data(), event.size(), MSG_NOSIGNAL), static_cast<ssize_t>(event.size()));
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

const std::string kAck("\x98\xBA\xDC\xFE\0\0\0\0", 8);

class EventSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto scanner = scanner::Stub::Start();
    ASSERT_TRUE(scanner) << scanner.error().Text();
    scanner_ = std::move(*scanner);
    server_ = std::make_unique<KbpEventServer>(KbpEventSink{&volumes_, scanner_->Address(), [this](const std::string& name) {
                                                              std::lock_guard lock(mu_);
                                                              registered_.push_back(name);
                                                              return base::Error{};
                                                            }});
    ASSERT_FALSE(server_->Start(sock_));
  }
  std::int32_t VolumeEventState(const std::string& volume) const { return volumes_.State(volume); }

  std::string sock_ = SocketName();
  std::unique_ptr<scanner::Stub> scanner_;  // Go's net/rpc server, recording the notices
  VolEventCache volumes_;
  std::mutex mu_;
  std::vector<std::string> registered_;
  std::unique_ptr<KbpEventServer> server_;  // stopped and joined first
};

TEST_F(EventSocket, VolumeAndResourceEventsAreRecordedPassedOnAndAcknowledged) {
  EXPECT_EQ(Send(sock_, Event(0xFEDCBA98, 4, "VOL1", 4)), kAck);
  EXPECT_EQ(VolumeEventState("VOL1"), kVolumeOffline);
  EXPECT_EQ(Send(sock_, Event(0xFEDCBA98, 3, "VOL1", 4)), kAck);
  EXPECT_EQ(VolumeEventState("VOL1"), kVolumeOnline);
  EXPECT_EQ(Send(sock_, Event(0xFEDCBA98, 1, "RES1", 4)), kAck);
  EXPECT_EQ(Send(sock_, Event(0xFEDCBA98, 2, "RES1", 4)), kAck);
  EXPECT_EQ(Send(sock_, Event(0xFEDCBA98, 5, "X", 1)), kAck);  // unknown type: acknowledged only
  // The name is taken as sent, a terminating zero byte included; an empty name is a name.
  EXPECT_EQ(Send(sock_, Event(0xFEDCBA98, 4, std::string("VOL2\0", 5), 5)), kAck);
  EXPECT_EQ(VolumeEventState(std::string("VOL2\0", 5)), kVolumeOffline);
  EXPECT_EQ(VolumeEventState("VOL2"), 0);
  EXPECT_EQ(Send(sock_, Event(0xFEDCBA98, 3, "", 0)), kAck);
  EXPECT_EQ(VolumeEventState(""), kVolumeOnline);
  EXPECT_EQ(Send(sock_, Event(0xFEDCBA98, 3, std::string(256, 'v'), 256)), kAck);

  EXPECT_EQ(scanner_->Calls(), (std::vector<std::string>{"volume VOL1 offline", "volume VOL1 online", "pool RES1 online",
                                                         std::string("volume VOL2\0 offline", 20), "volume  online",
                                                         "volume " + std::string(256, 'v') + " online"}));
  std::lock_guard lock(mu_);
  EXPECT_EQ(registered_, std::vector<std::string>{"RES1"});
}

TEST_F(EventSocket, BadEventsAndNonRootPeersGetNoReply) {
  EXPECT_EQ(Send(sock_, Event(0x98BADCFE, 4, "VOL1", 4)), "");            // signature bytes swapped
  EXPECT_EQ(Send(sock_, Event(0xFEDCBA98, 4, std::string(257, 'v'), 257)), "");  // name too long
  EXPECT_EQ(Send(sock_, Event(0xFEDCBA98, 4, "VO", 4)), "");              // the peer ends early
  EXPECT_EQ(VolumeEventState("VOL1"), 0);
  EXPECT_EQ(VolumeEventState(std::string("VO\0\0", 4)), 0);

  // A peer that is not root is closed on without a reply.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = Dial(sock_);
    const std::string ev = Event(0xFEDCBA98, 4, "VOL9", 4);
    (void)::send(fd, ev.data(), ev.size(), MSG_NOSIGNAL);
    char buf[8];
    ::_exit(::read(fd, buf, sizeof buf) <= 0 ? 0 : 4);  // closed (or reset) without a reply
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(VolumeEventState("VOL9"), 0);
  // The socket serves on.
  EXPECT_EQ(Send(sock_, Event(0xFEDCBA98, 4, "VOL1", 4)), kAck);
}

// The server listens on an abstract name, so a file system entry of that name in the working
// folder is at most a stale socket of an older build: that is removed, anything else stays.
TEST(EventSocketStart, RemovesOnlyAStaleSocketFileOfItsName) {
  char folder[] = "/tmp/kbp-start-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir = folder;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(folder), 0);
  const std::string name = SocketName();  // "@/tmp/...", below the working folder
  ASSERT_EQ(::mkdir("@", 0755), 0);
  ASSERT_EQ(::mkdir("@/tmp", 0755), 0);
  const std::string outside = dir + "/outside";
  { std::ofstream(outside) << "keep"; }
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  enum Kind { kFile, kLink, kSocket };
  for (Kind kind : {kFile, kLink, kSocket}) {
    switch (kind) {
      case kFile: std::ofstream(name) << "a user's file"; break;
      case kLink: ASSERT_EQ(::symlink(outside.c_str(), name.c_str()), 0); break;
      case kSocket: {  // what a server bound to a path leaves when it ends
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.data(), name.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
        break;
      }
    }
    VolEventCache volumes;
    KbpEventServer server(KbpEventSink{&volumes, "127.0.0.1:1", nullptr});
    ASSERT_FALSE(server.Start(name)) << kind;
    server.Stop();
    struct stat st{};
    const bool there = ::lstat(name.c_str(), &st) == 0;
    switch (kind) {
      case kFile: EXPECT_TRUE(there && S_ISREG(st.st_mode)); EXPECT_EQ(read(name), "a user's file"); break;
      case kLink: EXPECT_TRUE(there && S_ISLNK(st.st_mode)); EXPECT_EQ(read(outside), "keep"); break;
      case kSocket: EXPECT_FALSE(there); break;
    }
    ::unlink(name.c_str());
  }
  ASSERT_EQ(::chdir(old_cwd), 0);
  std::filesystem::remove_all(dir);
}

TEST(ScannerNotices, AnUnreachableScannerIsReportedWithItsCode) {
  base::Error err = NotifyScannerOnVolumeStateChange("127.0.0.1:1", "VOL1", true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("ErrContactingAgentFailed: Error while notifying scanner for volume state change"))
      << err.Text();
}

}  // namespace
}  // namespace agents
