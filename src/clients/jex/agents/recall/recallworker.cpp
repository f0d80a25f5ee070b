// RecallFile and its coordinating thread, ChunkDownloaderAndWriter.
#include "clients/jex/agents/recall/recallworker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/gofmt.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/recall/recall_folders.h"
#include "clients/jex/agents/recall/recall_mailbox.h"
#include "clients/jex/agents/recall/recalldispatcher.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

using shared::UUID;

constexpr const char* kCbvSig = CbvSigXattr;
constexpr std::size_t kUuidSize = 16;

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The folder of `path` ("." for a bare name) and its last name.
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string LastName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `st` is what a recall of this agent leaves when it ends between the create and the
// hidden bit: a regular file, empty, of one link, owned by the agent. It holds nothing, so
// taking it costs nothing.
bool EmptyLeftover(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size == 0 && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// Gives the open file `fd` (named `path` in errors) its hidden bit with one masked write of
// its record: the attribute mask names that bit alone, so no other bit of the word changes and
// nothing needs reading first.
base::Error SetHidden(int fd, const std::string& path) {
  yvk_kbpstat_v1 v;
  v.Vkx_byteorder = 0xFEFF;
  v.Vkx_version = 1;
  v.Vkx_info_mask = KbpstatInfoAttributes;
  v.Vkx_file_attributes = static_cast<std::int64_t>(KbpstatAttributeBits::Hidden);
  v.Vkx_file_attr_mask = KbpstatAttributeBits::Hidden;
  const auto bytes = EncodeKbpstatV1(v);
  if (::fsetxattr(fd, KbpstatXattr, bytes.data(), bytes.size(), 0) != 0) {
    base::Error err = base::Error::FromErrno(errno, "setxattr", path);
    qlog::Errorf("Could not set velmark.kbpstat attribute for file %s, error = %s\n", path, err);
    return err;
  }
  return {};
}

// Creates the hidden temporary file, sized at once when `presize` (a file of one chunk takes its
// size from its one write): the hidden bit comes first, while the file is still empty, so that
// a file of this name never holds a byte without it. An existing file of
// that name is reused only when a recall of this file left it behind: one with the hidden bit,
// one that already took the stub's .cbvsig (the post-processing copies it first, before the
// stub's attribute word takes the hidden bit away), or an empty one that a recall ended before
// its hidden bit (EmptyLeftover); anything else is refused and left alone. A file created or
// reused here is removed again on failure. On success `*out` is the file, open for writing, for
// the caller to close.
// The file is created in the open folder `folder_fd` under its last name, `temp` naming it in
// full for the rarer steps and the messages.
base::Error CreateTempFile(int folder_fd, const std::string& temp, std::uint64_t file_size, bool presize,
                           const UUID& file_id, int* out) {
  constexpr const char* kForeign = "a file of that name exists that is not a temporary file of the agent";
  // Created exclusively; only an existing entry is looked at.
  const std::string name = LastName(temp);
  int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    struct stat named {};
    if (IsRecallTemporary(temp, file_id.String())) {
      fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    } else if (::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && EmptyLeftover(named)) {
      // Opened without truncation, and looked at again through the descriptor: whatever the
      // name gives by now is kept unless it is still that empty file.
      fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat opened {};
      if (fd >= 0 && (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
                      !EmptyLeftover(opened))) {
        ::close(fd);
        return base::Error::New(kForeign);
      }
      if (fd >= 0) qlog::Infof("Taking back empty temporary file %s of an interrupted recall", temp);
    } else {
      return base::Error::New(kForeign);
    }
  }
  if (fd < 0) return base::Error::FromErrno(errno, "open", temp);
  base::Error err = SetHidden(fd, temp);
  if (!err && presize && ::ftruncate(fd, static_cast<off_t>(file_size)) != 0) err = base::Error::FromErrno(errno, "truncate", temp);
  if (err) {
    ::close(fd);
    ::unlinkat(folder_fd, name.c_str(), 0);
    return err;
  }
  *out = fd;
  return {};
}

// The free space of the primary volumes as the recalls last asked for it, so that a recall of
// a small file does not ask the volume once more: an answer serves for a second, less what the
// recalls it served since will take. A recall that would not fit what is left of it asks the
// volume again, so a file is only ever refused on a fresh answer.
class FreeSpaceEstimates {
 public:
  // Whether a file of `size` bytes fits on the volume mounted at `mount`; takes `size` off the
  // estimate when it does. An error when the volume cannot tell.
  base::Result<bool> Take(base::Clock& clock, const std::string& mount, std::uint64_t size) {
    const auto now = clock.Now();
    {
      std::lock_guard lock(mu_);
      auto it = known_.find(mount);
      if (it != known_.end() && now >= it->second.at && now - it->second.at < kKept && size < it->second.left) {
        it->second.left -= size;
        return true;
      }
    }
    struct statfs fs;
    if (::statfs(mount.c_str(), &fs) != 0) return base::Fail(base::Error::FromErrno(errno, "statfs", mount));
    const unsigned __int128 available = static_cast<unsigned __int128>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
    std::lock_guard lock(mu_);
    Known& k = known_[mount];
    k.at = now;
    k.left = available;
    if (size >= k.left) return false;
    k.left -= size;
    return true;
  }

 private:
  static constexpr std::chrono::seconds kKept{1};
  struct Known {
    base::Clock::TimePoint at;
    unsigned __int128 left = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Known> known_;
};

FreeSpaceEstimates& FreeSpace() {
  static auto* estimates = new FreeSpaceEstimates;  // for the process's life: recalls may run until exit
  return *estimates;
}

// The temporary file of a recall (RecallTemporaryPath).
std::string TemporaryName(const std::string& destination, const UUID& file_id) {
  return RecallTemporaryPath(destination, file_id.String());
}

// Keeps the one result a task hands.
template <class T>
class KeptReply final : public shared::ReplyQueue<T> {
 public:
  void Put(T result) override { result_ = std::move(result); }
  T& Result() { return result_; }

 private:
  T result_;
};

// The server's deletes of a recalled file, one after the other on one worker of the pool they
// run on: the file's metadata and, once that is deleted, the chunks the recall downloaded.
// Each result goes to the recall as the task of each would hand it; no chunk is asked to be
// deleted after the file's delete failed.
class DeleteRecalledFileTask final : public task::Task {
 public:
  DeleteRecalledFileTask(std::shared_ptr<const shared::DeleteFileMetaDataInputT> file,
                         std::shared_ptr<const shared::DeleteChunksInputT> chunks, std::shared_ptr<RecallMailbox> box)
      : file_(std::move(file)), chunks_(std::move(chunks)), box_(std::move(box)) {}

  // The file's result is handed with the chunks' result when both deletes ran, so that the
  // recall wakes for the two at once.
  void Execute(std::span<const std::any> args) override {
    auto file_reply = std::make_shared<KeptReply<shared::DeleteFileMetaDataOutputT>>();
    shared::DeleteFileMetaDataTaskT(file_, file_reply).Execute(args);
    if (!file_reply->Result().Err.Success()) {
      box_->Put(std::move(file_reply->Result()));
      return;
    }
    auto chunks_reply = std::make_shared<KeptReply<shared::DeleteChunksOutputT>>();
    shared::DeleteChunksTaskNowT(chunks_, chunks_reply).Execute(args);
    box_->PutBoth(std::move(file_reply->Result()), std::move(chunks_reply->Result()));
  }
  void Describe(std::string& out, bool) const override {
    base::AppendSprintf(out, "&{delete of file %s and its %d chunks, run %d}", file_->FileID, chunks_->Chunks.size(),
                        file_->RunID);
  }

 private:
  std::shared_ptr<const shared::DeleteFileMetaDataInputT> file_;
  std::shared_ptr<const shared::DeleteChunksInputT> chunks_;
  std::shared_ptr<RecallMailbox> box_;
};

// The coordinating thread of one recall (ChunkDownloaderAndWriter).
class Coordinator {
 public:
  Coordinator(AgentEnv& env, const UUID& file_id, std::string destination, std::string stub, std::string stub_cbvsig,
              const struct stat* examined, std::uint64_t chunk_size, std::uint64_t file_size,
              std::shared_ptr<RecallMailbox> box, std::uint64_t run_id)
      : env_(env),
        file_id_(file_id),
        final_(destination),
        temp_(TemporaryName(destination, file_id)),
        stub_(std::move(stub)),
        stub_cbvsig_(std::move(stub_cbvsig)),
        examined_(examined ? std::optional<struct stat>(*examined) : std::nullopt),
        chunk_size_(chunk_size),
        file_size_(file_size),
        total_(CeilDiv(file_size, chunk_size)),
        box_(std::move(box)),
        run_id_(run_id) {}

  ~Coordinator() { CloseTemp(); }

  // Runs to the end; the DoneStatus.
  RecallDone Run();
  bool PostProcessed() const { return post_processed_; }

 private:
  void OnChunk(const shared::AddChunkInputT& item);
  void OnChunkClosed();
  void OnDownload(shared::DownloadChunkOutputT& r);
  void OnWrite(const shared::WriteChunkOutputT& r);
  void OnFileDelete(const shared::DeleteFileMetaDataOutputT& r);
  void OnChunkDelete(const shared::DeleteChunksOutputT& r);
  void Advance(bool tick);  // the checks that the ticker drives
  void SetError();
  void CloseTemp() {
    if (temp_fd_ >= 0) ::close(temp_fd_);
    temp_fd_ = -1;
  }
  bool Outstanding() const { return downloads_done_ < downloads_requested_ || writes_done_ < writes_requested_; }

  AgentEnv& env_;  // its recall pools, chunk buffers, share-mode entries and clock
  const UUID file_id_;
  const std::string final_, temp_, stub_;
  const std::string stub_cbvsig_;  // the stub's .cbvsig as read at the start
  const std::optional<struct stat> examined_;  // the stub's status, taken before its .cbvsig was read
  RecallFolders::Use folder_;  // the destination's folder, from the temporary file's creation on
  const std::uint64_t chunk_size_, file_size_, total_;
  std::shared_ptr<RecallMailbox> box_;
  const std::uint64_t run_id_;

  // By position: the chunk id requested, and whether it was written. Maps, not arrays: a
  // damaged record may claim any number of chunks.
  std::unordered_map<std::uint64_t, UUID> assigned_;
  std::unordered_set<std::uint64_t> written_;
  std::uint64_t positions_requested_ = 0, positions_written_ = 0;
  std::vector<shared::LmqChunk> downloaded_;
  std::uint64_t received_ = 0, downloads_requested_ = 0, downloads_done_ = 0, writes_requested_ = 0, writes_done_ = 0;
  bool queue_closed_ = false, all_written_ = false, post_processed_ = false, error_ = false, server_down_ = false;
  bool deleting_ = false, done_ = false;
  // The temporary file, open for writing from its creation until its post-processing; each
  // write task gets a duplicate of it, so that no write ever goes through a number reused.
  int temp_fd_ = -1;
};

void Coordinator::SetError() {
  if (error_) return;
  error_ = true;
  // Nothing more is requested: release the producers at once instead of reading their
  // items only to drop them.
  box_->Cancel();
}

RecallDone Coordinator::Run() {
  auto folder = RecallFolderTable().Take(FolderOf(temp_));
  if (!folder) {
    qlog::Errorf("Error opening file: %s, err: %s", temp_, folder.error());
    box_->Cancel();
    return RecallDone::kFailed;
  }
  folder_ = std::move(*folder);
  if (auto err = CreateTempFile(folder_.fd(), temp_, file_size_, total_ > 1, file_id_, &temp_fd_)) {
    qlog::Errorf("Error opening file: %s, err: %s", temp_, err);
    box_->Cancel();
    return RecallDone::kFailed;
  }

  auto& clock = env_.Clock();
  auto next_tick = clock.Now() + std::chrono::seconds(1);
  while (!done_) {
    auto event = box_->Next(next_tick, !queue_closed_);
    bool tick = false;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, RecallMailbox::Tick>) {
            tick = true;
          } else if constexpr (std::is_same_v<E, RecallMailbox::ChunkClosed>) {
            OnChunkClosed();
          } else if constexpr (std::is_same_v<E, shared::AddChunkInputT>) {
            OnChunk(e);
          } else if constexpr (std::is_same_v<E, shared::DownloadChunkOutputT>) {
            OnDownload(e);
          } else if constexpr (std::is_same_v<E, shared::WriteChunkOutputT>) {
            OnWrite(e);
          } else if constexpr (std::is_same_v<E, shared::DeleteFileMetaDataOutputT>) {
            OnFileDelete(e);
          } else {
            OnChunkDelete(e);
          }
        },
        event);
    if (tick) next_tick = clock.Now() + std::chrono::seconds(1);
    if (!done_) Advance(tick);
  }
  box_->Cancel();
  if (server_down_) {
    qlog::Errorf("Sending abort through channel");
    return RecallDone::kServerDown;
  }
  return error_ ? RecallDone::kFailed : RecallDone::kRecalled;
}

void Coordinator::OnChunk(const shared::AddChunkInputT& item) {
  qlog::Debugf("Chunkq for file %s processed %d requested %d processed %d with requested %d ", temp_, downloads_done_,
               downloads_requested_, writes_done_, writes_requested_);
  ++received_;
  if (!item.InErr.Success()) {
    qlog::Errorf("Erroring for file %s at chunk list", temp_);
    SetError();
    return;
  }
  if (item.OffsetInd >= total_) {
    qlog::Errorf("Invalid offset: %d for fileID: %s, chunkID: %s, maximum: %d", item.OffsetInd, file_id_, item.ChunkID, total_);
    qlog::Errorf("Erroring for file %s with no valid offset ", temp_);
    SetError();
    return;
  }
  qlog::Debugf("Received chunk %s for file %s with counter %d and expected %d\n", item.ChunkID, temp_, received_, total_);
  if (error_ || item.ChunkID.IsNil()) {
    qlog::Debugf("Discarding chunk %s \n", item.ChunkID);
    return;
  }
  const auto [slot, fresh] = assigned_.try_emplace(item.OffsetInd, item.ChunkID);
  if (!fresh) {
    if (slot->second == item.ChunkID) {  // the same chunk named again (the stub's ids, then the server's list)
      qlog::Debugf("Discarding chunk %s \n", item.ChunkID);
      return;
    }
    qlog::Errorf("Erroring for file %s: position %d named with chunk %s and chunk %s", temp_, item.OffsetInd,
                 slot->second, item.ChunkID);
    SetError();
    return;
  }
  ++positions_requested_;

  auto input = std::make_shared<shared::DownloadChunkInputT>();
  input->ChunkOffsetInd = item.OffsetInd;
  input->FileID = file_id_;
  input->ChunkID = item.ChunkID;
  input->Bytes = ExpectedChunkSize(item.OffsetInd, chunk_size_, file_size_);
  input->ChunkPool = &env_.ChunkBuffers();
  input->Client = httpclient::HttpClient();
  auto task = std::make_shared<shared::DownloadChunkTaskT>(
      std::move(input), std::static_pointer_cast<shared::ReplyQueue<shared::DownloadChunkOutputT>>(box_));
  // The one chunk of a file is downloaded on this thread when the pool has a worker free (in
  // that worker's place): this thread would only wait for it. Its result comes as a worker's.
  auto& pool = *env_.recall_pools.download;
  if (auto err = total_ == 1 ? pool.RunHereOrAdd(task) : pool.AddTask(task)) {
    qlog::Errorf("Erroring for file %s: download of chunk %s not queued: %v", temp_, item.ChunkID, err);
    SetError();
    return;
  }
  ++downloads_requested_;
  qlog::Debugf("Download chunk request %s for file %s: task is %v and count is %d\n", item.ChunkID, temp_, *task,
               downloads_requested_);
}

void Coordinator::OnChunkClosed() {
  qlog::Debugf("Received chunk q closure event for file %s, total: %d, added: %d", temp_, total_, received_);
  queue_closed_ = true;
  if (!error_ && positions_requested_ < total_) {
    qlog::Debugf("Not all chunks added, total: %d, added: %d", total_, positions_requested_);
    qlog::Errorf("Erroring for file %s with not enough chunks received ", temp_);
    SetError();
  }
}

void Coordinator::OnDownload(shared::DownloadChunkOutputT& r) {
  ++downloads_done_;
  qlog::Debugf("Downloaded chunk %s for file %s: count %d", r.ChunkID, temp_, downloads_done_);
  qlog::Debugf("chunkDownloadedChan for file received %s processed %d requested %d processed %d requested %d\n", temp_,
               downloads_done_, downloads_requested_, writes_done_, writes_requested_);
  if (!r.Err.Success()) {
    env_.ChunkBuffers().Put(std::move(r.ChksumBuf));
    qlog::Errorf("Erroring for file %s with chunk download failing with error %v", temp_, r.Err.ErrCode);
    if (r.Err.ErrCode == shared::ErrCodeLmqUnreachable) {
      qlog::Errorf("Marking server down");
      server_down_ = true;
    }
    SetError();
    return;
  }
  if (error_) {  // nothing more is written once the file has failed
    env_.ChunkBuffers().Put(std::move(r.ChksumBuf));
    return;
  }
  auto input = std::make_shared<WriteRecalledChunkInputT>();
  input->fileID = file_id_;
  input->fileName = temp_;
  // A write here uses the recall's own descriptor; one on the pool a duplicate of it (-1: the
  // task opens the file by name).
  if (total_ == 1) {
    input->shared_fd = temp_fd_;
  } else {
    input->fd = ::fcntl(temp_fd_, F_DUPFD_CLOEXEC, 0);
  }
  input->chunkOffsetInd = r.ChunkOffsetInd;
  input->chunkSize = chunk_size_;
  input->fileSize = file_size_;
  input->chunkID = r.ChunkID;
  input->Data = r.Data;
  input->ChksumBuf = std::move(r.ChksumBuf);
  input->ChunkPool = &env_.ChunkBuffers();
  auto task = std::make_shared<WriteRecalledChunkTaskT>(
      input, std::static_pointer_cast<shared::ReplyQueue<shared::WriteChunkOutputT>>(box_));
  if (total_ == 1) {
    // The one chunk of a file is written here: this thread has nothing else to do until it is
    // written, and a hand-off to the write pool and back costs more than a small write. Its
    // result comes as a pool's would, next.
    downloaded_.push_back(shared::LmqChunk{r.ChunkID});
    ++writes_requested_;
    task->Execute({});
    return;
  }
  if (auto err = env_.recall_pools.write->AddTask(task)) {
    env_.ChunkBuffers().Put(std::move(input->ChksumBuf));
    qlog::Errorf("Erroring for file %s: write of chunk %s not queued: %v", temp_, r.ChunkID, err);
    SetError();
    return;
  }
  downloaded_.push_back(shared::LmqChunk{r.ChunkID});
  ++writes_requested_;
  qlog::Debugf("chunkDownloadedChan for file sucessful %s processed %d requested %d %d %d\n", temp_, downloads_done_,
               downloads_requested_, writes_done_, writes_requested_);
}

void Coordinator::OnWrite(const shared::WriteChunkOutputT& r) {
  ++writes_done_;
  qlog::Debugf("writeChunkOutChan for file %s processed %d requested %d %d %d\n", temp_, downloads_done_,
               downloads_requested_, writes_done_, writes_requested_);
  if (!r.Err.Success()) {
    qlog::Errorf("Erroring for file %s with chunk write failed", temp_);
    if (r.Err.ErrCode == shared::ErrCodeLmqUnreachable) server_down_ = true;
    SetError();
    return;
  }
  if (r.ChunkOffsetInd < total_ && written_.insert(r.ChunkOffsetInd).second) ++positions_written_;
  if (positions_written_ == total_ && !Outstanding()) {
    qlog::Debugf("All chunks have been processed for %s", temp_);
    all_written_ = true;
  }
}

void Coordinator::OnFileDelete(const shared::DeleteFileMetaDataOutputT& r) {
  if (!r.Err.Success()) {
    qlog::Errorf("File recall completed %s with delete meta data failed with error %v", temp_, r.Err);
    error_ = true;
    done_ = true;
    return;
  }
  qlog::Debugf("Completed delete meta data with %s ", temp_);
  // The chunks' delete follows on the same pool worker (DeleteRecalledFileTask).
  qlog::Debugf("Deleting chunks and objects: %s\n", temp_);
}

void Coordinator::OnChunkDelete(const shared::DeleteChunksOutputT& r) {
  if (r.Err.Success()) {
    qlog::Debugf("Completed delete chunks data with %s ", temp_);
  } else {
    qlog::Errorf("File recall completed %s with delete chunks data failed with error %v", temp_, r.Err);
    error_ = true;
  }
  done_ = true;
}

// What the ticker checks. Run also checks after every event, so that a finished file does
// not wait for the next tick.
void Coordinator::Advance(bool tick) {
  if (deleting_) return;  // waiting for the server's deletes
  if (!error_) {
    if (queue_closed_ && all_written_) {
      qlog::Debugf("Exited after processing chunks %d with requested %d and writing chunks %d with requested %d for file %s\n",
                   downloads_done_, downloads_requested_, writes_done_, writes_requested_, temp_);
      qlog::Infof("All chunks processed for file %s with error %t", temp_, error_);
      post_processed_ = true;
      auto processed = PostProcess(env_.share_locks, temp_, stub_, false, final_, temp_fd_, stub_cbvsig_,
                                   examined_ ? &*examined_ : nullptr, folder_.fd());
      CloseTemp();
      if (auto err = std::move(processed)) {
        error_ = true;
        done_ = true;
        return;
      }
      qlog::Debugf("Deleting file info from data and metadata: %s\n", temp_);
      auto input = std::make_shared<shared::DeleteFileMetaDataInputT>();
      input->Client = httpclient::HttpClient();
      input->FileID = file_id_;
      input->RunID = run_id_;
      input->AdminRecall = true;
      auto chunks = std::make_shared<shared::DeleteChunksInputT>();
      chunks->Client = input->Client;
      chunks->Chunks = downloaded_;
      chunks->RunID = run_id_;
      auto task = std::make_shared<DeleteRecalledFileTask>(std::move(input), std::move(chunks), box_);
      // Run here when the pool has a worker free: nothing is left to do but wait for them.
      if (auto err = env_.recall_pools.chunk_list->RunHereOrAdd(task)) {
        qlog::Errorf("File recall completed %s with delete meta data failed with error %v", temp_, err);
        error_ = true;
        done_ = true;
        return;
      }
      deleting_ = true;
    } else if (tick) {
      qlog::Debugf("Waiting for job to complete with processing chunks %u with requested %u and writing chunks %u with "
                   "requested %u and file is %s and chunk channel status is %t and chunk processed status is %t and post "
                   "processing status is %t",
                   downloads_done_, downloads_requested_, writes_done_, writes_requested_, temp_, queue_closed_,
                   all_written_, post_processed_);
    }
    return;
  }
  if (!queue_closed_ || Outstanding()) {
    if (tick) {
      qlog::Debugf("Waiting for job to complete with error processing chunks %u with requested %u and writing chunks %u "
                   "with requested %u and file is %s and chunk channel status is %t and chunk processed status is %t and "
                   "post processing status is %t",
                   downloads_done_, downloads_requested_, writes_done_, writes_requested_, temp_, queue_closed_,
                   all_written_, post_processed_);
    }
    return;
  }
  CloseTemp();
  if (auto err = PostProcess(env_.share_locks, temp_, stub_, true, final_, -1, {}, nullptr, folder_.fd())) qlog::Errorf("Recall of file %s has exited with error %v\n", temp_, err);
  post_processed_ = true;
  done_ = true;
}

// The stub's status, the link itself, asked of the volume: not what the kernel keeps of it,
// which after a change made through this mount holds a change time of its own making.
// False when it cannot be had.
bool ExamineStub(const std::string& stub, struct stat* st) { return ::lstat(stub.c_str(), st) == 0; }

// The stub's .cbvsig, decoded and as read.
struct StubRecord {
  CbvSig rec;
  std::string raw;
};

base::Result<StubRecord> ReadStubRecord(const std::string& stub, const std::string& destination) {
  // One read serves the usual record (a stub lists at most 50 chunk ids); only a longer one
  // needs its size asked first. Every read here is a round trip to the volume's file system.
  std::vector<std::uint8_t> data(CbvSigHeaderSize + MaxCbvSigChunkIds * kUuidSize);
  ssize_t size = ::getxattr(stub.c_str(), kCbvSig, data.data(), data.size());
  if (size < 0 && errno == ERANGE) size = ::getxattr(stub.c_str(), kCbvSig, nullptr, 0);
  if (size < 0) {
    const auto err = base::Error::FromErrno(errno, "getxattr", stub);
    qlog::Errorf("Could not get size of attribute %s from file  %s, error = %s\n", kCbvSig, stub, err);
    return base::Fail(err);
  }
  qlog::Infof("The size of extended attributes for %s is %d", stub, size);
  if (static_cast<std::size_t>(size) < CbvSigHeaderSize) {
    qlog::Errorf("Could not get cbvsig of expected size from file.\n");
    return base::Fail("short .cbvsig");
  }
  if (static_cast<std::size_t>(size) > data.size()) {
    data.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(stub.c_str(), kCbvSig, data.data(), data.size());
    if (got < 0) {
      const auto err = base::Error::FromErrno(errno, "getxattr", stub);
      qlog::Errorf("Could not get attribute %s from file %s, error = %d\n", kCbvSig, stub, err);
      return base::Fail(err);
    }
    size = got;
  }
  data.resize(static_cast<std::size_t>(size));
  if (data.size() < CbvSigHeaderSize) {  // shrank between the two reads
    qlog::Errorf("Could not get cbvsig of expected size from file.\n");
    return base::Fail("short .cbvsig");
  }

  // The record up to its last whole chunk id decodes; a ragged tail is refused below.
  const std::size_t rest = data.size() - CbvSigHeaderSize;
  auto rec = DecodeCbvSig(std::span(data).first(data.size() - rest % kUuidSize));
  if (!rec) return base::Fail(rec.error());
  qlog::Debugf("file id from file %s, fileid = %v\n", stub, rec->FileId);
  qlog::Debugf("modTime = %d\n", rec->ModifiedTime);
  // The modifier id plays no part; the geometry block (Blob) follows it.
  if (rest % kUuidSize != 0) {
    qlog::Errorf("Invalid chunk list size = %d, chunk list size should be multiple of UUID size = %d", rest, kUuidSize);
    return base::Fail("bad chunk list size");
  }
  for (const UUID& id : rec->ChunkIds) qlog::Debugf("ChunkID decoded from EA = %s", id);
  if (rec->Blob.FileSize == 0) {
    qlog::Errorf("File size should not be zero");
    return base::Fail("zero file size");
  }
  if (rec->Blob.ChunkSize == 0) {
    qlog::Errorf("Chunk size should not be zero");
    return base::Fail("zero chunk size");
  }
  (void)destination;
  return StubRecord{std::move(*rec), std::string(data.begin(), data.end())};
}

}  // namespace

RecallOutcome RecallFileWithOutcome(AgentEnv& env, const std::string& destination, const std::string& stub,
                                    std::uint64_t run_id, const std::string& primary_mount) {
  RecallOutcome out;
  qlog::Infof("Processing file for recall %s with file size %u to volume %s\n", destination, 0, primary_mount);

  // The stub is examined before its record is read: its removal at the end checks it against
  // this status, so that no change to it after this point goes unnoticed.
  struct stat examined {};
  const bool known = ExamineStub(stub, &examined);
  auto read = ReadStubRecord(stub, destination);
  if (!read) {
    out.status = RecallStatus::kCompletedWithErrors;
    // A stub with no record beside its primary is what an interrupted migration left.
    struct stat primary {};
    if (read.error().Errno() == ENODATA && ::lstat(destination.c_str(), &primary) == 0 && S_ISREG(primary.st_mode)) {
      qlog::Errorf("Stub %s has no %s and file %s is on primary volume. Removing the stub.", stub, kCbvSig, destination);
      if (::unlink(stub.c_str()) != 0)
        qlog::Errorf("Could not remove stub %s, error = %v", stub, base::Error::FromErrno(errno, "remove", stub));
    }
    return out;
  }
  CbvSig* rec = &read->rec;

  const auto room = FreeSpace().Take(env.Clock(), primary_mount, rec->Blob.FileSize);
  if (!room) {
    qlog::Errorf("Statfs for volume %s failed, error = %s", primary_mount, room.error());
    out.status = RecallStatus::kCompletedWithErrors;
    return out;
  }
  if (!*room) {
    qlog::Errorf("Insufficient space in primary volume to move file %s, will not recall. Skipping.", destination);
    out.status = RecallStatus::kNoSpace;
    return out;
  }

  const std::uint64_t total = CeilDiv(rec->Blob.FileSize, rec->Blob.ChunkSize);
  qlog::Infof("Total chunk count for file %s is %d", destination, total);
  if (rec->ChunkIds.empty()) {
    qlog::Errorf("Incorrect EAblob, fileSize: %d, but no chunks available in EA", rec->Blob.FileSize);
    out.status = RecallStatus::kCompletedWithErrors;
    return out;
  }

  auto box = std::make_shared<RecallMailbox>(env.Clock());
  Coordinator coordinator(env, rec->FileId, destination, stub, std::move(read->raw), known ? &examined : nullptr,
                          rec->Blob.ChunkSize, rec->Blob.FileSize, box, run_id);
  // The coordinator runs on this thread once the record's chunk ids are queued; only a record
  // with more ids than the chunk queue holds needs it running beside the queueing.
  const bool fits = rec->ChunkIds.size() <= RecallMailbox::kChunkQueueCapacity;
  base::Chan<RecallDone> done(1);
  std::thread coordinating;
  if (!fits) coordinating = std::thread([&] { done.Send(coordinator.Run()); });

  std::uint64_t added = 0;
  for (const UUID& id : rec->ChunkIds) {
    qlog::Debugf("Chunk id is %s for file %s and total chunks added %d and expected is %d", id, destination, added, total);
    if (!box->Put(shared::AddChunkInputT{id, added, {}})) break;  // the recall has already ended
    ++added;
  }
  qlog::Infof("file %s and total chunks added %d and expected is %d", destination, added, total);
  std::thread streaming;
  if (added < total && added == rec->ChunkIds.size()) {
    qlog::Infof("Added some (not all) chunks to chunk q\n");
    qlog::Debugf("Spawning go routine for chunks download since there are more chunks %d and expected is %d\n", added, total);
    streaming = std::thread([&, file_id = rec->FileId] {
      shared::ProcessGetFileChunkListFromLMQ(*env.recall_pools.chunk_list, file_id, httpclient::HttpClient(),
                                             &httpclient::AuthToken(), UUID{}, *box);
    });
  } else {
    qlog::Infof("Added all chunks to chunk q %d for file %s\n", added, destination);
    box->Close();
  }

  const RecallDone status = fits ? coordinator.Run() : done.Recv().value_or(RecallDone::kFailed);
  if (coordinating.joinable()) coordinating.join();
  box->Cancel();
  if (streaming.joinable()) streaming.join();
  out.post_processed = coordinator.PostProcessed();
  out.status = status == RecallDone::kServerDown ? RecallStatus::kServerDown
               : status == RecallDone::kFailed   ? RecallStatus::kCompletedWithErrors
                                                 : RecallStatus::kRecalled;
  qlog::Infof("Completed recallfile for file %s with status %v \n", destination, RecallStatusText(out.status));
  return out;
}

const char* RecallStatusText(RecallStatus status) {
  switch (status) {
    case RecallStatus::kRecalled: return "";
    case RecallStatus::kCompletedWithErrors: return "completed with errors";
    case RecallStatus::kNoSpace: return "insufficient memory in primary volume";
    case RecallStatus::kServerDown: return "kiv server failed to respond";
  }
  return "completed with errors";
}

RecallStatus RecallFile(AgentEnv& env, const std::string& destination, const std::string& stub, std::uint64_t run_id,
                       const std::string& primary_mount) {
  return RecallFileWithOutcome(env, destination, stub, run_id, primary_mount).status;
}

}  // namespace agents
