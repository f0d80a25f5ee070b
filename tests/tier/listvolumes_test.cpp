// Handler.ListVolumeHandler over wuqfs volumes, with the kbpcon stand-in reporting shadows.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "clients/jex/agents/tier/listVolumeHandler.h"
#include "tests/tier/tier_env.h"

namespace tiertest {
namespace {

// Fixture that adds VOL3 to the two base volumes and builds the files the list handler reads under
// the test root: a kbpcon link on the search path, kbpcon.conf with one shadow line per volume,
// and ydq.conf naming the server node1.
class ListVolumes : public TierTest {
 protected:
  void SetUp() override {
    TierTest::SetUp();
    if (HasFatalFailure()) return;
    // AddVolume reports failure by returning a true value, so false means VOL3 was added.
    ASSERT_FALSE(fs_->AddVolume("VOL3"));
    const std::string root = fs_->Root();
    std::filesystem::create_directories(root + "/usr/sbin");
    std::filesystem::create_directories(root + "/testbed");
    std::filesystem::create_directories(root + "/etc/opt/tolvar/ombrelane/conf");
    std::filesystem::create_symlink(KBPCON_BINARY, root + "/usr/sbin/kbpcon");
    // Only VOL3 gets a shadow path; "(null)" marks VOL1 and VOL2 as having none, which decides
    // which volumes show up in the PXT view.
    std::ofstream(root + "/testbed/kbpcon.conf") << "VOL1 (null)\nVOL2 (null)\nVOL3 /media/shadow/VOL3\n";
    // node1 is the server name that ListReq("node1") must match for this server's volumes to be
    // listed.
    std::ofstream(root + "/etc/opt/tolvar/ombrelane/conf/ydq.conf") << "server-name=node1\n";
    // PATH is saved before it is narrowed and restored in TearDown, so later tests in the process
    // see the original search path.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/usr/sbin:/usr/bin:/bin", 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    TierTest::TearDown();
  }
  rpc::RPCResp List(rpc::Kiv2AgentListVolumeRequestT req) {
    rpc::RPCResp reply;
    // The handler signals success by returning a false value; the outcome itself is carried in
    // reply.
    EXPECT_FALSE(agents::ListVolumeHandler(req, reply));
    return reply;
  }
  std::string Json(rpc::Kiv2AgentListVolumeRequestT req) {
    const rpc::RPCResp r = List(req);
    EXPECT_FALSE(r.Err) << r.HttpErrorMessage;
    EXPECT_EQ(r.HttpRespCode, 200);
    return std::string(r.JsonBytes.begin(), r.JsonBytes.end());
  }
  std::string saved_path_;
};

TEST_F(ListVolumes, BothViewsOfThisServer) {
  // VOL1's marker file names both volumes, yet only VOL1 reports tierExists true and VOL2 reports
  // false.
  std::ofstream(Mount("VOL1") + "/._VELMARK/.vol.kiv") << "VOL1 VOL2";
  EXPECT_EQ(Json(ListReq("node1")),
            R"({"volumes":[{"volname":"VOL1","tierExists":true,"shadowvolume":""},)"
            R"({"volname":"VOL2","tierExists":false,"shadowvolume":""}]})");
  EXPECT_EQ(Json(ListReq("node1", true)),
            R"({"volumes":[{"volname":"VOL3","tierExists":false,"shadowvolume":"/media/shadow/VOL3"}]})");
  // The secondary of a shadow pair counts as tiered in the other view too.
  std::ofstream(Mount("VOL2") + "/._VELMARK/.sec.pxt") << "VOL9 VOL2";
  // Once VOL2 holds .sec.pxt, the plain view marks VOL2 as tiered.
  EXPECT_NE(Json(ListReq("node1")).find(R"({"volname":"VOL2","tierExists":true,)"), std::string::npos);
}

TEST_F(ListVolumes, MediaVolumeIsLeftOutOnlyWhenItHoldsThePath) {
  struct Case {
    std::string media;
    bool check;
    bool vol1_listed;
  };
  // With checking on, VOL1 is dropped when the media path is VOL1's mount or lies under it; with
  // checking off, or with a path that only shares the mount's leading text, VOL1 stays listed.
  for (const Case& c : std::vector<Case>{
           {Mount("VOL1") + "/config/x", true, false},
           {Mount("VOL1"), true, false},
           {Mount("VOL1") + "/config/x", false, true},
           {Mount("VOL1") + "X/config", true, true},  // a leading part without "/" is another volume
       }) {
    const std::string json = Json(ListReq("node1", false, c.check, c.media));
    EXPECT_EQ(json.find("\"VOL1\"") != std::string::npos, c.vol1_listed) << c.media << " " << json;
  }
}

TEST_F(ListVolumes, ClusterResourceUnknownServerAndVolumesWithoutMountLine) {
  // Puts VOL3 in a shared pool CP with resource RES1, so a request naming RES1 lists VOL3.
  Manage("pool CP shared");
  Manage("volume VOL3 CP");
  Manage("resource RES1 CP");
  // VOL3's shadow is set to "(null)" so that it appears in the non-PXT view.
  std::ofstream(fs_->Root() + "/testbed/kbpcon.conf") << "VOL1 (null)\nVOL2 (null)\nVOL3 (null)\n";
  EXPECT_EQ(Json(ListReq("RES1")), R"({"volumes":[{"volname":"VOL3","tierExists":false,"shadowvolume":""}]})");
  EXPECT_EQ(Json(ListReq("elsewhere")), R"({"volumes":null})");
  // VOL2 loses its mount line: it is skipped, never looked up under the root folder.
  std::ifstream in(fs_->MtabPath());
  std::string kept;
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VOL2 ", 0) != 0) kept += l + "\n";
  in.close();
  std::ofstream(fs_->MtabPath(), std::ios::trunc) << kept;
  // VOL3 belongs to the cluster resource, and VOL2 has lost its mount line, so node1 lists VOL1
  // alone.
  EXPECT_EQ(Json(ListReq("node1")), R"({"volumes":[{"volname":"VOL1","tierExists":false,"shadowvolume":""}]})");
}

TEST_F(ListVolumes, FixedRepliesForNoNameAndNoServerName) {
  // An empty agent name gets a fixed 400 reply, and with ydq.conf gone the server name cannot be
  // read, which gives a fixed 500 reply.
  rpc::RPCResp r = List(ListReq(""));
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentServerNotSpecified");
  EXPECT_EQ(r.HttpRespCode, 400);
  std::filesystem::remove(fs_->Root() + "/etc/opt/tolvar/ombrelane/conf/ydq.conf");
  r = List(ListReq("node1"));
  EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentFailedToGetHostName");
  EXPECT_EQ(r.HttpRespCode, 500);
}

}  // namespace
}  // namespace tiertest
