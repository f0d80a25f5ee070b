// tests/jobctl/volume_env.h: a wuqfs mount with the tier pair VOL1 / VOL1_KIV, lmqsim with the
// agent's certificates, and the agent's HTTPS client pointed at it; KIV_ROOT is the mount's
// root. Test-only code: setup failures end the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "testbed/lmqsim/harness.h"
#include "wuqfs_mount.h"

namespace jobctltest {

class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Primary() const { return fs_->VolumePath("VOL1"); }
  std::string Secondary() const { return fs_->VolumePath("VOL1_KIV"); }
  // Writes a file (parents created).
  void Write(const std::string& path, std::string_view content);
  // Names VOL1's secondary in its tier marker (".vol.kiv", or ".vol.pxt" for a shadow pair)
  // and forgets the cached name.
  void PairWith(const std::string& secondary, bool pxt = false);
  // Adds a line to the mount table.
  void AddMountLine(const std::string& line);
  // A control command of the management files' model ("state VOL1 deactivated").
  void Manage(const std::string& command);
  void Control(const std::string& command);
  // The job status reports lmqsim received, raw bodies in order.
  std::vector<std::string> StatusBodies() const;
  // Collects the agent's log lines from here on; Log() reads what was written.
  void CaptureLog();
  std::string Log() const;

  std::unique_ptr<wuqfs::testing::WuqfsMount> fs_;
  std::unique_ptr<lmqsim::Sim> sim_;
  std::string log_path_;
  int log_fd_ = -1;
};

}  // namespace jobctltest
