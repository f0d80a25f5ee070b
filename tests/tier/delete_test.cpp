// Deletion of a tier pair by its recorded state, with the socket stand-ins and the wuqfs
// management files as the peers.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/tier/kbpIpcClient.h"
#include "clients/jex/agents/tier/listVolumeHandler.h"
#include "clients/jex/agents/tier/tierHandler.h"
#include "clients/jex/agents/tier/tierState.h"
#include "shared/manage/volume.h"
#include "shared/vfs/secondary_cache.h"
#include "tests/tier/tier_env.h"

namespace tiertest {
namespace {

using agents::Tier;
using tierpeer::Step;
using Lines = std::vector<std::string>;

// The state file of an attempt that got to step `s`; `made` when the agent made the secondary.
Lines StateUpTo(int s, bool made) {
  Lines out = {"VOL_UNTIERED"};
  for (int i = 1; i <= s; ++i) {
    if (i <= 2 && !made) continue;
    out.push_back(agents::kTierStateNames[static_cast<std::size_t>(i)]);
  }
  return out;
}

class TierDelete : public TierTest {
 protected:
  // Puts VOL1's pair with `secondary` in place as an attempt that reached step `s`.
  void Arrange(const std::string& secondary, int s, bool made) {
    if (made) {
      ASSERT_FALSE(manage::AddVolume("POOL1", secondary));
    }
    if (s >= 4) {
      Tier t;
      t.Primary = "VOL1";
      t.Secondary = secondary;
      ASSERT_FALSE(t.CreatePair(false));
    }
    WriteState(StateUpTo(s, made));
    vfs::VolumeSecondaryNameCache().Set("VOL1", secondary);
    kbp_->ClearMessages();
    cifs_->ClearMessages();
  }
  void Clean(const std::string& secondary, bool made) {
    if (made && VolumeExists(secondary)) (void)manage::RemoveVolume(secondary);
    ::unlink((Mount("VOL1") + "/._VELMARK/.vol.kiv").c_str());
    ::unlink((Mount("VOL2") + "/._VELMARK/.sec.kiv").c_str());
    ::unlink((Mount("VOL1") + "/._VELMARK/.vol.kiv.state").c_str());
  }
};

TEST_F(TierDelete, UndoesExactlyWhatTheStateSays) {
  struct Case {
    int state;
    bool made;
  };
  std::vector<Case> cases;
  for (int s : {0, 2, 4, 6, 8, 9}) {
    cases.push_back({s, true});
    if (s != 2) cases.push_back({s, false});  // a named secondary never passes through 1 and 2
  }
  for (const Case& c : cases) {
    const std::string sec = c.made ? "VOL1SEC" : "VOL2";
    const std::string row = "state " + std::to_string(c.state) + (c.made ? ", agent-made " : ", named ") + sec;
    Arrange(sec, c.state, c.made);
    const std::string sec_mount = Mount(sec);

    const rpc::RPCResp r = Delete();
    // A secondary made by the agent whose pairing never began (no marker names it) cannot be
    // found by a delete: it says so instead of reporting success.
    const bool unknown = c.state > 0 && c.state < 4;
    if (unknown) {
      EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentTierDeletionFailed") << row;
    } else {
      EXPECT_EQ(r, rpc::RPCResp{}) << row << ": " << r.HttpErrorMessage;
    }
    // What each server was told.
    const auto kbp = kbp_->Messages();
    const auto cifs = cifs_->Messages();
    if (c.state >= 6) {
      ASSERT_EQ(kbp.size(), 1u) << row;
      EXPECT_EQ(kbp[0], agents::EncodeKbpHeader(2, 1, 4232) + agents::EncodeRemoveTierEvent("VOL1", sec, sec_mount, true))
          << row;
    } else {
      EXPECT_TRUE(kbp.empty()) << row;
    }
    if (c.state >= 8) {
      ASSERT_EQ(cifs.size(), 1u) << row;
      EXPECT_EQ(cifs[0], agents::EncodeCifsMessage(1, "VOL1", sec, "")) << row;
    } else {
      EXPECT_TRUE(cifs.empty()) << row;
    }
    // Which files remain.
    EXPECT_FALSE(Exists(Mount("VOL1") + "/._VELMARK/.vol.kiv")) << row;
    EXPECT_FALSE(Exists(sec_mount + "/._VELMARK/.sec.kiv")) << row;
    EXPECT_EQ(VolumeExists(sec), !(c.made && c.state >= 4)) << row;
    EXPECT_EQ(StateFileExists(), c.state < 4) << row;  // an untiered primary is left alone
    EXPECT_EQ(vfs::VolumeSecondaryNameCache().Get("VOL1"), unknown ? sec : "") << row;
    Clean(sec, c.made);
  }
}

TEST_F(TierDelete, AFailedStepRepliesFailureAndARetryFinishes) {
  Arrange("VOL1SEC", 9, true);
  kbp_->SetScript({{Step::kErr, 3}});
  const rpc::RPCResp r = Delete();
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentTierDeletionFailed");
  EXPECT_EQ(r.HttpRespCode, 500);
  EXPECT_EQ(r.HttpErrorMessage, "Failed to delete KIV tier with given primary volume VOL1");
  // The other steps ran, except that the volume and the primary's marker (which names the
  // secondary) stay for the retry; the state says what is left.
  EXPECT_EQ(cifs_->Messages().size(), 1u);
  EXPECT_FALSE(Exists(Mount("VOL1SEC") + "/._VELMARK/.sec.kiv"));
  EXPECT_EQ(ReadFile(Mount("VOL1") + "/._VELMARK/.vol.kiv"), "VOL1 VOL1SEC");
  EXPECT_TRUE(VolumeExists("VOL1SEC"));
  EXPECT_EQ(StateLines(), StateUpTo(6, true));
  EXPECT_EQ(vfs::VolumeSecondaryNameCache().Get("VOL1"), "VOL1SEC");

  kbp_->SetScript({});
  kbp_->ClearMessages();
  cifs_->ClearMessages();
  EXPECT_EQ(Delete(), rpc::RPCResp{});
  EXPECT_EQ(kbp_->Messages().size(), 1u);
  EXPECT_TRUE(cifs_->Messages().empty());  // already told
  EXPECT_FALSE(VolumeExists("VOL1SEC"));
  EXPECT_FALSE(Exists(Mount("VOL1") + "/._VELMARK/.vol.kiv"));
  EXPECT_FALSE(StateFileExists());
}

TEST_F(TierDelete, AFailureBeforeTheLastStepIsStillAFailure) {
  Arrange("VOL2", 9, false);
  cifs_->SetScript({{Step::kRefuse, 0}});
  ASSERT_TRUE(cifs_->AwaitListening(false)) << "the stand-in still listens";
  const rpc::RPCResp r = Delete();
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentTierDeletionFailed");
  EXPECT_EQ(StateLines().back(), "CIFS_PAIR_COMPLETED");
}

TEST_F(TierDelete, WithoutReadableMarker) {
  // A state file says something was done, but not with which secondary: failure.
  WriteState(StateUpTo(4, false));
  rpc::RPCResp r = Delete();
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentTierDeletionFailed");
  EXPECT_TRUE(StateFileExists());
  // Neither marker nor state file: nothing to undo.
  ::unlink((Mount("VOL1") + "/._VELMARK/.vol.kiv.state").c_str());
  r = Delete();
  EXPECT_EQ(r, rpc::RPCResp{});
}

// A state line of an earlier attempt that made a secondary does not make the agent delete the
// secondary that the current attempt was given.
TEST_F(TierDelete, StaleAttemptNeverRemovesANamedSecondary) {
  WriteState({"VOL_UNTIERED", "VOL_CREATE_STARTED", "VOL_CREATE_COMPLETED", "PAIRING_STARTED"});
  ASSERT_FALSE(Create("VOL2").Err);
  EXPECT_EQ(Delete(), rpc::RPCResp{});
  EXPECT_TRUE(VolumeExists("VOL2"));
  EXPECT_FALSE(Exists(Mount("VOL1") + "/._VELMARK/.vol.kiv"));
  EXPECT_FALSE(StateFileExists());
}

}  // namespace
}  // namespace tiertest

namespace tiertest {
namespace {

// States that no delete could finish once: each is deleted by one request, leaving nothing
// (no state file, no marker, no volume made by the agent, VOL1 listed as untiered).
TEST_F(TierDelete, StuckStatesAreDeletedByOneRequest) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Lines state;  // the state file the failed or broken pair left
  };
  const Lines made_then_recorded = {"VOL_UNTIERED", "VOL_CREATE_STARTED", "VOL_CREATE_COMPLETED", "PAIRING_STARTED",
                                    "PAIRING_COMPLETED"};
  for (const Case& c : std::vector<Case>{
           {"a create that failed at its first step",
            [&] {
              Manage("fail addVolume 1");
              EXPECT_EQ(Create("", "sec").HttpErrorCode, "ErrQmvAgentVolumeCreateFailed");
            },
            {"VOL_UNTIERED", "VOL_CREATE_STARTED"}},
           {"a failed create whose undo could not remove its volume",
            [&] {
              Manage("fail modifyVolumeInfo 1");
              Manage("fail removeVolume 1");
              EXPECT_EQ(Create("", "sec").HttpErrorCode, "ErrQmvAgentVolumeCreateFailed");
              EXPECT_TRUE(VolumeExists("VOL1SEC"));
            },
            made_then_recorded},
           {"a pair whose named secondary was removed",
            [&] {
              EXPECT_FALSE(Create("VOL2").Err);
              ASSERT_FALSE(manage::RemoveVolume("VOL2"));
            },
            {"VOL_UNTIERED", "PAIRING_STARTED", "PAIRING_COMPLETED", "KBP_PAIR_STARTED", "KBP_PAIR_COMPLETED",
             "CIFS_PAIR_STARTED", "CIFS_PAIR_COMPLETED", "VOL_TIERED"}},
       }) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(StateLines(), c.state);
    kbp_->ClearMessages();
    cifs_->ClearMessages();

    const rpc::RPCResp r = Delete();
    EXPECT_EQ(r, rpc::RPCResp{}) << r.HttpErrorMessage;
    EXPECT_FALSE(StateFileExists());
    EXPECT_FALSE(Exists(Mount("VOL1") + "/._VELMARK/.vol.kiv"));
    EXPECT_FALSE(VolumeExists("VOL1SEC"));
    EXPECT_FALSE(agents::IsVolumeTiered(Mount("VOL1"), false));
    // The removed secondary took the file-sharing server's pairing with it; the CIFS server
    // is told by names.
    EXPECT_TRUE(kbp_->Messages().empty());
    EXPECT_EQ(cifs_->Messages().size(), c.state.back() == "VOL_TIERED" ? 1u : 0u);
  }
}

// A secondary that holds a stub whose primary file is absent is not deleted, nor is anything
// else of its pair touched; once the stubs are recalled, it is.
TEST_F(TierDelete, ASecondaryHoldingStubsIsKept) {
  ASSERT_FALSE(Create("", "sec").Err);
  const std::string sec = Mount("VOL1SEC");
  const Lines state = StateLines();
  auto file = [](const std::string& path, bool migrated) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "x";
    ASSERT_FALSE(agents::SetMigrateBit(path, migrated)) << path;
  };
  file(sec + "/a/b/stub1", true);
  file(sec + "/a/stub2", true);
  file(sec + "/a/recalled", true);  // its primary is back: no data is lost with it
  file(Mount("VOL1") + "/a/recalled", false);
  file(sec + "/a/plain", false);
  kbp_->ClearMessages();
  cifs_->ClearMessages();

  const rpc::RPCResp r = Delete();
  EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentTierDeletionFailed");
  EXPECT_EQ(r.HttpRespCode, 500);
  const std::string message = r.HttpErrorMessage;
  EXPECT_NE(message.find("secondary volume VOL1SEC holds 2 stub(s) whose primary file is absent, such as " + sec + "/a/"),
            std::string::npos)
      << message;
  EXPECT_TRUE(message.find(sec + "/a/b/stub1") != std::string::npos || message.find(sec + "/a/stub2") != std::string::npos)
      << message;
  // Nothing touched: the state, both markers, the volume and its files; no server was told.
  EXPECT_EQ(StateLines(), state);
  EXPECT_EQ(ReadFile(Mount("VOL1") + "/._VELMARK/.vol.kiv"), "VOL1 VOL1SEC");
  EXPECT_EQ(ReadFile(sec + "/._VELMARK/.sec.kiv"), "VOL1 VOL1SEC");
  EXPECT_TRUE(Exists(sec + "/a/b/stub1"));
  EXPECT_TRUE(kbp_->Messages().empty());
  EXPECT_TRUE(cifs_->Messages().empty());
  EXPECT_EQ(vfs::VolumeSecondaryNameCache().Get("VOL1"), "VOL1SEC");

  // The two recalled (their primaries back): the delete goes ahead.
  file(Mount("VOL1") + "/a/b/stub1", false);
  file(Mount("VOL1") + "/a/stub2", false);
  EXPECT_EQ(Delete(), rpc::RPCResp{});
  EXPECT_FALSE(VolumeExists("VOL1SEC"));
}

// A stub made on the secondary while the delete waits on a server, after the delete's first
// look found none: the volume and the stub stay, the delete fails, and the state file still
// names the volume for a retry.
TEST_F(TierDelete, AStubMadeWhileTheDeleteRunsKeepsTheVolume) {
  ASSERT_FALSE(Create("", "sec").Err);
  const std::string sec = Mount("VOL1SEC");
  room_.sockets.Deadline = std::chrono::seconds(1);
  cifs_->SetScript({{Step::kSilent}});
  cifs_->ClearMessages();
  auto call = std::async(std::launch::async, [this] { return Delete(); });
  for (int i = 0; i < 2000 && cifs_->Messages().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(cifs_->Messages().empty()) << "the CIFS server was not told";
  const std::string stub = sec + "/late/stub";
  std::filesystem::create_directories(sec + "/late");
  std::ofstream(stub) << "x";
  ASSERT_FALSE(agents::SetMigrateBit(stub, true));
  const rpc::RPCResp r = call.get();
  EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentTierDeletionFailed");
  EXPECT_TRUE(VolumeExists("VOL1SEC"));
  EXPECT_TRUE(Exists(stub));
  const Lines state = StateLines();
  EXPECT_NE(std::find(state.begin(), state.end(), "VOL_CREATE_COMPLETED"), state.end()) << "the volume is recorded";
}

}  // namespace
}  // namespace tiertest
