// wuqfs/manage_model.h: what the management files of the volume file system and of the cluster
// services answer: a small model of pools, volumes, file-event epochs and cluster resources.
//
// Each Answer* function takes one request as written into its file (the
// "<virtualIO><datastream name="command"/></virtualIO>" header, when present, is skipped) and
// returns the reply that the same open file then reads. Unknown or malformed requests get a
// reply whose result is not 0.
//
// Volumes are those of the file system; one unknown to the model belongs to pool "POOL1".
// The model is changed by the requests and by these control commands (one per line):
//
//   pool <name> [shared]           makes a pool (shared: served by the cluster)
//   volume <volume> <pool>         moves a volume to a pool
//   state <volume> <text>          the state that volume information reports ("mounted")
//   resource <name> <pool> [state=Running] [location=<node>] [dn=<dn>] [type=pool]
//                                  a cluster resource (makes the server a cluster); its scripts
//                                  mount and check the volumes of its pool
//   cluster on|off                 whether the cluster management files exist
//   fail <request> [count]         requests of that kind (addVolume, getVolumeInfo, listPools,
//                                  startEventEpoch, setResourceInfo, ...) are answered with a
//                                  failure, for ever or the next count times
//   garble <request> [count]       requests of that kind are answered with text that is not XML
//   interval <seconds>             the inactivity interval of file-event epochs (1209600)
//   advance <seconds>              moves the model's clock forward (epochs expire by it)
//   clear                          forgets the failures and garbling
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wuqfs {

class ManageModel {
 public:
  // What the model needs of the file system.
  struct Platform {
    std::string mount_point;
    std::function<std::set<std::string>()> volumes;
    std::function<int(const std::string&)> add_volume;     // makes folder, marker, mount line; -errno
    std::function<int(const std::string&)> remove_volume;  // removes it with its content; -errno
  };

  explicit ManageModel(Platform platform);

  std::string AnswerManage(std::string_view request);
  std::string AnswerFileEvents(const std::string& volume, std::string_view request);
  std::string AnswerClusterConfig(std::string_view request);
  std::string AnswerClusterManage(std::string_view request);

  // Applies control commands; returns an error text (nothing applied) or "".
  std::string Control(std::string_view commands);
  std::string Describe();
  bool Cluster();

 private:
  struct Volume {
    std::string pool;
    std::string state = "mounted";
    std::set<std::string> enabled;  // attribute element names
    std::uint64_t shred = 0;
  };
  struct Pool {
    bool shared = false;
  };
  struct Epochs {
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::chrono::system_clock::time_point> active;  // epoch -> last ping
    std::set<std::uint64_t> used;
  };
  struct Resource {
    std::string pool, type = "pool", dn, state = "Running", location = "node1";
    std::string load, unload, monitor;  // decoded script texts
  };
  struct Failure {
    long remaining = -1;
    bool garble = false;
  };

  void SyncLocked();
  bool FailLocked(const std::string& request);
  bool GarbleLocked(const std::string& request);
  std::chrono::system_clock::time_point NowLocked() const;
  void ExpireLocked(Epochs& e);
  std::string ApplyLine(std::string_view line);

  std::string VolumeInfoLocked(const std::string& name);
  std::string ModifyVolumeLocked(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attrs);
  std::string AddVolumeLocked(const std::string& name, const std::string& pool);
  std::string RemoveVolumeLocked(const std::string& name);
  std::string ListPoolsLocked();
  std::string PoolInfoLocked(const std::string& pool);
  std::string DefaultScripts(Resource& r, const std::string& name);

  Platform platform_;
  std::mutex mu_;
  std::map<std::string, Pool> pools_;
  std::map<std::string, Volume> volumes_;
  std::map<std::string, Epochs> epochs_;
  std::map<std::string, Resource> resources_;
  std::map<std::string, Failure> failures_;
  bool cluster_ = false;
  std::int64_t interval_ = 1209600;
  std::chrono::seconds advanced_{0};
};

// XML character data with & < > (and quotes) escaped.
std::string XmlEscape(std::string_view text);

}  // namespace wuqfs
