// wuqfs/manage_files.h: the management files of the mount, answered by a ManageModel.
//
//   /_admin/Manage_WUQ/manage.cmd                      pools and volumes
//   /_admin/Manage_WUQ/Volume/<volume>/FileEvents.xml  file-event epochs, one file per volume
//   /admin/Tolvar/Cluster/ClusterConfig.cmd            cluster resources and their scripts
//   /admin/Tolvar/Cluster/ClusterManage.cmd            their run state
//   /.wuqfs-manage.ctl                                 control commands of the model (unlisted)
//
// Each open file takes one request (written in one or more writes), and its reads from
// offset 0 return the reply to that request; two opens never see each other's replies. The
// cluster files exist only while the model is a cluster.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "manage_model.h"
#include "virtual_files.h"
#include "volumes.h"

namespace wuqfs {

inline constexpr const char* kManageControlPath = "/.wuqfs-manage.ctl";

class ManageFiles {
 public:
  // Registers the files in `tree`. `backing` is the backing folder (absolute).
  ManageFiles(VirtualTree& tree, Volumes& volumes, std::string backing, std::string mount_point);

  // Follows volumes made or removed outside the model (mkdir or rmdir at the top).
  void VolumesChanged();

  ManageModel& Model() { return *model_; }

 private:
  void SyncFiles();

  VirtualTree& tree_;
  Volumes& volumes_;
  std::string backing_;
  std::unique_ptr<ManageModel> model_;
  std::mutex mu_;
  std::set<std::string> event_files_;  // volumes with a FileEvents.xml
  bool cluster_files_ = false;
};

}  // namespace wuqfs
