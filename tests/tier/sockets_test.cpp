// The requests the agent writes on the file-sharing and CIFS sockets, byte for byte, and what
// it makes of each kind of answer; the servers are the test bed's socket stand-ins.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "clients/jex/agents/tier/kbpIpcClient.h"
#include "clients/jex/agents/tier/tierState.h"
#include "tests/tier/tier_env.h"

namespace tiertest {
namespace {

using agents::Tier;
using tierpeer::Step;

// The add-tier request as the file-sharing server reads it.
std::string KbpAdd(const std::string& primary, const std::string& secondary, const std::string& mount) {
  // Expected bytes: six 4-byte words (24 bytes) followed by two 64-byte name fields and two
  // 4096-byte path fields (8320 bytes); the third word, 8332, is 12 + 8320.
  return U32(0xFEDCBA98) + U32(0xDACABACA) + U32(8332) + U32(1) + U32(1) + U32(8320) + Field(primary, 64) +
         Field(secondary, 64) + Field(mount, 4096) + Field(mount, 4096);
}

std::string CifsRequest(std::uint32_t cmd, const std::string& primary, const std::string& secondary,
                        const std::string& mount) {
  // CIFS layout: seven words (28 bytes) and the same 8320 bytes of fields, 8348 in all; the word
  // 8336 is 12 + 8324, and 8324 is the 4-byte cmd plus 8320.
  return U32(0xFEDCBA98) + U32(0xFADEBAD1) + U32(8336) + U32(16) + U32(1) + U32(8324) + U32(cmd) +
         Field(primary, 64) + Field(secondary, 64) + Field(mount, 4096) + Field(mount, 4096);
}

using Sockets = TierTest;

TEST_F(Sockets, AddTierRequestToTheFileSharingServerIsExact) {
  struct Case {
    std::string primary, secondary;
  };
  const std::string name64(64, 'P'), name70(70, 'Q');
  // The cases are a short name, a name that fills its 64-byte field exactly, and a 70-character
  // name that must be cut to 64.
  for (const Case& c : std::vector<Case>{{"VOL1", "VOL1SEC"}, {name64, "S"}, {name70, name64}}) {
    kbp_->ClearMessages();
    ASSERT_FALSE(agents::SendEventToKBP(room_.sockets, 1, 1, agents::EncodeAddTierEvent(c.primary, c.secondary, "/media/wuq/VOL1SEC")));
    const auto got = kbp_->Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 24u + 8320u);
    EXPECT_EQ(got[0], KbpAdd(c.primary, c.secondary, "/media/wuq/VOL1SEC")) << c.primary;
  }
  // The 64-byte field holds a 64-character name whole, with no terminating zero.
  EXPECT_EQ(kbp_->Messages()[0].substr(24, 64), std::string(70, 'Q').substr(0, 64));
  // Checks the helper itself: "VOL1" is padded with 60 zero bytes to the field width.
  EXPECT_EQ(KbpAdd("VOL1", "X", "").substr(24, 64), std::string("VOL1") + std::string(60, '\0'));
}

TEST_F(Sockets, RemoveTierRequestCarriesTheFullPathLengthAndCutsThePath) {
  // The path is longer than the 4096-byte field, so the request carries its full length 5000 but
  // only its first 4096 bytes.
  const std::string path = "/" + std::string(4999, 'p');  // 5000 bytes
  // Appends a mount-table line so that LONGSEC has a mount path the remove request can carry.
  std::ofstream(fs_->MtabPath(), std::ios::app) << "LONGSEC " << path << " wuqvol rw 0 0\n";
  ASSERT_FALSE(agents::RemovePairFromKBP(room_.sockets, "VOL1", "LONGSEC", true));
  ASSERT_FALSE(agents::RemovePairFromKBP(room_.sockets, "VOL1", "VOL2", false));
  const auto got = kbp_->Messages();
  ASSERT_EQ(got.size(), 2u);
  // Remove body: a 4-byte flag word, two 64-byte names, a 4-byte path length and a 4096-byte path,
  // which is 4232 bytes; the header repeats that size plus 12.
  const std::string head = U32(0xFEDCBA98) + U32(0xDACABACA) + U32(12 + 4232) + U32(2) + U32(1) + U32(4232);
  // The true argument shows up as flag word 1; in the second message the false argument shows up
  // as 0.
  EXPECT_EQ(got[0], head + std::string("\x01\0\0\0", 4) + Field("VOL1", 64) + Field("LONGSEC", 64) + U32(5000) +
                        path.substr(0, 4096));
  // A short mount path still takes up its whole 4096-byte field, zero-filled, while the length
  // word holds only its real size.
  EXPECT_EQ(got[1], head + std::string(4, '\0') + Field("VOL1", 64) + Field("VOL2", 64) +
                        U32(static_cast<std::uint32_t>(Mount("VOL2").size())) + Field(Mount("VOL2"), 4096));
}

TEST_F(Sockets, CifsAddAndRemoveRequestsAreExact) {
  Tier t = NewTier();
  t.Primary = "VOL1";
  t.Secondary = "VOL2";
  ASSERT_FALSE(t.SendEventToCIFS(false));
  ASSERT_FALSE(t.SendEventToCIFS(true));
  const auto got = cifs_->Messages();
  ASSERT_EQ(got.size(), 2u);
  // 12 + 8336 = 8348, which is the 28-byte head plus 8320 bytes of fields.
  EXPECT_EQ(got[0].size(), 12u + 8336u);
  EXPECT_EQ(got[0], CifsRequest(0, "VOL1", "VOL2", Mount("VOL2")));
  EXPECT_EQ(got[1], CifsRequest(1, "VOL1", "VOL2", ""));  // paths all zero on a remove
  // Only the add records steps; the client path is gone after each exchange.
  EXPECT_EQ(StateLines(), (std::vector<std::string>{"CIFS_PAIR_STARTED", "CIFS_PAIR_COMPLETED"}));
  EXPECT_FALSE(Exists(fs_->Root() + "/tmp/.kbp2cifscli"));
}

// A secondary with no mount path fails before anything is sent, and no state line is written.
TEST_F(Sockets, CifsAddForASecondaryWithoutMountPathIsRefusedUnsent) {
  Tier t = NewTier();
  t.Primary = "VOL1";
  t.Secondary = "NOSUCHVOL";
  EXPECT_TRUE(t.SendEventToCIFS(false));
  EXPECT_TRUE(cifs_->Messages().empty());
  EXPECT_TRUE(StateLines().empty());
}

TEST_F(Sockets, RepliesOfTheFileSharingServer) {
  struct Case {
    const char* name;
    Step step;
    const char* error;  // "" for success
  };
  for (const Case& c : std::vector<Case>{
           {"success", {Step::kOk, 0}, ""},
           {"8 bytes", {Step::kShort, 8}, "Invalid reply length from KBP"},
           {"Err 3", {Step::kErr, 3}, "KBP request failed for msg"},
           {"close without reply", {Step::kClose, 0}, "Invalid reply length from KBP"},
           {"refused", {Step::kRefuse, 0}, "connection refused"},
       }) {
    kbp_->SetScript({c.step});
    if (c.step.kind == Step::kRefuse) {
      ASSERT_TRUE(kbp_->AwaitListening(false)) << "the stand-in still listens";
    }
    const base::Error err = agents::SendEventToKBP(room_.sockets, 1, 1, agents::EncodeAddTierEvent("VOL1", "VOL2", Mount("VOL2")));
    if (std::string(c.error).empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
    }
  }
  // Five cases but four messages: each of the other four scripts receives its request before
  // replying.
  EXPECT_EQ(kbp_->Messages().size(), 4u);  // the refused connection brought nothing
}

TEST_F(Sockets, RepliesOfTheCifsServer) {
  struct Case {
    const char* name;
    Step step;
    bool failed;                 // a transport failure, returned
    std::optional<int> code;     // the server's Err, none for a short reply
  };
  // Only a refused connection is returned as a failure; a short reply and a close without a reply
  // both succeed with no code, and an Err reply succeeds with that code.
  for (const Case& c : std::vector<Case>{
           {"success", {Step::kOk, 0}, false, 0},
           {"8 bytes", {Step::kShort, 8}, false, std::nullopt},
           {"Err 3", {Step::kErr, 3}, false, 3},
           {"close without reply", {Step::kClose, 0}, false, std::nullopt},
           {"refused", {Step::kRefuse, 0}, true, std::nullopt},
       }) {
    cifs_->SetScript({c.step});
    if (c.step.kind == Step::kRefuse) {
      ASSERT_TRUE(cifs_->AwaitListening(false)) << "the stand-in still listens";
    }
    auto got = agents::ExchangeWithCIFS(room_.sockets, agents::EncodeCifsMessage(0, "VOL1", "VOL2", Mount("VOL2")));
    EXPECT_EQ(!got, c.failed) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.code) << c.name;
    }
    // The client socket path is removed after every exchange, whether or not it failed.
    EXPECT_FALSE(Exists(fs_->Root() + "/tmp/.kbp2cifscli")) << c.name;
  }
}

TEST_F(Sockets, CifsAddThatTheServerRefusesRecordsOnlyItsStart) {
  cifs_->SetScript({{Step::kErr, 5}});
  Tier t = NewTier();
  t.Primary = "VOL1";
  t.Secondary = "VOL2";
  // The server's Err 5 does not fail the add, but CIFS_PAIR_COMPLETED is then never written.
  EXPECT_FALSE(t.SendEventToCIFS(false));  // best effort: success
  EXPECT_EQ(StateLines(), std::vector<std::string>{"CIFS_PAIR_STARTED"});
}

// A server that does not run as root is not told anything.
TEST_F(Sockets, ServersMustRunAsRoot) {
  // The child must change to a non-root user id, so the test can only run as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string name = kbp_name_ + ".nobody";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The name's leading "@" is replaced by the zero byte already in sun_path[0], which binds an
    // abstract socket; the length counts that byte plus the rest of the name.
    std::memcpy(a.sun_path + 1, name.data() + 1, name.size() - 1);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // The child changes user before bind, so the listening socket belongs to a non-root user.
    if (::setuid(65534) != 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[64];
    ::_exit(c >= 0 && ::read(c, buf, sizeof buf) > 0 ? 2 : 0);  // 2: the agent wrote to it
  }
  char x;
  // Waits until the child is listening before the agent connects.
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  // Both server names point at the non-root listener.
  const base::Error kbp = agents::SendEventToKBP({name, name, agents::kCifsClientPath}, 1, 1, agents::EncodeAddTierEvent("VOL1", "VOL2", "/m"));
  EXPECT_NE(kbp.Text().find("is not root"), std::string::npos) << kbp.Text();
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace tiertest
