// tests/tier/tier_env.h: a wuqfs mount with the volumes VOL1 and VOL2 (pool POOL1), its
// management files reached through KIV_ROOT, the file-sharing and CIFS socket stand-ins on
// names of their own, an instant clock for the agent's pauses and the agent's log captured.
// Test-only code: set-up failures end the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/rpc/records.h"
#include "clients/jex/agents/tier/tierHandler.h"
#include "peer.h"
#include "wuqfs_mount.h"

namespace tiertest {

class TierTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Mount(std::string_view volume) const { return fs_->VolumePath(volume); }
  // A control command of the management model ("fail addVolume", "pool CP shared" ...).
  void Manage(const std::string& command);
  bool VolumeExists(std::string_view volume) const;  // in the mount table
  // The lines of VOL1's state file; empty when it does not exist.
  std::vector<std::string> StateLines() const;
  bool StateFileExists() const;
  void WriteState(const std::vector<std::string>& lines);
  std::string ReadFile(const std::string& path) const;
  bool Exists(const std::string& path) const;

  rpc::RPCResp Request(rpc::Kiv2AgentTierOperationReqT req);
  rpc::RPCResp Create(const std::string& secondary, const std::string& suffix = "");
  rpc::RPCResp Delete(const std::string& primary = "VOL1");
  std::string Log() const;

  std::unique_ptr<wuqfs::testing::WuqfsMount> fs_;
  std::unique_ptr<tierpeer::Peer> kbp_, cifs_;
  std::string kbp_name_, cifs_name_;
  agents::TierRoom room_;  // the stand-ins' sockets
  // A tier pair whose messages go to the stand-ins.
  agents::Tier NewTier() const {
    agents::Tier t;
    t.Sockets = room_.sockets;
    return t;
  }
  std::string log_path_;
  int log_fd_ = -1;
};

inline rpc::Kiv2AgentTierOperationReqT Req(std::string primary, std::string secondary = "", std::string suffix = "",
                                           std::string shadow = "", bool is_delete = false) {
  rpc::Kiv2AgentTierOperationReqT r;
  r.Primary = std::move(primary);
  r.Secondary = std::move(secondary);
  r.Suffix = std::move(suffix);
  r.ShadowVolume = std::move(shadow);
  r.IsDelete = is_delete;
  return r;
}

inline rpc::Kiv2AgentListVolumeRequestT ListReq(std::string agent, bool pxt = false, bool check = false,
                                                std::string media = "") {
  rpc::Kiv2AgentListVolumeRequestT r;
  r.AgentName = std::move(agent);
  r.PXTPair = pxt;
  r.ToCheckMedia = check;
  r.MediaVolPath = std::move(media);
  return r;
}

// The bytes a message field holds: `text` cut at `width` and zero-filled.
std::string Field(std::string_view text, std::size_t width);
std::string U32(std::uint32_t v);

}  // namespace tiertest
