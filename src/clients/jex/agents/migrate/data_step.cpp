#include "clients/jex/agents/migrate/data_step.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <span>
#include <string_view>

#include "base/gofmt.h"
#include "base/unique_fd.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/migrate/commit.h"
#include "clients/jex/agents/migrate/put_metadata.h"
#include "clients/jex/agents/migrate/upload.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/shared/timestamps.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

using namespace std::chrono_literals;


// A read that keeps failing is given up after this many tries.
constexpr int kReadTries = 3;

using Fd = base::UniqueFd;

// Opens the file to migrate for reading, without moving its access time where the agent may,
// and around the page cache when `direct` and the file system allows it: a descriptor the
// caller closes, or the open's error.
base::Result<int> OpenSource(const std::string& path, bool direct) {
  int flags = O_RDONLY | O_NOATIME | O_CLOEXEC | O_NOFOLLOW | (direct ? O_DIRECT : 0);
  for (;;) {
    const int fd = ::open(path.c_str(), flags);
    if (fd >= 0) return fd;
    if (errno == EPERM && (flags & O_NOATIME)) {
      flags &= ~O_NOATIME;  // not the file's owner
    } else if (errno == EINVAL && (flags & O_DIRECT)) {
      flags &= ~O_DIRECT;  // no direct I/O on this file system
    } else {
      return base::Fail(base::Error::FromErrno(errno, "open", path));
    }
  }
}

// Reads exactly len bytes at offset; a short file is an error (its stale buffer bytes must
// never be sent).
base::Error ReadChunk(int fd, char* buf, std::int64_t len, std::int64_t offset) {
  std::int64_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, buf + done, static_cast<std::size_t>(len - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (n == 0) return base::Error::UnexpectedEOF();
    done += n;
  }
  return {};
}

// The outcome of handing one chunk to an idle chunk worker.
enum class HandOff { kDone, kStopped };

// Waits on the queue of idle chunk workers: the next worker that turns idle wakes this file
// worker alone. The request is placed in that worker's inbox and this returns at once, to
// read the next chunk while the worker wakes.
HandOff HandToWorker(AgentEnv& env, ChunkRequest& req) {
  IdleQueue* workers = ChunkWorkers(env);
  for (;;) {
    if (env.shutdown.IsClosed() || workers == nullptr) return HandOff::kStopped;
    std::shared_ptr<Inbox> inbox;
    const auto got = workers->Recv(inbox, env.shutdown);
    if (got != base::RecvStatus::kValue) return HandOff::kStopped;
    WorkItem item{std::move(req)};
    if (inbox->TrySend(item)) return HandOff::kDone;
    // That worker has ended (shutdown); the request is still ours.
    req = std::move(std::get<ChunkRequest>(item));
  }
}

// What the data step reads of a file's attributes, all at once on its descriptor: every
// attribute with its value (velmark.metadata2 among them, read on its own when the file
// system does not list it), the attribute word and creation time of its velmark.kbpstat
// record, and the file id of the signature an earlier migration left.
struct PrimaryAttributes {
  std::vector<XattrEntry> xattrs;
  KbpstatWord record;
  std::string metadata2;
  std::string earlier_id;
};

const XattrEntry* FindAttribute(const std::vector<XattrEntry>& xattrs, std::string_view name) {
  for (const XattrEntry& e : xattrs)
    if (e.name == name) return &e;
  return nullptr;
}

void SetAttribute(std::vector<XattrEntry>& xattrs, std::string_view name, const std::string& value) {
  for (XattrEntry& e : xattrs) {
    if (e.name != name) continue;
    e.value = value;
    return;
  }
  xattrs.insert(xattrs.begin(), XattrEntry{std::string(name), value});
}

base::Result<PrimaryAttributes> ReadPrimaryAttributes(int fd, const std::string& path) {
  PrimaryAttributes out;
  auto all = ReadAllXattrs(fd);
  if (!all) {
    qlog::Errorf("Failed to upload file metadata for file %s, could not get list of xattr from file , error = %s\n",
                 path, all.error());
    return base::Fail(all.error());
  }
  out.xattrs = std::move(*all);
  if (const XattrEntry* e = FindAttribute(out.xattrs, KbpstatXattr))
    out.record = KbpstatWordOf(std::span(reinterpret_cast<const std::uint8_t*>(e->value.data()), e->value.size()));
  if (const XattrEntry* e = FindAttribute(out.xattrs, CbvSigXattr)) out.earlier_id = CbvSigFileIdOf(e->value);
  if (const XattrEntry* e = FindAttribute(out.xattrs, Metadata2Xattr)) {
    out.metadata2 = e->value;
  } else {
    auto v = ReadXattr(fd, Metadata2Xattr);
    if (!v) {
      qlog::Errorf("Could not get xattr %s from file %s, error = %s\n", Metadata2Xattr, path, v.error());
      return base::Fail(v.error());
    }
    out.metadata2 = *v;
    out.xattrs.push_back(XattrEntry{Metadata2Xattr, std::move(*v)});
  }
  return out;
}

}  // namespace

base::Result<MigratedData> SendFileData(AgentEnv& env, const std::string& volume, const std::string& path, const struct stat& st,
                                        int /*worker_id*/, const RunKey& run,
                                        const std::shared_ptr<StatusData>& status, const AdditionalInfo& extras,
                                        std::string* earlier_id) {
  auto fail = [](base::Error err) { return base::Fail(std::move(err)); };
  const std::uint64_t run_id = run.RunId;  // the commit, undo and delete calls name the run by its id alone
  qlog::Debugf("SendFileData: RunId %d : Migrate file %s", run_id, path);

  // Everything below works on the open file: one open, then its attributes, read once. The
  // file must still be what `st` showed when it was examined: that is checked on the open file
  // once its data has been read and committed, so that a file grown, cut or replaced since is
  // never signed, stubbed or deleted.
  // A file of at least one chunk is read around the page cache: its data is on its way off
  // the volume, and through the cache every read would allocate pages, the primary's deletion
  // free them again, and what the server's users read be pushed out.
  const bool around_cache = st.st_size >= env.ChunkBytes();
  const auto opened = OpenSource(path, around_cache);
  if (!opened) {
    qlog::Errorf("Failed to open file %s with error %s", path, opened.error());
    return fail(opened.error());
  }
  Fd fd(*opened);
  bool direct = around_cache && (::fcntl(fd.get(), F_GETFL) & O_DIRECT) != 0;
  const FileIdentity examined = IdentityOf(st);
  const shared::TimeStampPair times = {shared::FileTime{st.st_atim.tv_sec, st.st_atim.tv_nsec},
                                       shared::FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
  base::Result<PrimaryAttributes> attributes = ReadPrimaryAttributes(fd.get(), path);
  if (!attributes) return fail(attributes.error());
  if (earlier_id) *earlier_id = attributes->earlier_id;
  const KbpstatWord record = attributes->record;
  const auto word = static_cast<std::uint32_t>(record.word);
  if (extras.ShadowVolume.empty() && (word & (KbpstatAttributeBits::MigrateInhibit | KbpstatAttributeBits::Migrated))) {
    const std::string msg = base::Sprintf(
        "File %s has migrate_inhibit property set, or is already migrated. Aborting file migrate.", path);
    qlog::Errorf("%s", msg);
    return fail(base::Error::New(msg));
  }
  auto offline = [&]() {
    if (status) MarkStatusAsFailed(*status, "volume offline");
    const std::string msg = base::Sprintf("Volume is offline for run id %d.", run_id);
    qlog::Errorf("%s", msg);
    return base::Error::New(msg);
  };
  if (IsVolumeOffline(volume)) return fail(offline());

  const std::int64_t c = env.ChunkBytes();
  if (c <= 0) return fail(base::Error::New(base::Sprintf("invalid chunk size %d", c)));
  const std::int64_t size = st.st_size;
  const std::int64_t n = size / c + (size % c ? 1 : 0);
  auto results = std::make_shared<base::Chan<ChunkInfo>>(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
  auto wg = std::make_shared<base::WaitGroup>();
  const shared::EABlob blob{.ChunkSize = static_cast<std::uint64_t>(c), .FileSize = static_cast<std::uint64_t>(size),
                            .FileID = {}, .Version = 1};

  // From here on every return puts the file's times back.
  struct RestoreTimes {
    int fd;
    const std::string& path;
    const shared::TimeStampPair& times;
    bool done = false;
    void Now() {
      if (done) return;
      done = true;
      if (auto err = shared::SetFileTimeStamps(fd, path, times))
        qlog::Errorf("Could not restore accesstime for file %s in error scenario %s", path, err);
    }
    ~RestoreTimes() { Now(); }
  };
  MigratedData out;
  {
    RestoreTimes restore{fd.get(), path, times};

    // Read through the cache, a file of several chunks is read once, front to back: the
    // system is told so, and each chunk's successor is asked for before the chunk itself is
    // read, so that its pages are being fetched (several requests at once) while this chunk
    // is read and handed over. Hints only: a failure changes nothing.
    if (size > c && !direct) {
      (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      (void)::posix_fadvise(fd.get(), 0, c, POSIX_FADV_WILLNEED);
    }

    // Hand the chunks over one by one; stop early on a failed read, an offline volume or shutdown.
    std::int64_t handed = 0;
    base::Error stop_err;
    auto stopping = [&] {
      auto err = base::Error::New(base::Sprintf("The agent is stopping, migration of file %s is abandoned", path));
      qlog::Errorf("%v", err);
      return err;
    };
    for (std::int64_t offset = 0; offset < size; offset += c) {
      if (IsVolumeOffline(volume)) {
        stop_err = offline();
        break;
      }
      const std::int64_t length = std::min(c, size - offset);
      // A file shorter than one chunk is read into a buffer of its own size: a pooled one is a
      // whole chunk, and the pool gives its buffers back whenever none is lent. A pooled one
      // is taken only with a slot among the uploads in flight.
      ChunkBuffer buf;
      UploadSlot slot;
      if (size < c) {
        buf = std::make_unique<ChunkData>(static_cast<std::size_t>(length));
      } else {
        slot = env.TakeUploadSlot();
        if (!slot) {
          stop_err = stopping();
          break;
        }
        buf = env.ChunkBuffers().Get();
        if (!buf || static_cast<std::int64_t>(buf->size()) < length) buf = std::make_unique<ChunkData>(c);
      }
      qlog::Debugf("Got data of size %d", c);
      if (offset + c < size && !direct) (void)::posix_fadvise(fd.get(), offset + c, std::min(c, size - offset - c), POSIX_FADV_WILLNEED);
      base::Error read_err;
      for (int attempt = 0; attempt < kReadTries; ++attempt) {
        read_err = ReadChunk(fd.get(), buf->data(), length, offset);
        // A direct read that the file system refuses (a length or place off its block size,
        // as the last chunk may be) is made again through the cache, as are those after it.
        if (direct && read_err.Errno() == EINVAL) {
          direct = ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_DIRECT) != 0;
          if (!direct) read_err = ReadChunk(fd.get(), buf->data(), length, offset);
        }
        if (!read_err || read_err.Is(base::ErrorCode::kUnexpectedEOF)) break;
      }
      if (read_err) {
        qlog::Debugf("Put data of size %d", length);
        env.ChunkBuffers().Put(std::move(buf));  // a small file's own is freed
        stop_err = read_err.Is(base::ErrorCode::kUnexpectedEOF)
                       ? base::Error::New(base::Sprintf("File %s became shorter while it was read for migration", path))
                       : read_err;
        qlog::Errorf("Failed to read chunk at offset %d of file %s, error = %v", offset, path, stop_err);
        break;
      }
      wg->Add();
      ChunkRequest req{.File = path, .Chunksize = length, .Offset = offset, .Run = run, .Wg = wg,
                       .Chunks = results,
                       .BufferPtr = std::move(buf), .Slot = std::move(slot)};
      // The lone chunk of a file is uploaded on this thread: a chunk worker would upload it
      // while this one only waits, at the cost of waking both.
      if (n == 1 && !env.shutdown.IsClosed()) {
        UploadChunk(env, req);
        ++handed;
        continue;
      }
      if (HandToWorker(env, req) == HandOff::kStopped) {
        env.ChunkBuffers().Put(std::move(req.BufferPtr));
        wg->Done();
        stop_err = stopping();
        break;
      }
      ++handed;
    }
    wg->Wait();

    ChunkArray chunks;
    bool failed = static_cast<bool>(stop_err);
    for (std::int64_t i = 0; i < handed; ++i) {
      ChunkInfo info;
      if (results->TryRecv(info) != base::RecvStatus::kValue) {
        qlog::Errorf("Failed to receive uploaded chunk's information, file upload for file %s will be aborted", path);
        failed = true;
        break;
      }
      if (info.ChunkUploadStatus == kChunkUploaded) {
        chunks.push_back(std::move(info));
        continue;
      }
      failed = true;
      if (IsVolumeOffline(volume)) {
        qlog::Errorf("Marking job failed since resource is offline %s", volume);
        if (status) MarkStatusAsFailed(*status, "volume offline");
      } else if (info.ChunkUploadStatus == kChunkServerError) {
        qlog::Errorf("Marking job paused since chunk upload error");
        if (status) MarkStatusAsPaused(*status, "kiv server failed to respond");
      } else {
        qlog::Errorf("Continuing with other files since chunk upload error %v for %s", info.ChunkUploadStatus, path);
      }
    }
    if (failed) {
      qlog::Errorf("Upload of one or more chunks have failed, file upload for file %s will be aborted", path);
      const base::Error del = DeleteChunks(env.Clock(), chunks, run_id);
      if (del)
        qlog::Errorf("Error while sending delete chunks request for file %s, run id %d to KIV, err = %s, abort %t", path,
                     run_id, del, IsChunkDeleteRefused(del));
      return fail(stop_err ? stop_err : base::Error::New("Aborting upload since data upload failed"));
    }
    SortByOffset(chunks);
    std::vector<shared::UUID> ids;
    ids.reserve(std::min<std::size_t>(chunks.size(), MaxCbvSigChunkIds));
    for (const auto& ch : chunks) {
      auto id = shared::UUID::ParseCanonical(ch.ChunkNo);
      if (!id) {
        qlog::Errorf("Failed to convert the Chunk ID %s provided by KIV for file %s into uuid, err = %s", ch.ChunkNo,
                     path, id.error());
        const base::Error del = DeleteChunks(env.Clock(), chunks, run_id);
        if (del)
          qlog::Errorf("Failed to delete chunks from KIV for file %s error - %s, abort %t", path, del, IsChunkDeleteRefused(del));
        return fail(id.error());
      }
      if (ids.size() < MaxCbvSigChunkIds) ids.push_back(*id);
    }
    ChunkCommitData commit{.JobId = run_id, .FileId = {}, .Entries = {}};
    commit.Entries.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i)
      commit.Entries.push_back({chunks[i].ChunkNo, static_cast<std::int64_t>(i + 1)});

    base::Result<std::string> committed = NotifyMetaDataOnUploadFinishSplit(env.Clock(), commit, path, run_id);
    if (!committed) {
      qlog::Errorf("Failed to send metadata for commit of file %s error - %v", path, committed.error());
      const std::string left = CommitFailureFileId(committed.error());
      if (left == kUnreachableFileId) {
        qlog::Errorf("Marking job paused since not able to contact kiv metadata service");
        if (status) MarkStatusAsPaused(*status, "kiv server failed to respond");
      }
      Undo(env.Clock(), UndoState::kChunks, chunks, left, run_id);
      return fail(committed.error());
    }
    const std::string& file_id = *committed;
    // The file must still be as it was examined, before it was opened: asked once its commit
    // is made, right before its signature is written, so that nothing done to it while its
    // chunks and its commit were on their way goes unseen. A change that leaves the size and
    // the modification time as they were (new attributes or mode, data written with its times
    // put back) shows in the change time alone, which the signature's write moves next.
    // What the server holds of a file that changed goes as it did before the commit, its
    // chunks, and then its committed file.
    auto changed = [&](bool logged) {
      base::Error err = base::Error::New(base::Sprintf("File %s changed while it was migrated", path));
      if (logged) {
        qlog::Errorf("%v", err);
        qlog::Errorf("Upload of one or more chunks have failed, file upload for file %s will be aborted", path);
      }
      const base::Error del = DeleteChunks(env.Clock(), chunks, run_id);
      if (del)
        qlog::Errorf("Error while sending delete chunks request for file %s, run id %d to KIV, err = %s, abort %t", path,
                     run_id, del, IsChunkDeleteRefused(del));
      Undo(env.Clock(), UndoState::kCommitted, {}, file_id, run_id);
      return fail(std::move(err));
    };
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0 || !(IdentityOf(now) == examined)) return changed(true);
    // The identity the primary must still show when it is deleted. Putting the times back
    // changes the change time, so it is done now, and only when the reading moved them.
    const struct timespec atime = times[0].Timespec();
    const struct timespec mtime = times[1].Timespec();
    if (now.st_atim.tv_sec == atime.tv_sec && now.st_atim.tv_nsec == atime.tv_nsec &&
        now.st_mtim.tv_sec == mtime.tv_sec && now.st_mtim.tv_nsec == mtime.tv_nsec) {
      restore.done = true;
    } else {
      restore.Now();
      if (::fstat(fd.get(), &now) != 0 || now.st_size != st.st_size) return changed(false);
    }
    out.after = IdentityOf(now);

    base::Result<std::string> signature =
        BuildFileSignatureFrom(file_id, path, ids, blob, attributes->metadata2);
    base::Error signed_err = signature ? WriteFileSignature(path, *signature, word, fd.get()) : signature.error();
    if (signed_err) {
      Undo(env.Clock(), UndoState::kCommitted, chunks, file_id, run_id);
      return fail(signed_err);
    }
    // Writing the signature moved the change time; a file whose data also moved keeps the
    // identity of the read, which the stub step will not find again.
    if (struct stat marked {}; ::fstat(fd.get(), &marked) == 0) {
      FileIdentity id = IdentityOf(marked);
      id.ctime = out.after.ctime;
      if (id == out.after) out.after.ctime = marked.st_ctim;
      out.times = shared::TimeStampPair{shared::FileTime{marked.st_atim.tv_sec, marked.st_atim.tv_nsec},
                                        shared::FileTime{marked.st_mtim.tv_sec, marked.st_mtim.tv_nsec}};
    }
    // The attributes as read, with the signature just written in place of an earlier one.
    out.xattrs = std::move(attributes->xattrs);
    SetAttribute(out.xattrs, CbvSigXattr, *signature);
    if (const base::Error md = UploadFileMetadata(env.Clock(), run, file_id, path, out.xattrs)) {
      if (IsMetadataUnreachable(md)) {
        qlog::Errorf("Marking job paused since upload file metadata failed");
        if (status) MarkStatusAsPaused(*status, "kiv server failed to respond");
      }
      qlog::Errorf("Failed to upload metadata for file %s error - %s", path, md);
      Undo(env.Clock(), UndoState::kCommitted, chunks, file_id, run_id);
      // The file stays: writing its signature may have cleared its read-only bits.
      (void)RestoreReadOnlyBits(fd.get(), path, word);
      return fail(md);
    }
    qlog::Debugf("Migrated file %s", path);
    out.file_id = file_id;
    out.attribute_word = word;
    out.created = record.created;
    out.chunks = std::move(chunks);
  }
  return out;
}

}  // namespace agents
