// The RPC transport against Go's own net/rpc (testbed/gopeer): Go's client calling the C++
// server with every record of the job-control method table, and the C++ client calling
// Go's server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/gofmt.h"
#include "base/rpc/client.h"
#include "base/rpc/conn.h"
#include "base/rpc/records.h"
#include "base/rpc/server.h"

namespace {

// Copies the string's characters byte for byte into the vector that JsonBytes holds.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Builds a successful reply: code 200 and the payload as bytes, with every other field as a
// default RPCResp has it.
rpc::RPCResp Ok(const std::string& payload) {
  rpc::RPCResp r;
  r.HttpRespCode = 200;
  r.JsonBytes = Bytes(payload);
  return r;
}

// A server whose test methods answer in ways the Go client checks (gopeer rpc-client).
void RegisterTestMethods(rpc::Server& srv) {
  using rpc::RPCResp;
  // ASSERT_FALSE fails when Register returns an error, that is, for a malformed or duplicate name.
  // A failed gtest fatal assertion only returns from this helper, not from the calling test.
  ASSERT_FALSE((srv.Register<rpc::Lmq2AgentJob, RPCResp>(
      "Handler.RunPolicyHandler", [](const rpc::Lmq2AgentJob& j, RPCResp& r) -> base::Error {
        // For example, PrimaryVolume "vol1" and Policy.Name "p" give the payload "vol1/p".
        r = Ok(j.PrimaryVolume + "/" + j.Policy.Name);
        return {};
      })));
  // An empty path gives an error reply with Err set and code 400, while the handler still returns
  // no error. The failure therefore travels inside the reply and not as the call's error text.
  ASSERT_FALSE((srv.Register<std::string, RPCResp>("Handler.Collector", [](const std::string& path, RPCResp& r) -> base::Error {
    if (path.empty()) {
      r.Err = true;
      r.HttpErrorMessage = "Internal Server Error";
      r.HttpRespCode = 400;
    } else {
      r.JsonBytes = Bytes(path);
    }
    return {};
  })));
  ASSERT_FALSE((srv.Register<rpc::StopInfo, bool>("Handler.StopRunHandler", [](const rpc::StopInfo&, bool& ok) -> base::Error {
    ok = true;
    return {};
  })));
  ASSERT_FALSE((srv.Register<rpc::RunInfo, RPCResp>(
      "Handler.RunStatusHandler", [](const rpc::RunInfo& in, RPCResp& r) -> base::Error {
        // Answer late and out of order, so that replies overtake one another.
        std::this_thread::sleep_for(std::chrono::microseconds((in.RunID * 7919) % 3000));
        // The reply names the run and instance: RunID 3 and Instance 2 give
        // {"runId":3,"status":"i2"}. The sleep above varies per run; RunID 1 waits 7919 % 3000 =
        // 1919 µs.
        r = Ok("{\"runId\":" + std::to_string(in.RunID) + ",\"status\":\"i" + std::to_string(in.Instance) + "\"}");
        return {};
      })));
  // The bool reply is left untouched, so the value sent back is a default-constructed false.
  ASSERT_FALSE((srv.Register<rpc::CBVRemove, bool>("Handler.CBVAttributeRemoveHandler",
                                                   [](const rpc::CBVRemove&, bool&) -> base::Error { return {}; })));
  ASSERT_FALSE((srv.Register<rpc::AgtKivInfo, RPCResp>(
      "Handler.UpdateAgentConfig", [](const rpc::AgtKivInfo& c, RPCResp& r) -> base::Error {
        std::string s;
        // Joins the gateways with commas: "a" and "b" with LogLvl "debug" give "a,b debug".
        for (const auto& g : c.Asi.GatewayServers) s += (s.empty() ? "" : ",") + g;
        r = Ok(s + " " + c.Asi.LogLvl);
        return {};
      })));
  ASSERT_FALSE((srv.Register<rpc::Kiv2AgentListVolumeRequestT, RPCResp>(
      "Handler.ListVolumeHandler", [](const rpc::Kiv2AgentListVolumeRequestT& q, RPCResp& r) -> base::Error {
        r = Ok(q.AgentName + (q.PXTPair ? " true" : " false"));
        return {};
      })));
  ASSERT_FALSE((srv.Register<rpc::Kiv2AgentTierOperationReqT, RPCResp>(
      "Handler.TierHandler", [](const rpc::Kiv2AgentTierOperationReqT& q, RPCResp& r) -> base::Error {
        r = Ok(q.Primary + " " + q.Secondary + (q.IsDelete ? " true" : " false"));
        return {};
      })));
  // The reply is built from several parts in order. It starts with the file id, then the "size"
  // metadata formatted with %v, then the "ok" field of "sub" when present, then each chunk as
  // id@offset.
  auto file_status = [](const rpc::FileStatusRequestT& q, RPCResp& r) -> base::Error {
    auto size = q.Metadata.find("size");
    auto sub = q.Metadata.find("sub");
    std::string s = q.FileId;
    if (size != q.Metadata.end()) s += " " + base::Sprintf("%v", size->second.value.AsFloat());
    if (sub != q.Metadata.end() && sub->second.value.Find("ok")) {
      s += sub->second.value.Find("ok")->value.AsBool() ? " true" : " false";
    }
    for (const auto& c : q.ChunkInfos) s += " " + c.ChunkID + "@" + std::to_string(c.Offset);
    r = Ok(s);
    return {};
  };
  // The same callable is registered under two names. Each name gets its own MethodEntry, so the
  // debug page counts their calls separately.
  ASSERT_FALSE((srv.Register<rpc::FileStatusRequestT, RPCResp>("Handler.FileStatusHandler", file_status)));
  ASSERT_FALSE((srv.Register<rpc::FileStatusRequestT, RPCResp>("Handler.FileStatusHandlerV2", file_status)));
  ASSERT_FALSE((srv.Register<rpc::PXTToKIVMigrationRequestT, RPCResp>(
      "Handler.PXTToKIVMigrationHandler", [](const rpc::PXTToKIVMigrationRequestT& q, RPCResp& r) -> base::Error {
        r = Ok(q.PrimaryVolume + " " + std::to_string(q.RunID));
        return {};
      })));
  // The handler fails, so the caller receives this text as the call's error.
  ASSERT_FALSE((srv.Register<rpc::StopInfo, bool>("Handler.Failing", [](const rpc::StopInfo&, bool&) {
    return base::Error::New("failing on purpose");
  })));
}

// Runs the Go peer with stderr merged into stdout and returns all it printed. A non-zero pclose
// status is prefixed as "exit <status>: ", so a failed run never equals an expected output; a
// failed popen yields "".
std::string RunGo(const std::string& args) {
  std::string out;
  std::string cmd = std::string(KIV_GOPEER) + " " + args + " 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (int rc = ::pclose(p); rc != 0) out = "exit " + std::to_string(rc) + ": " + out;
  }
  return out;
}

// Declaration order matters: router and rpc are constructed before http, which is bound to router.
struct TestServer {
  rpc::Router router;
  rpc::Server rpc;
  rpc::HttpServer http{router};
  int port = 0;
  std::thread serve;

  TestServer() {
    RegisterTestMethods(rpc);
    rpc.HandleHTTP(router);
    // Port 0 lets the kernel choose a free loopback port, and Listen reports the one it chose.
    auto p = http.Listen("127.0.0.1:0");
    EXPECT_TRUE(p.has_value());
    port = p.value_or(0);
    // Serve blocks, so it runs on its own thread, which the destructor joins.
    serve = std::thread([this] { (void)http.Serve(); });
  }
  ~TestServer() {
    // The RPC server shuts down first, which ends the connected sessions. The HTTP server shuts
    // down next, so Serve returns and the join completes.
    rpc.Shutdown();
    http.Shutdown();
    serve.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(RpcAgainstGo, GoClientCallsEveryMethodOfTheTable) {
  TestServer srv;
  // The Go client prints exactly "ok\n" only when every call got the answer it expects. Any other
  // output fails the test and shows the text.
  EXPECT_EQ(RunGo("rpc-client " + srv.Addr()), "ok\n");
}

TEST(RpcServer, DebugPageListsTheMethodsAndWrongMethodIsRefused) {
  TestServer srv;
  auto fd = rpc::DialTcp(srv.Addr());
  ASSERT_TRUE(fd.has_value());
  // The loop below reads until the server closes the connection.
  ASSERT_FALSE(rpc::WriteAll(*fd, "GET /debug/rpc HTTP/1.0\r\n\r\n"));
  std::string page;
  char buf[4096];
  for (ssize_t n; (n = ::recv(*fd, buf, sizeof buf, 0)) > 0;) page.append(buf, n);
  ::close(*fd);
  EXPECT_NE(page.find("HTTP/1.0 200 OK"), std::string::npos);
  EXPECT_NE(page.find("Service Handler"), std::string::npos);
  // The reply type appears with a leading "*", as Register records it.
  EXPECT_NE(page.find("RunPolicyHandler(Lmq2AgentJob, *RPCResp) error"), std::string::npos) << page;

  fd = rpc::DialTcp(srv.Addr());
  ASSERT_TRUE(fd.has_value());
  // A GET on the RPC path takes the connection over with the wrong method, so ServeHTTPConn
  // answers 405 and closes the socket.
  ASSERT_FALSE(rpc::WriteAll(*fd, "GET /_goRPC_ HTTP/1.0\r\n\r\n"));
  std::string reply;
  for (ssize_t n; (n = ::recv(*fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  ::close(*fd);
  EXPECT_NE(reply.find("405"), std::string::npos);
  EXPECT_NE(reply.find("405 must CONNECT\n"), std::string::npos);
}

TEST(RpcServer, PeerFilterRefusesBeforeReading) {
  rpc::Router router;
  rpc::HttpServer http(router);
  // The filter refuses every peer, so DialHTTP must not obtain a client.
  http.SetPeerFilter([](int, const sockaddr*, socklen_t) { return false; });
  auto port = http.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  std::thread serve([&] { (void)http.Serve(); });
  auto c = rpc::Client::DialHTTP("127.0.0.1:" + std::to_string(*port));
  EXPECT_FALSE(c.has_value());
  http.Shutdown();
  serve.join();
}

struct GoServer {
  FILE* proc = nullptr;
  std::string addr;
  GoServer() {
    // The peer serves until its standard input closes, which pclose does.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The shell sends the child's stdout into the pipe through /dev/fd. popen's "w" mode keeps the
    // child's stdin, which pclose closes to stop the peer.
    std::string cmd = std::string(KIV_GOPEER) + " rpc-server > /dev/fd/" + std::to_string(fds[1]);
    proc = ::popen(cmd.c_str(), "w");
    ::close(fds[1]);
    char buf[128];
    // The first read is taken as the address line, and trailing newlines are then stripped.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    if (n > 0) addr.assign(buf, static_cast<std::size_t>(n));
    while (!addr.empty() && addr.back() == '\n') addr.pop_back();
  }
  ~GoServer() {
    if (proc) ::pclose(proc);
  }
};

TEST(RpcAgainstGo, CppClientCallsGoServer) {
  GoServer go;
  ASSERT_FALSE(go.addr.empty());
  auto c = rpc::Client::DialHTTP(go.addr);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  bool reply = false;
  EXPECT_FALSE((*c)->Call("Handler.VolumeStateHandler", rpc::VolumeOfflineReq{"vol1", true}, reply));
  EXPECT_TRUE(reply);

  rpc::Lmq2AgentJob job;
  job.RunID = 7;
  job.Policy.Name = "p";
  rpc::Lmq2AgentJob echo;
  EXPECT_FALSE((*c)->Call("Handler.Echo", job, echo));
  // Echo returns its argument, so every field of the job must survive the round trip.
  EXPECT_EQ(echo, job);

  base::Error err = (*c)->Call("Handler.Fail", std::string("x"), reply);
  // A Go handler's error arrives as its text, here "failed: " followed by the argument "x".
  EXPECT_EQ(err.Text(), "failed: x");
  err = (*c)->Call("Handler.Missing", std::string("x"), reply);
  // Go answers an unknown method with this text, and the same connection keeps serving the calls
  // below.
  EXPECT_EQ(err.Text(), "rpc: can't find method Handler.Missing");

  // Concurrent calls on one connection.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Fifty threads share one client, and each checks that its own RunID came back. A reply matched
  // to the wrong call would lower the count.
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      rpc::Lmq2AgentJob j, back;
      j.RunID = static_cast<std::uint64_t>(i);
      if (!(*c)->Call("Handler.Echo", j, back) && back.RunID == j.RunID) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 50);

  (*c)->Close();
  err = (*c)->Call("Handler.VolumeStateHandler", rpc::VolumeOfflineReq{"v", true}, reply);
  // After Close, every call fails with the text Go's client uses.
  EXPECT_EQ(err.Text(), "connection is shut down");
}

// The port of a descriptor that is no IP socket is an error, never a number to dial.
TEST(RpcListen, LocalPortOfANonIpDescriptorIsAnError) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto of_pipe = rpc::LocalPort(pipe_fds[0]);
  ASSERT_FALSE(of_pipe.has_value());
  // The read end of a pipe is no socket, so LocalPort fails with ENOTSOCK.
  EXPECT_EQ(of_pipe.error().Errno(), ENOTSOCK);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(unix_fd, 0);
  // A Unix-domain socket has no port, so LocalPort fails here too; the errno is not checked.
  EXPECT_FALSE(rpc::LocalPort(unix_fd).has_value());
  ::close(unix_fd);
}

TEST(RpcClient, DialFailureReadsLikeGo) {
  // A port nobody listens on: bind one, then close it.
  auto l = rpc::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  const int port = rpc::LocalPort(*l).value();
  ::close(*l);
  auto c = rpc::Client::DialHTTP("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c.has_value());
  // The expected text follows Go's net package layout: "dial tcp <addr>: connect: <reason>".
  EXPECT_EQ(c.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

}  // namespace
