/*
 * Publishes the management request files in the virtual tree and answers them through ManageModel.
 * A process writes a request to one of these files, and its first read returns the model's reply.
 * After every management request or control command, SyncFiles brings the files in line with the
 * model. It gives each current volume a FileEvents.xml file, removes the files of volumes that are
 * gone, and adds or drops the two cluster files when the model's cluster state changes.
 */
#include "manage_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

namespace wuqfs {
namespace {

constexpr const char* kManageCmd = "/_admin/Manage_WUQ/manage.cmd";
constexpr const char* kClusterConfig = "/admin/Tolvar/Cluster/ClusterConfig.cmd";
constexpr const char* kClusterManage = "/admin/Tolvar/Cluster/ClusterManage.cmd";

std::string EventFile(const std::string& volume) { return "/_admin/Manage_WUQ/Volume/" + volume + "/FileEvents.xml"; }

// One open of a request file: the bytes written so far, then the reply, made at the first read.
class RequestHandle : public VirtualHandle {
 public:
  using Answer = std::function<std::string(std::string_view)>;
  explicit RequestHandle(Answer answer) : answer_(std::move(answer)) {}

  // A write past the current end grows the request and fills the gap with zero bytes. For example,
  // 3 bytes written at offset 5 of an empty request leave 8 bytes, with bytes 0-4 zero. Once a
  // reply has been read, the next write starts a new request.
  int Write(const char* buf, std::size_t size, off_t offset) override {
    std::lock_guard lock(mu_);
    if (offset < 0) return -EINVAL;
    if (answered_) {  // a new request through the same open file
      answered_ = false;
      request_.clear();
      reply_.clear();
    }
    std::size_t end = static_cast<std::size_t>(offset) + size;
    if (request_.size() < end) request_.resize(end);
    std::memcpy(request_.data() + offset, buf, size);
    return static_cast<int>(size);
  }

  int Read(char* buf, std::size_t size, off_t offset) override {
    std::lock_guard lock(mu_);
    if (offset < 0) return -EINVAL;
    if (!answered_) {
      // The answer is computed under the handle's lock. A second read on the same handle waits for
      // it and then reuses the reply instead of asking again.
      reply_ = answer_(request_);
      answered_ = true;
    }
    // A read at or past the end of the reply returns 0, which the caller sees as end of file.
    if (static_cast<std::size_t>(offset) >= reply_.size()) return 0;
    std::size_t n = std::min(size, reply_.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf, reply_.data() + offset, n);
    return static_cast<int>(n);
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::string request_, reply_;
  bool answered_ = false;
};

class RequestFile : public VirtualFile {
 public:
  explicit RequestFile(RequestHandle::Answer answer) : answer_(std::move(answer)) {}
  // Each open gets its own handle with its own copy of the answer, so requests made through
  // different opens never mix.
  std::unique_ptr<VirtualHandle> Open(int, int*) override { return std::make_unique<RequestHandle>(answer_); }

 private:
  RequestHandle::Answer answer_;
};

}  // namespace

ManageFiles::ManageFiles(VirtualTree& tree, Volumes& volumes, std::string backing, std::string mount_point)
    : tree_(tree), volumes_(volumes), backing_(std::move(backing)) {
  ManageModel::Platform platform;
  platform.mount_point = std::move(mount_point);
  platform.volumes = [this] { return volumes_.Names(); };
  platform.add_volume = [this](const std::string& name) { return volumes_.Add(name, 0755); };
  // Removes every entry of the volume folder except kVelmarkDir, which is emptied but kept. The
  // first error stops the removal and is returned as a negative errno, and the volume then stays
  // in the table.
  platform.remove_volume = [this](const std::string& name) {
    // The volume goes with everything on it; what is left for the table is the empty folder.
    std::error_code ec;
    std::filesystem::path root = std::filesystem::path(backing_) / name;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
      if (entry.path().filename() == kVelmarkDir) {
        for (const auto& inner : std::filesystem::directory_iterator(entry.path(), ec)) std::filesystem::remove_all(inner, ec);
      } else {
        std::filesystem::remove_all(entry.path(), ec);
      }
      if (ec) return -ec.value();
    }
    return volumes_.Remove(name);
  };
  model_ = std::make_unique<ManageModel>(std::move(platform));

  ManageModel* model = model_.get();
  // Syncing after each request lets volumes or cluster mode that the request changed show up as
  // files before the reply is read.
  tree_.Add(kManageCmd, std::make_shared<RequestFile>([this, model](std::string_view r) {
              std::string reply = model->AnswerManage(r);
              SyncFiles();
              return reply;
            }));
  tree_.Add(kManageControlPath,
            std::make_shared<CommandFile>(
                [this, model](std::string_view text) {
                  std::string err = model->Control(text);
                  SyncFiles();
                  return err;
                },
                [model] { return model->Describe(); }),
            /*listed=*/false);
  // Gives the volumes loaded before the constructor ran their event files.
  SyncFiles();
}

void ManageFiles::VolumesChanged() { SyncFiles(); }

// The lock keeps two syncs from adding or removing the same file at once. event_files_ holds the
// volumes that have an event file now. With volumes {A,B} becoming {B,C}, A's file is removed, C's
// is added and B's is left as it is.
void ManageFiles::SyncFiles() {
  std::lock_guard lock(mu_);
  auto names = volumes_.Names();
  for (auto it = event_files_.begin(); it != event_files_.end();) {
    if (names.count(*it)) {
      ++it;
      continue;
    }
    tree_.Remove(EventFile(*it));
    it = event_files_.erase(it);
  }
  ManageModel* model = model_.get();
  for (const auto& v : names) {
    // insert reports true only for a new name, so a volume's existing file is never replaced.
    if (event_files_.insert(v).second) {
      // The name is captured by value, so each file answers for its own volume after the loop has
      // moved on.
      tree_.Add(EventFile(v), std::make_shared<RequestFile>([model, v](std::string_view r) {
                  return model->AnswerFileEvents(v, r);
                }));
    }
  }
  bool cluster = model->Cluster();
  // The cluster files are added or removed only when the cluster state changes, so repeated syncs
  // in the same state leave them untouched.
  if (cluster && !cluster_files_) {
    tree_.Add(kClusterConfig,
              std::make_shared<RequestFile>([model](std::string_view r) { return model->AnswerClusterConfig(r); }));
    tree_.Add(kClusterManage,
              std::make_shared<RequestFile>([model](std::string_view r) { return model->AnswerClusterManage(r); }));
  } else if (!cluster && cluster_files_) {
    tree_.Remove(kClusterConfig);
    tree_.Remove(kClusterManage);
  }
  cluster_files_ = cluster;
}

}  // namespace wuqfs
