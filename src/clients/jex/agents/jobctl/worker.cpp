#include "clients/jex/agents/jobctl/worker.h"

#include "shared/qlog/qlog.h"

namespace agents {
namespace {

bool IsSpecialWorkPath(const std::string& path) {
  return path.find("._VELMARK") != std::string::npos || path.find("QFJINFO") != std::string::npos ||
         path.find("~QFJJUNCTIONINFO") != std::string::npos;
}

void RunFile(const Stages& stages, int id, FileRequest& item) {
  qlog::Debugf("worker%d: Received work request, path = %v\n", id, item.Path);
  if (IsSpecialWorkPath(item.Path)) {
    qlog::Infof("Skipping work since path is not valid %s: \n", item.Path);
  } else if (item.AuxillaryInfo.PolicyType == RecallTypeMigrate) {
    const bool migrated = stages.migration->MigrateFile(id, item);
    if (migrated && !item.AuxillaryInfo.ShadowVolume.empty() && item.CurDirChan) item.CurDirChan->Send("migrated");
    qlog::Debugf("worker%d: Ready!\n", id);
  } else {
    stages.recall->RecallFile(id, item);
    qlog::Debugf("worker%d: Ready!\n", id);
  }
  if (item.Wg) item.Wg->Done();
}

void RunJob(const Stages& stages, int id, JobRequest& job) {
  qlog::Debugf("worker%d: Received job request %v", id, job);
  const recallType kind = job.AuxillaryInfo.PolicyType;
  if (kind == RecallTypeMigrate || kind == RecallTypeEstimateMigrate) {
    stages.migration->RunJob(job);
  } else {
    stages.recall->RunJob(job);
  }
}

}  // namespace

void Worker::Run(WorkItem& item) const {
  const int id = ID;
  const Stages* s = stages;  // a worker of walk requests alone may have none
  std::visit(
      [id, s](auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, FileRequest>) {
          RunFile(*s, id, it);
        } else if constexpr (std::is_same_v<T, JobRequest>) {
          RunJob(*s, id, it);
        } else if constexpr (std::is_same_v<T, DirProcessRequest>) {
          qlog::Debugf("Received directory processing request for fileid %s \n", it.FileId);
          s->dir_completion->DirProcessCompletion(it);
        } else if constexpr (std::is_same_v<T, TTLRequest>) {
          s->modify->FileStatusChanged(it);
        } else if constexpr (std::is_same_v<T, ChunkRequest>) {
          s->chunks->UploadChunk(it);
        } else if constexpr (std::is_same_v<T, PXTFileRequest>) {
          s->flip->RemoveStub(it);
        } else if constexpr (std::is_same_v<T, RenameFileEFL>) {
          s->flip->RenameFile(it);
        } else if constexpr (std::is_same_v<T, DirWalkRequest>) {
          if (it.Walk) it.Walk();
        }
      },
      item);
}

base::Result<pthread_t> Worker::Start(PoolStacks& stacks, std::size_t index) {
  Worker self = *this;
  return stacks.Start(
      index,
      [self] {
        for (;;) {
          if (!self.QuitChan->IsClosed()) {
            std::shared_ptr<Inbox> mine = self.Work;
            // Never waits: the queue holds one place per worker and this is our only one.
            self.WorkerQueue->TrySend(mine);
          }
          WorkItem item;
          if (self.QuitChan->IsClosed() || self.Work->Recv(item, *self.QuitChan) != base::RecvStatus::kValue) {
            // A sender may have taken this inbox off the idle queue just before shutdown: after
            // the close no hand-off succeeds, and one that succeeded before it left its item
            // here, which is run like any busy worker's current item (its sender counts on it).
            self.Work->Close();
            while (self.Work->TryRecv(item) == base::RecvStatus::kValue) self.Run(item);
            qlog::Debugf("worker%d stopping\n", self.ID);
            self.AckWg->Done();
            return;
          }
          self.Run(item);
        }
      });
}

}  // namespace agents
