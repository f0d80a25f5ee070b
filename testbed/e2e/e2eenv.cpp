// e2eenv: the whole test bed of the agent process, around one command.
//
//   e2eenv [-loglvl LEVEL] [-chunk-servers] -- COMMAND [ARGS...]
//
// Moves into a private network namespace (loopback up: the agent's ports are fixed), then
// starts under a fresh KIV_ROOT:
//   - wuqfs with the primary volume VOL1 and its secondary VOL1_KIV, paired by the primary's
//     tier marker ._VELMARK/.vol.kiv;
//   - lmqsim, with the agent's client certificate and CA installed under KIV_ROOT and an agent
//     configuration whose gateway and data servers are lmqsim itself;
//   - slapd, whose "kivhost-info" names lmqsim as the configuration server, with ydq.conf and
//     the credential tool stand-in under KIV_ROOT;
//   - the file-sharing server's request socket "@/tmp/.kbpserv" and the CIFS server's
//     tier-event socket "@/tmp/.kbp2cifs" (testbed/tierpeer), recording into E2E_KBP_PEER and
//     E2E_CIFS_PEER and answering from the file "script" there; the kbpcon stand-in, which
//     reports no shadow volume for VOL1 and VOL1_KIV;
// runs COMMAND with the variables below, and takes everything down again when it ends (also
// on SIGINT/SIGTERM, which are passed on to COMMAND first). Exits with COMMAND's status.
//
//   KIV_ROOT        the root the agent's fixed paths are relocated under
//   E2E_MNT         the wuqfs mount point; E2E_PRIMARY, E2E_SECONDARY the two volumes
//   E2E_AGENT_LOG   the agent's log file
//   E2E_KIVAGENTS   the agent program; E2E_PRELOAD the statfs library to preload into it
//   E2E_LMQSIM      the lmqsim program (its "rpc" client calls the agent)
//   LMQSIM_CONTROL  host:port of lmqsim's control API; LMQSIM_HTTPS its HTTPS services
//   E2E_KBP_PEER, E2E_CIFS_PEER  the socket stand-ins' folders: 0001.bin ... and "script"
//
// Test-bed code: set-up failures end it with status 1 and a line on standard error; 77 when
// it may not create a network namespace (not root).
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer.h"
#include "testbed/harness/network.h"
#include "testbed/harness/process.h"
#include "testbed/lmqsim/harness.h"
#include "testbed/slapd/harness.h"
#include "wuqfs_mount.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPrimary = "VOL1";
constexpr const char* kSecondary = "VOL1_KIV";
constexpr const char* kServer = "localhost";  // the file server's object in the directory

volatile sig_atomic_t g_child = -1;

void PassOn(int sig) {
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), sig);
}

struct Args {
  std::string loglvl = "Info";
  std::vector<std::string> command;
};

Args Parse(int argc, char** argv) {
  Args a;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-loglvl" && i + 1 < argc) {
      a.loglvl = argv[++i];
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  for (; i < argc; ++i) a.command.emplace_back(argv[i]);
  if (a.command.empty()) throw std::invalid_argument("no command given");
  return a;
}

// The agent configuration lmqsim hands out: lmqsim is gateway and data server.
nlohmann::json AgentConfig(const lmqsim::Sim& sim, const std::string& loglvl) {
  return {{"Agi", {{"version", 1}, {"fdn", ""}, {"useinsecure", "no"}}},
          {"Asi",
           {{"version", 1}, {"fdn", ""}, {"id", "1"}, {"gatewayservers", {sim.Https()}},
            {"dataservers", {sim.Https()}}, {"agentisenabled", "yes"}, {"agtport", "65300"},
            {"rcagtport", "65301"}, {"scanport", "65000"}, {"throttleenabled", "no"},
            {"throttleduration", 0}, {"Throttlefilelimit", 0}, {"IsOfflineModeActive", "no"},
            {"loglvl", loglvl}}}};
}

int RunCommand(const std::vector<std::string>& command) {
  auto child = testbed::Child::Spawn({.argv = command, .search_path = true});
  if (!child) {
    std::fprintf(stderr, "e2eenv: %s\n", child.error().Text().c_str());
    return 127;
  }
  g_child = child->Pid();
  const int status = child->Wait();
  g_child = -1;
  return status;
}

int Main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  if (!testbed::EnterPrivateNetwork()) {
    std::fprintf(stderr, "e2eenv: cannot enter a private network namespace (needs root)\n");
    return 77;
  }
  // Signals arriving during set-up end the set-up cleanly through the destructors below.
  struct sigaction sa {};
  sa.sa_handler = PassOn;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  auto mount = wuqfs::testing::WuqfsMount::Start({.volumes = {kPrimary, kSecondary}});
  if (!mount) throw std::runtime_error("wuqfs: " + mount.error().Text());
  auto& fs = **mount;
  const std::string root = fs.Root();
  for (const char* top : {"/_admin", "/admin"}) fs::create_directory_symlink(fs.MountPoint() + top, root + top);
  std::ofstream(fs.VolumePath(kPrimary) + "/._VELMARK/.vol.kiv") << kPrimary << " " << kSecondary << "\n";
  fs::create_directories(root + "/var/opt/tolvar/log/kivagent");
  fs::create_directories(root + "/etc/opt/tolvar/kivagent");  // the package's folders
  fs::create_directories(root + "/var/lib/samba");  // the file-sharing server's share-mode database

  auto sim = lmqsim::Sim::Start();
  sim->InstallAgentCerts(root);
  sim->SetConfig(AgentConfig(*sim, args.loglvl));

  const nlohmann::json info = {{"configServers", {sim->Https()}}};
  auto directory = slapdtest::Directory::Start({}, slapdtest::ServerTree(kServer, "O=org", info.dump()));
  // The agent's own certificate stays lmqsim's client certificate (same name, kivagent.test).
  directory->InstallAgentFiles(root, kServer, "OU=sys.O=org", "TREE", /*with_server_cert=*/false);

  // The file-sharing and CIFS servers' sockets, and the file-sharing console command.
  fs::create_directories(root + "/tmp");  // the CIFS client's bound path lies there
  const std::string kbp_dir = root + "/peers/kbp", cifs_dir = root + "/peers/cifs";
  fs::create_directories(kbp_dir);
  fs::create_directories(cifs_dir);
  auto kbp = tierpeer::Peer::Start("@/tmp/.kbpserv", kbp_dir);
  if (!kbp) throw std::runtime_error("file-sharing socket: " + kbp.error().Text());
  auto cifs = tierpeer::Peer::Start("@/tmp/.kbp2cifs", cifs_dir);
  if (!cifs) throw std::runtime_error("CIFS socket: " + cifs.error().Text());
  for (const char* dir : {"/usr/sbin", "/testbed"}) fs::create_directories(root + dir);
  fs::create_symlink(E2E_KBPCON, root + "/usr/sbin/kbpcon");
  std::ofstream(root + "/testbed/kbpcon.conf") << kPrimary << " (null)\n" << kSecondary << " (null)\n";

  ::setenv("KIV_ROOT", root.c_str(), 1);
  ::setenv("E2E_KBP_PEER", kbp_dir.c_str(), 1);
  ::setenv("E2E_CIFS_PEER", cifs_dir.c_str(), 1);
  ::setenv("E2E_MNT", fs.MountPoint().c_str(), 1);
  ::setenv("E2E_PRIMARY", fs.VolumePath(kPrimary).c_str(), 1);
  ::setenv("E2E_SECONDARY", fs.VolumePath(kSecondary).c_str(), 1);
  ::setenv("E2E_AGENT_LOG", (root + "/var/opt/tolvar/log/kivagent/agent.log").c_str(), 1);
  ::setenv("E2E_KIVAGENTS", E2E_KIVAGENTS, 1);
  ::setenv("E2E_PRELOAD", E2E_PRELOAD, 1);
  ::setenv("E2E_LMQSIM", E2E_LMQSIM, 1);
  ::setenv("LMQSIM_CONTROL", sim->Control().c_str(), 1);
  ::setenv("LMQSIM_HTTPS", sim->Https().c_str(), 1);
  const int status = RunCommand(args.command);

  // Down in the reverse order; the mount last, once nothing uses it.
  cifs->reset();
  kbp->reset();
  directory.reset();
  sim.reset();
  if (auto r = fs.Unmount(); !r) std::fprintf(stderr, "e2eenv: unmount: %s\n", r.error().Text().c_str());
  mount->reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2eenv: %s\n", e.what());
    return 1;
  }
}
