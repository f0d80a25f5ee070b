#include "clients/jex/agents/jobctl/worker.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "clients/jex/agents/jobctl/jobrun.h"
#include "clients/jex/agents/jobctl/road.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

void* ThreadMain(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

bool IsSpecialWorkPath(const std::string& path) {
  return path.find("._VELMARK") != std::string::npos || path.find("QFJINFO") != std::string::npos ||
         path.find("~QFJJUNCTIONINFO") != std::string::npos;
}

void RunFile(int id, WorkRequest& item) {
  qlog::Debugf("worker%d: Received work request, path = %v\n", id, item.Path);
  if (IsSpecialWorkPath(item.Path)) {
    qlog::Infof("Skipping work since path is not valid %s: \n", item.Path);
  } else if (item.AuxillaryInfo.PolicyType == RecallTypeMigrate) {
    const bool migrated = Road().process_upload(id, item);
    if (migrated && !item.AuxillaryInfo.ShadowVolume.empty() && item.CurDirChan) item.CurDirChan->Send("migrated");
    qlog::Debugf("worker%d: Ready!\n", id);
  } else {
    Road().process_recall(id, item);
    qlog::Debugf("worker%d: Ready!\n", id);
  }
  if (item.Wg) item.Wg->Done();
}

void RunJob(int id, JobRequest& job) {
  qlog::Debugf("worker%d: Received job request %v", id, job);
  const recallType kind = job.AuxillaryInfo.PolicyType;
  if (kind == RecallTypeMigrate || kind == RecallTypeEstimateMigrate) {
    MigrateFilesForVolumePath(job.TierId, job.RunId, job.Instance, job.Path, job.Pol, job.FileQ, job.AuxillaryInfo);
  } else {
    RecallFilesForVolumePath(job.TierId, job.RunId, job.Instance, job.Path, job.Pol, job.FileQ, job.AuxillaryInfo);
  }
}

// Creates a thread running `fn` with the given attributes, which it then destroys.
base::Result<pthread_t> CreateThread(pthread_attr_t& attr, std::function<void()> fn) {
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, ThreadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return base::Fail(base::Error::FromErrno(rc, "start thread"));
  }
  return tid;
}

}  // namespace

base::Error StartThread(std::function<void()> fn, std::size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
  base::Result<pthread_t> t = CreateThread(attr, std::move(fn));
  return t ? base::Error{} : t.error();
}

PoolStacks::PoolStacks(std::size_t count, std::size_t stack_bytes) : count_(count) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  stack_bytes_ = std::max((stack_bytes + page - 1) / page * page, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  slot_bytes_ = page + stack_bytes_;
  if (count_ == 0) return;
  // Reserves address space only: a stack's pages are backed once its thread touches them.
  void* m = ::mmap(nullptr, count_ * slot_bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  base_ = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
}

PoolStacks::~PoolStacks() {
  if (base_) ::munmap(base_, count_ * slot_bytes_);
}

base::Result<pthread_t> PoolStacks::Start(std::size_t index, std::function<void()> fn) {
  if (!base_) return base::Fail(base::Error::FromErrno(ENOMEM, "reserve thread stacks"));
  // The slot's first page stays inaccessible: the guard below the stack, which grows down.
  char* stack = base_ + index * slot_bytes_ + (slot_bytes_ - stack_bytes_);
  if (::mprotect(stack, stack_bytes_, PROT_READ | PROT_WRITE) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "map thread stack"));
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, stack_bytes_);
  return CreateThread(attr, std::move(fn));
}

void Worker::Run(WorkItem& item) const {
  const int id = ID;
  std::visit(
      [id](auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, WorkRequest>) {
          RunFile(id, it);
        } else if constexpr (std::is_same_v<T, JobRequest>) {
          RunJob(id, it);
        } else if constexpr (std::is_same_v<T, DirProcessRequest>) {
          qlog::Debugf("Received directory processing request for fileid %s \n", it.FileId);
          Road().dir_process_completion(it);
        } else if constexpr (std::is_same_v<T, TTLRequest>) {
          Road().file_status_v2(it);
          Road().remove_ttl_running(it.FileId, it.Name);
        } else if constexpr (std::is_same_v<T, ChunkRequest>) {
          Road().upload_chunk(it);
        } else if constexpr (std::is_same_v<T, PXTFileRequest>) {
          Road().remove_pxt_stub(it.File, it.RunID, it.Wg);
        } else if constexpr (std::is_same_v<T, RenameFileEFL>) {
          Road().rename_file_efl(it);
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
            qlog::Debugf("worker%d stopping\n", self.ID);
            self.Work->Close();
            self.AckWg->Done();
            return;
          }
          self.Run(item);
        }
      });
}

}  // namespace agents
