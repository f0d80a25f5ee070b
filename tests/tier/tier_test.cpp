// The Tier model on wuqfs volumes (state file, marker files) and the create sequence of
// Handler.TierHandler with the socket stand-ins answering.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/tier/kbpIpcClient.h"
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

// The order of every step a create with a suffix records. A name's index here is the number held
// in Tier::State, so 4 is PAIRING_COMPLETED and 9 is VOL_TIERED.
const Lines kAllSteps = {"VOL_UNTIERED",     "VOL_CREATE_STARTED", "VOL_CREATE_COMPLETED", "PAIRING_STARTED",
                         "PAIRING_COMPLETED", "KBP_PAIR_STARTED",  "KBP_PAIR_COMPLETED",   "CIFS_PAIR_STARTED",
                         "CIFS_PAIR_COMPLETED", "VOL_TIERED"};

// Copies the reply's JSON bytes into a string so it can be compared with literal text.
std::string Json(const rpc::RPCResp& r) { return std::string(r.JsonBytes.begin(), r.JsonBytes.end()); }

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. The struct starts
// zeroed, so a path that stat cannot reach reads as 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

using TierState = TierTest;

// A fresh state file gets the name at index 4 of kAllSteps as its only line, ended by a newline
// and given mode 0644, and persistState sets State and StateValue from it. A false error means
// success.
TEST_F(TierState, FirstStepCreatesTheFileWithOneLine) {
  Tier t;
  t.Primary = "VOL1";
  ASSERT_FALSE(t.persistState(4));
  EXPECT_EQ(ReadFile(Mount("VOL1") + "/._VELMARK/.vol.kiv.state"), "PAIRING_COMPLETED\n");
  EXPECT_EQ(Mode(Mount("VOL1") + "/._VELMARK/.vol.kiv.state"), 0644u);
  EXPECT_EQ(t.State, 4);
  EXPECT_EQ(t.StateValue, "PAIRING_COMPLETED");
}

// getPersistedState takes the last line as StateValue and sets State to that line's index in
// kAllSteps: "PAIRING_STARTED" gives 3. An unknown or empty last line leaves the preset State of 7
// alone. LMQCreatedSecondary looks only at lines after the last VOL_UNTIERED and is true only when
// they include VOL_CREATE_STARTED.
TEST_F(TierState, ReadingTakesTheLastLineAndTheCurrentAttemptsCreator) {
  struct Case {
    const char* name;
    Lines lines;
    int state;
    std::string value;
    bool created;
  };
  for (const Case& c : std::vector<Case>{
           {"part way", {"VOL_UNTIERED", "VOL_CREATE_STARTED", "VOL_CREATE_COMPLETED", "PAIRING_STARTED"}, 3,
            "PAIRING_STARTED", true},
           {"complete", kAllSteps, 9, "VOL_TIERED", true},
           {"named secondary", {"VOL_UNTIERED", "PAIRING_STARTED", "PAIRING_COMPLETED"}, 4, "PAIRING_COMPLETED", false},
           // A new attempt forgets that an earlier one made a secondary.
           {"stale attempt",
            {"VOL_UNTIERED", "VOL_CREATE_STARTED", "VOL_CREATE_COMPLETED", "PAIRING_STARTED", "VOL_UNTIERED",
             "PAIRING_STARTED", "PAIRING_COMPLETED"},
            4, "PAIRING_COMPLETED", false},
           {"unknown last line", {"VOL_UNTIERED", "garbage"}, 7, "garbage", false},
           {"empty", {}, 7, "", false},
       }) {
    WriteState(c.lines);
    Tier t;
    t.Primary = "VOL1";
    // Preset to a value that no case expects from a known last line, so a case that leaves State
    // untouched shows up.
    t.State = 7;
    EXPECT_FALSE(t.getPersistedState()) << c.name;
    EXPECT_EQ(t.State, c.state) << c.name;
    EXPECT_EQ(t.StateValue, c.value) << c.name;
    EXPECT_EQ(t.LMQCreatedSecondary, c.created) << c.name;
  }
}

TEST_F(TierState, NoPathIsBuiltForAVolumeWithoutMountPath) {
  Tier t;
  t.Primary = "NOSUCHVOL";
  EXPECT_TRUE(t.persistState(0));
  EXPECT_TRUE(t.getPersistedState());
  t.Secondary = "VOL2";
  EXPECT_TRUE(t.DeletePair(false));
  EXPECT_FALSE(Exists("/._VELMARK"));
  EXPECT_FALSE(Exists(fs_->Root() + "/._VELMARK"));
}

// CreatePair writes "primary secondary" with no line end to both volumes, with mode 0. The .kiv or
// .pxt ending follows the flag. Each call also adds PAIRING_STARTED and PAIRING_COMPLETED to
// VOL1's state file.
TEST_F(TierState, MarkersHoldThePairWithoutLineEndAndNoPermissions) {
  for (bool pxt : {false, true}) {
    Tier t;
    t.Primary = "VOL1";
    t.Secondary = "VOL2";
    ASSERT_FALSE(t.CreatePair(pxt));
    const std::string vol = Mount("VOL1") + (pxt ? "/._VELMARK/.vol.pxt" : "/._VELMARK/.vol.kiv");
    const std::string sec = Mount("VOL2") + (pxt ? "/._VELMARK/.sec.pxt" : "/._VELMARK/.sec.kiv");
    EXPECT_EQ(ReadFile(vol), "VOL1 VOL2");
    EXPECT_EQ(ReadFile(sec), "VOL1 VOL2");
    EXPECT_EQ(Mode(vol), 0u);
    EXPECT_EQ(Mode(sec), 0u);
    // Written whole over an older, longer marker.
    ASSERT_EQ(::chmod(vol.c_str(), 0644), 0);
    std::ofstream(vol) << "VOL1 AN_OLDER_SECONDARY\n";
    ASSERT_FALSE(t.CreatePair(pxt));
    EXPECT_EQ(ReadFile(vol), "VOL1 VOL2");
    EXPECT_EQ(Mode(vol), 0u);
  }
  // Two flags times two CreatePair calls times two lines each gives eight lines, all in the one
  // state file whatever the flag.
  EXPECT_EQ(StateLines(), (Lines{"PAIRING_STARTED", "PAIRING_COMPLETED", "PAIRING_STARTED", "PAIRING_COMPLETED",
                                 "PAIRING_STARTED", "PAIRING_COMPLETED", "PAIRING_STARTED", "PAIRING_COMPLETED"}));
}

// The primary marker is still removed, although DeletePair returns the ENOENT it met on the
// missing secondary marker.
TEST_F(TierState, DeletePairWithOnlyThePrimaryMarkerRemovesItAndReportsTheOther) {
  Tier t;
  t.Primary = "VOL1";
  t.Secondary = "VOL2";
  ASSERT_FALSE(t.CreatePair(false));
  ASSERT_EQ(::unlink((Mount("VOL2") + "/._VELMARK/.sec.kiv").c_str()), 0);
  const base::Error err = t.DeletePair(false);
  EXPECT_EQ(err.Errno(), ENOENT) << err.Text();
  EXPECT_FALSE(Exists(Mount("VOL1") + "/._VELMARK/.vol.kiv"));
}

// A link planted in the place of a marker, of the state file, of the temporary name either is
// written under, or of the folder that holds them, leads off the volume: no write or removal
// of the pair reaches the file it names there.
TEST_F(TierState, NoWriteOrRemovalFollowsALink) {
  // The process id keeps the folder apart from other runs of this test.
  const std::string outside = ::testing::TempDir() + "tier-outside-" + std::to_string(::getpid());
  std::filesystem::create_directories(outside);
  // The victim carries the secondary marker's name, so a link to the outside folder would make
  // vel2/.sec.kiv resolve to it.
  const std::string victim = outside + "/.sec.kiv";
  struct Case {
    std::string link;  // the link's place
    std::function<void(Tier&)> step;
  };
  const std::string vel1 = Mount("VOL1") + "/._VELMARK", vel2 = Mount("VOL2") + "/._VELMARK";
  // Each case pairs the place where the link is planted with the step that would write or remove
  // there. The last three put the whole secondary folder in its place.
  for (const Case& c : std::vector<Case>{
           {vel1 + "/.vol.kiv", [](Tier& t) { (void)t.CreatePair(false); }},
           {vel1 + "/.vol.kiv.tmp", [](Tier& t) { (void)t.CreatePair(false); }},
           {vel1 + "/.vol.kiv.state", [](Tier& t) { (void)t.persistState(4); }},
           {vel1 + "/.vol.kiv.state.tmp", [](Tier& t) { (void)t.rewriteState(4, false); }},
           {vel2, [](Tier& t) { (void)t.CreatePair(false); }},
           {vel2, [](Tier& t) { (void)t.DeletePair(false); }},
           {vel2, [](Tier& t) { (void)t.RemoveSecondaryMarker(false); }},
       }) {
    SCOPED_TRACE(c.link);
    Tier t;
    t.Primary = "VOL1";
    t.Secondary = "VOL2";
    std::filesystem::create_directories(vel1);
    std::filesystem::create_directories(vel2);
    // Each case starts from a freshly made pair, so the markers and state file exist before one of
    // them is swapped for a link.
    ASSERT_FALSE(t.CreatePair(false));
    std::ofstream(victim) << "precious\n";
    const bool folder = c.link == vel2;
    const std::string aside = vel2 + ".aside";
    if (folder) {
      ASSERT_EQ(::rename(vel2.c_str(), aside.c_str()), 0);
    } else {
      // Removes whatever file sits at the link's place, since symlink fails when the name is
      // taken.
      std::filesystem::remove(c.link);
    }
    // A folder link points at the outside folder; a file link points straight at the victim.
    ASSERT_EQ(::symlink(folder ? outside.c_str() : victim.c_str(), c.link.c_str()), 0);
    c.step(t);
    EXPECT_EQ(ReadFile(victim), "precious\n") << "the file the link names is left alone";
    // symlink_status looks at the link itself, so even a link whose target exists counts as a
    // leftover.
    if (c.link.ends_with(".tmp")) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c.link))) << "a leftover is cleaned up";
    }
    std::filesystem::remove(c.link);
    // Restores the real secondary folder so the next case's CreatePair finds it.
    if (folder) {
      ASSERT_EQ(::rename(aside.c_str(), vel2.c_str()), 0);
    }
  }
  std::filesystem::remove_all(outside);
}

using TierCreate = TierTest;

// Suffix "sec" is upper-cased and added to the primary, giving VOL1SEC. The create records all ten
// steps, caches the secondary name and writes both markers. It also sends one KBP message (header
// then add-tier event) and one CIFS message.
TEST_F(TierCreate, WithSuffixMakesTheSecondaryPairsAndTellsBothServers) {
  const rpc::RPCResp r = Create("", "sec");
  EXPECT_FALSE(r.Err) << r.HttpErrorMessage;
  EXPECT_EQ(r.HttpRespCode, 0);
  EXPECT_EQ(Json(r), R"({"volumeExists":true,"secVolName":"VOL1SEC"})");
  EXPECT_EQ(StateLines(), kAllSteps);
  EXPECT_EQ(vfs::VolumeSecondaryNameCache().Get("VOL1"), "VOL1SEC");
  ASSERT_TRUE(VolumeExists("VOL1SEC"));
  EXPECT_EQ(ReadFile(Mount("VOL1") + "/._VELMARK/.vol.kiv"), "VOL1 VOL1SEC");
  EXPECT_EQ(ReadFile(Mount("VOL1SEC") + "/._VELMARK/.sec.kiv"), "VOL1 VOL1SEC");
  ASSERT_EQ(kbp_->Messages().size(), 1u);
  EXPECT_EQ(kbp_->Messages()[0], agents::EncodeKbpHeader(1, 1, 8320) +
                                     agents::EncodeAddTierEvent("VOL1", "VOL1SEC", Mount("VOL1SEC")));
  ASSERT_EQ(cifs_->Messages().size(), 1u);
  EXPECT_EQ(cifs_->Messages()[0], agents::EncodeCifsMessage(0, "VOL1", "VOL1SEC", Mount("VOL1SEC")));

  // A taken name gets a number.
  ASSERT_FALSE(manage::AddVolume("POOL1", "VOL2SEC"));
  // With VOL2SEC taken, the generated name gets the number 1 appended: VOL2SEC1.
  EXPECT_EQ(Json(Request(Req("VOL2", "", "sec"))), R"({"volumeExists":true,"secVolName":"VOL2SEC1"})");
}

// A primary that is paired already is not paired again, with a suffix or a named secondary,
// while its secondary exists: nothing is touched. Once that secondary is gone it may be.
TEST_F(TierCreate, APairedPrimaryIsNotPairedAgain) {
  // A successful suffix create pairs VOL1 with VOL1SEC. The state lines and empty message queues
  // recorded next are the baseline that the refusals must leave unchanged.
  ASSERT_FALSE(Create("", "sec").Err);
  const Lines state = StateLines();
  kbp_->ClearMessages();
  cifs_->ClearMessages();
  // A new suffix, a different named secondary, and the current secondary itself are each refused
  // with the same code, status and message.
  for (const rpc::RPCResp& r : {Create("", "other"), Create("VOL2"), Create("VOL1SEC")}) {
    EXPECT_TRUE(r.Err);
    EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentSecNameAndSuffixNotSpecified");
    EXPECT_EQ(r.HttpRespCode, 400);
    EXPECT_EQ(r.HttpErrorMessage, "Volume VOL1 is already paired with VOL1SEC: delete that tier first");
  }
  EXPECT_EQ(StateLines(), state);
  EXPECT_EQ(ReadFile(Mount("VOL1") + "/._VELMARK/.vol.kiv"), "VOL1 VOL1SEC");
  EXPECT_FALSE(VolumeExists("VOL1OTHER"));
  EXPECT_FALSE(Exists(Mount("VOL2") + "/._VELMARK/.sec.kiv"));
  EXPECT_TRUE(kbp_->Messages().empty());
  EXPECT_TRUE(cifs_->Messages().empty());
  EXPECT_EQ(vfs::VolumeSecondaryNameCache().Get("VOL1"), "VOL1SEC");

  ASSERT_FALSE(manage::RemoveVolume("VOL1SEC"));
  // With VOL1SEC removed, the pair recorded in the marker no longer blocks a new one.
  EXPECT_EQ(Json(Create("VOL2")), R"({"volumeExists":true,"secVolName":"VOL2"})");
}

// A suffix whose first 7 bytes end inside a character is cut before it: the volume made is
// the one the reply names.
TEST_F(TierCreate, MultiByteSuffixIsCutOnACharacter) {
  // The suffix bytes are é (2), 漢 (3) and 字 (3), which is 8 in all. The first 7 end inside 字, so
  // the cut keeps é漢 (5 bytes), and the reply, the volume and the marker all agree on VOL1é漢.
  const rpc::RPCResp r = Create("", "\u00e9\u6f22\u5b57");
  EXPECT_EQ(Json(r), "{\"volumeExists\":true,\"secVolName\":\"VOL1\u00e9\u6f22\"}");
  EXPECT_TRUE(VolumeExists("VOL1\u00e9\u6f22"));
  EXPECT_EQ(ReadFile(Mount("VOL1") + "/._VELMARK/.vol.kiv"), "VOL1 VOL1\u00e9\u6f22");
}

// A named secondary skips the VOL_CREATE steps. A pool differing from the primary's is only
// logged, not refused.
TEST_F(TierCreate, WithNamedSecondaryRecordsNoVolumeSteps) {
  Manage("pool POOL2");
  Manage("volume VOL2 POOL2");
  const rpc::RPCResp r = Create("VOL2");
  EXPECT_FALSE(r.Err) << r.HttpErrorMessage;
  EXPECT_EQ(Json(r), R"({"volumeExists":true,"secVolName":"VOL2"})");
  EXPECT_EQ(StateLines(), (Lines{"VOL_UNTIERED", "PAIRING_STARTED", "PAIRING_COMPLETED", "KBP_PAIR_STARTED",
                                 "KBP_PAIR_COMPLETED", "CIFS_PAIR_STARTED", "CIFS_PAIR_COMPLETED", "VOL_TIERED"}));
  EXPECT_NE(Log().find("primary volume(VOL1) pool(POOL1) is different from secondary volume(VOL2) pool(POOL2)"),
            std::string::npos);
}

// A create looks its volumes up in the agent's one snapshot of the mount table: it reads the
// table again only after it changed, here once, for the secondary the create made itself.
TEST_F(TierCreate, ReadsTheMountTableOnlyAfterItChanged) {
  // Current() brings the snapshot up to date first, so the counter measures only reads that the
  // create causes.
  vfs::MountTables& tables = agents::CurrentEnv().mount_tables;
  tables.Current();
  std::uint64_t before = tables.Reads();
  ASSERT_FALSE(Create("", "sec").Err);
  EXPECT_TRUE(VolumeExists("VOL1SEC"));
  EXPECT_EQ(tables.Reads(), before + 1);

  // The delete frees VOL1 so it can be paired with VOL2.
  ASSERT_FALSE(Delete().Err);
  Manage("pool POOL2");
  Manage("volume VOL2 POOL2");
  tables.Current();
  before = tables.Reads();
  const rpc::RPCResp r = Create("VOL2");
  EXPECT_FALSE(r.Err) << r.HttpErrorMessage;
  EXPECT_EQ(Json(r), R"({"volumeExists":true,"secVolName":"VOL2"})");
  // The named secondary is already in the snapshot, so no read is added.
  EXPECT_EQ(tables.Reads(), before);
}

TEST_F(TierCreate, ShadowPairStopsAfterTheMarkers) {
  // The fourth request field sets a shadow path. The pair then gets .pxt markers and stops after
  // PAIRING_COMPLETED, with no KBP or CIFS message and no VOL_TIERED line.
  const rpc::RPCResp r = Request(Req("VOL1", "VOL2", "", "/media/shadow/VOL1"));
  EXPECT_FALSE(r.Err) << r.HttpErrorMessage;
  EXPECT_EQ(StateLines(), (Lines{"VOL_UNTIERED", "PAIRING_STARTED", "PAIRING_COMPLETED"}));
  EXPECT_EQ(ReadFile(Mount("VOL1") + "/._VELMARK/.vol.pxt"), "VOL1 VOL2");
  EXPECT_TRUE(kbp_->Messages().empty());
  EXPECT_TRUE(cifs_->Messages().empty());
}

TEST_F(TierCreate, RefusedRequestsTouchNothing) {
  struct Case {
    rpc::Kiv2AgentTierOperationReqT req;
    std::string message;
  };
  // The checks include: an empty primary; a forbidden character in a given or generated name; a
  // secondary equal to the primary apart from case; a name over 15 characters; and, with the last
  // flag set, a primary holding a quote and a slash.
  for (const Case& c : std::vector<Case>{
           {Req("VOL1"), "Neither secondary volume name nor suffix for volume creation are provided"},
           {Req("", "", "sec"), "primary volume name must not be empty"},
           {Req("VOL1", "../etc"), R"(secondary volume name "../etc" must not contain)"},
           {Req("VOL1", "vol1"), R"(secondary volume name "vol1" must differ from the primary)"},
           {Req("VOL1", "", "a b"), R"(generated secondary volume name "VOL1A B" must not contain)"},
           {Req("VOL1", "ABCDEFGHIJKLMNOP"), "is longer than 15 characters"},
           {Req("VOL1\"/x", "", "", "", true), "primary volume name"},
       }) {
    const rpc::RPCResp r = Request(c.req);
    EXPECT_TRUE(r.Err);
    EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentSecNameAndSuffixNotSpecified");
    EXPECT_EQ(r.HttpRespCode, 400);
    EXPECT_NE(r.HttpErrorMessage.find(c.message), std::string::npos) << r.HttpErrorMessage;
  }
  // Every refusal comes before the first state line, so no state file is created.
  EXPECT_FALSE(StateFileExists());
  EXPECT_TRUE(kbp_->Messages().empty());
}

TEST_F(TierCreate, PrimaryWithoutPoolRepliesThatNoVolumeExists) {
  // With listing pools failing, the reply is not an error but reports no volume. Only VOL_UNTIERED
  // is written and no secondary name is cached.
  Manage("fail listPools");
  const rpc::RPCResp r = Create("", "sec");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.HttpRespCode, 0);
  EXPECT_EQ(Json(r), R"({"volumeExists":false,"secVolName":""})");
  EXPECT_EQ(StateLines(), Lines{"VOL_UNTIERED"});
  EXPECT_EQ(vfs::VolumeSecondaryNameCache().Get("VOL1"), "");
}

// A create that fails after it made the secondary takes the volume away again and leaves a
// state file that says nothing is in place.
TEST_F(TierCreate, FailureAfterMakingTheVolumeUndoesIt) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {"attributes refused", [&] { Manage("fail modifyVolumeInfo 1"); }, "ErrQmvAgentVolumeCreateFailed"},
           {"file-sharing notice refused", [&] { kbp_->SetScript({{Step::kErr, 3}}); }, "ErrQmvAgentSendToCIFSFailed"},
       }) {
    c.arrange();
    const rpc::RPCResp r = Create("", "sec");
    EXPECT_TRUE(r.Err) << c.name;
    EXPECT_EQ(r.HttpErrorCode, c.code) << c.name;
    EXPECT_EQ(r.HttpRespCode, 500) << c.name;
    EXPECT_FALSE(VolumeExists("VOL1SEC")) << c.name;
    EXPECT_FALSE(Exists(Mount("VOL1") + "/._VELMARK/.vol.kiv")) << c.name;
    ASSERT_FALSE(StateLines().empty()) << c.name;
    // A final VOL_UNTIERED line marks the attempt as rolled back.
    EXPECT_EQ(StateLines().back(), "VOL_UNTIERED") << c.name;
    EXPECT_EQ(vfs::VolumeSecondaryNameCache().Get("VOL1"), "") << c.name;
    // Nothing is left for a delete to undo.
    EXPECT_FALSE(Delete().Err) << c.name;
    // Clears the KBP script so it does not carry into the next case.
    kbp_->SetScript({});
  }
}

// Unlike the suffix case, a named secondary is not undone: the primary marker stays for a later
// delete and the state stops at KBP_PAIR_STARTED. No CIFS message is sent and no secondary name is
// cached.
TEST_F(TierCreate, RefusedFileSharingNoticeWithNamedSecondaryKeepsThePairForADelete) {
  kbp_->SetScript({{Step::kErr, 3}});
  const rpc::RPCResp r = Create("VOL2");
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.HttpErrorCode, "ErrQmvAgentSendToCIFSFailed");
  EXPECT_EQ(r.HttpErrorMessage, "Failed to create tier pairing with primary = VOL1, secondary = VOL2");
  EXPECT_EQ(StateLines().back(), "KBP_PAIR_STARTED");
  EXPECT_TRUE(Exists(Mount("VOL1") + "/._VELMARK/.vol.kiv"));
  EXPECT_EQ(vfs::VolumeSecondaryNameCache().Get("VOL1"), "");
  EXPECT_TRUE(cifs_->Messages().empty());
}

TEST_F(TierCreate, CifsRefusalDoesNotStopTheCreate) {
  // A CIFS refusal drops only the CIFS_PAIR_COMPLETED line; VOL_TIERED is still written and the
  // reply has no error.
  cifs_->SetScript({{Step::kErr, 5}});
  EXPECT_FALSE(Create("VOL2").Err);
  EXPECT_EQ(StateLines(), (Lines{"VOL_UNTIERED", "PAIRING_STARTED", "PAIRING_COMPLETED", "KBP_PAIR_STARTED",
                                 "KBP_PAIR_COMPLETED", "CIFS_PAIR_STARTED", "VOL_TIERED"}));
}

// In a shared pool with a resource, a failed script edit is reported as an internal error. The
// state stops at PAIRING_COMPLETED and nothing reaches KBP.
TEST_F(TierCreate, SharedPoolWhoseScriptsCannotBeEditedRollsTheEditBack) {
  Manage("pool CP shared");
  Manage("volume VOL1 CP");
  Manage("volume VOL2 CP");
  Manage("resource RES1 CP");
  Manage("fail setResourceInfo 1");
  const rpc::RPCResp r = Create("VOL2");
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.HttpErrorCode, "ErrInternalError");
  EXPECT_EQ(r.HttpErrorMessage, "Failed to create tier file with primary = VOL1, secondary = VOL2 while modifying scripts");
  EXPECT_EQ(StateLines().back(), "PAIRING_COMPLETED");
  EXPECT_TRUE(kbp_->Messages().empty());
}

// Two requests for one primary run one after the other: the second finds the pair that the
// first made and is refused, so the state file holds the lines of one attempt only.
TEST_F(TierCreate, RequestsForOnePrimaryDoNotInterleave) {
  const Lines named = {"VOL_UNTIERED", "PAIRING_STARTED", "PAIRING_COMPLETED", "KBP_PAIR_STARTED", "KBP_PAIR_COMPLETED",
                       "CIFS_PAIR_STARTED", "CIFS_PAIR_COMPLETED", "VOL_TIERED"};
  for (int round = 0; round < 5; ++round) {
    // Atomic because both threads add to it.
    std::atomic<int> made{0};
    std::vector<std::thread> calls;
    for (int i = 0; i < 2; ++i) calls.emplace_back([&] { made += Create("VOL2").Err ? 0 : 1; });
    for (auto& t : calls) t.join();
    EXPECT_EQ(made, 1) << "round " << round;
    // The refused request leaves no lines, so the file equals one named-secondary attempt.
    EXPECT_EQ(StateLines(), named) << "round " << round;
    // An empty reply from Delete clears the pair for the next round. Five rounds give the two
    // threads more chances to overlap.
    EXPECT_EQ(Delete(), rpc::RPCResp{}) << "round " << round;
  }
}

}  // namespace
}  // namespace tiertest
