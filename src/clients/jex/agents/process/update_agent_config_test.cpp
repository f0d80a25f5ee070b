// The local configuration copy: start-up refreshes it in the background, and an update that
// comes in meanwhile is never overwritten by it; a copy that cannot be written is refused on
// the wire as it always was.
#include "clients/jex/agents/process/update_agent_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/gob/gob.h"
#include "base/rpc/records.h"
#include "clients/acfg/acfg.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "shared/httpclient/servers.h"

namespace agents {
namespace {

TEST(LocalConfigCopy, AnUpdateRightAfterStartUpIsWhatTheCopyKeeps) {
  char tmpl[] = "/tmp/kiv-ipcconf-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/etc/opt/tolvar/kivagent");
  ::setenv("KIV_ROOT", root.c_str(), 1);
  AgentEnv env;  // no agent port: an update registers nothing
  Registration registration(env);
  ConfigUpdates updates(registration);

  discovery::AgtKivInfo started, updated;
  started.Asi.AgentsIsEnabled = updated.Asi.AgentsIsEnabled = "yes";
  started.Asi.LogLvl = updated.Asi.LogLvl = "Error";
  started.Asi.Id = "at start-up";
  updated.Asi.Id = "updated";
  // The race is short: many rounds, each from no copy at all.
  for (int round = 0; round < 30; ++round) {
    std::filesystem::remove(root + "/etc/opt/tolvar/kivagent/.configipc.conf");
    RefreshLocalConfigCopy(updates, started, env.background);
    EXPECT_FALSE(UpdateAgentConfig(updates, updated));
    env.background.JoinAll();
    auto copy = acfg::Readconfigfile();
    ASSERT_TRUE(copy.has_value()) << copy.error().Text();
    ASSERT_EQ(copy->Asi.Id, "updated") << "round " << round;
  }
  // Alone, the refresh writes the start-up configuration.
  RefreshLocalConfigCopy(updates, started, env.background);
  env.background.JoinAll();
  auto copy = acfg::Readconfigfile();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->Asi.Id, "at start-up");
  ::unsetenv("KIV_ROOT");
  std::filesystem::remove_all(root);
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// One call of the method, as the configured server (here on loopback) makes it: the request
// written, the writing side closed, and every byte the service sends back.
std::string CallOverLoopback(rpc::Server& srv, const std::string& request) {
  const int lis = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(lis, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lis, 1) != 0 ||
      ::getsockname(lis, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(lis);
    return "listen failed";
  }
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(client);
    ::close(lis);
    return "connect failed";
  }
  const int served = ::accept(lis, nullptr, nullptr);
  ::close(lis);
  std::thread serving([&] { srv.ServeConn(served); });
  ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(client, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(client);
  serving.join();
  return reply;
}

TEST(ConfigUpdateMethod, ACopyThatCannotBeWrittenIsRefusedWithTheSameBytes) {
  char tmpl[] = "/tmp/kiv-ipcconf-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;  // without the agent's folder: the copy cannot be written
  ::setenv("KIV_ROOT", root.c_str(), 1);
  AgentEnv env;
  ScopedAgentEnv installed(env);
  ASSERT_FALSE(httpclient::SetServers({"127.0.0.1:443"}, {}));
  Registration registration(env);
  ConfigUpdates updates(registration);
  rpc::Server srv;
  ASSERT_FALSE(RegisterConfigUpdateMethod(srv, updates));

  rpc::AgtKivInfo args;
  args.Asi.AgentsIsEnabled = "yes";
  args.Asi.LogLvl = "Error";
  gob::Encoder enc;
  std::string request;
  ASSERT_FALSE(enc.Encode(request, rpc::Request{"Handler.UpdateAgentConfig", 1}));
  ASSERT_FALSE(enc.Encode(request, args));
  // Response {"Handler.UpdateAgentConfig", 1, ""}, then RPCResp {Err: true, HttpErrorCode:
  // "ErrInternalError", HttpErrorMessage: "Error while writing to agent config ipc file",
  // HttpRespCode: 400}, each type defined first: the bytes Go's gob encoder writes for them.
  const std::string want =
      "3aff8103010108526573706f6e736501ff82000103010d536572766963654d6574686f64010c000103536571010600010545"
      "72726f72010c00000020ff82011948616e646c65722e5570646174654167656e74436f6e66696701010073ff830301010752"
      "50435265737001ff840001060103457272010200010d487474704572726f72436f6465010c00010b487474704f7269674572"
      "720110000110487474704572726f724d657373616765010c00010c4874747052657370436f646501040001094a736f6e4279"
      "746573010a00000049ff8401010110457272496e7465726e616c4572726f72022c4572726f72207768696c65207772697469"
      "6e6720746f206167656e7420636f6e666967206970632066696c6501fe032000";
  EXPECT_EQ(Hex(CallOverLoopback(srv, request)), want);
  srv.Shutdown();
  ::unsetenv("KIV_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace agents
