// WriteRecalledChunkTaskT: one verified chunk written at its place in the temporary file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/gofmt.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/recall/recalldispatcher.h"
#include "clients/jex/agents/recall/recallworker.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

// Prefix of each log line that Execute writes.
constexpr std::string_view kName = "WriteRecalledFileChunkTaskT::Execute";

// Writes all of `data` at `offset`, resuming after short writes.
base::Error WriteAllAt(int fd, std::span<const char> data, std::uint64_t offset, const std::string& path) {
  // pwrite may write fewer bytes than asked, so the span and the offset both advance by what was
  // written, and the rest lands at its own place; EINTR retries with nothing moved.
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write", path);
    }
    // A write of zero bytes with data left would loop for ever, so it ends the write as an error.
    if (n == 0) return base::Error::New("write " + path + ": no progress");
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

// Closes only a descriptor the input owns; Execute sets fd to -1 when it takes it, so it is never
// closed twice, and shared_fd is never closed here.
WriteRecalledChunkInputT::~WriteRecalledChunkInputT() {
  if (fd >= 0) ::close(fd);
}

std::uint64_t ExpectedChunkSize(std::uint64_t ordinal, std::uint64_t chunk_size, std::uint64_t file_size) {
  // total is the chunk count rounded up; chunk_size must not be zero. Example: file_size 10,
  // chunk_size 4 gives total 3, so ordinals 0 and 1 expect 4 and ordinal 2 expects 10 % 4 = 2.
  // With file_size 8 there is no remainder, and every ordinal expects 4.
  const std::uint64_t total = file_size / chunk_size + (file_size % chunk_size != 0);
  if (ordinal + 1 >= total && file_size % chunk_size != 0) return file_size % chunk_size;
  return chunk_size;
}

void WriteRecalledChunkTaskT::Describe(std::string& out, bool) const {
  base::AppendSprintf(out, "&{write of chunk %s at %d to %s}", in_->chunkID, in_->chunkOffsetInd, in_->fileName);
}

// Every path puts exactly one result on out_ and then hands the buffer back, whether the write
// failed or not.
void WriteRecalledChunkTaskT::Execute(std::span<const std::any>) {
  WriteRecalledChunkInputT& in = *in_;
  qlog::Debugf("%s: start write, fileName: %s, chunkID: %s, offset: %d\n", kName, in.fileName, in.chunkID, in.chunkOffsetInd);

  shared::WriteChunkOutputT out;
  out.FileID = in.fileID;
  out.ChunkOffsetInd = in.chunkOffsetInd;
  out.ChunkID = in.chunkID;

  const std::uint64_t expected = ExpectedChunkSize(in.chunkOffsetInd, in.chunkSize, in.fileSize);
  qlog::Debugf("Expected data size for chunk id %s is %u for file %s", in.chunkID, expected, in.fileName);

  int fd = -1;
  bool borrowed = false;  // fd is the recall's own, not the task's to close
  // The bytes written come straight from the download's verified buffer; a chunk shorter than
  // its place in the file fails, so no byte that was not downloaded can reach the file.
  if (in.Data.empty() || in.Data.size() < expected) {
    out.Err = shared::ErrorT(shared::ErrCodeChunkRead,
                             base::Sprintf("Error reading data from cloud chunk for file %s, err: %s", in.fileName,
                                           base::Sprintf("chunk %s holds %d bytes, expected %d", in.chunkID,
                                                         in.Data.size(), expected)));
  } else {
    // The byte offset is the ordinal times the chunk size; for example, ordinal 2 with chunk_size
    // 4 starts at byte 8.
    const std::uint64_t position = in.chunkOffsetInd * in.chunkSize;
    qlog::Debugf("Writing chunk % d at position %u for file %s", in.chunkOffsetInd, position, in.fileName);
    // The recall's own descriptor when it gave one: no second open of the file.
    borrowed = in.fd < 0 && in.shared_fd >= 0;
    // An owned descriptor is taken, and the task closes it below. Otherwise the borrowed one is
    // used. Otherwise the file is opened by name with O_NOFOLLOW and without O_CREAT, so a symlink
    // is not followed and the file must already exist.
    fd = in.fd >= 0  ? std::exchange(in.fd, -1)
         : borrowed ? in.shared_fd
                    : ::open(in.fileName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      out.Err = shared::ErrorT(shared::ErrCodeTempFileOpen,
                               base::Sprintf("Error opening file: %s, err: %s", in.fileName,
                                             base::Error::FromErrno(errno, "open", in.fileName)));
    } else if (auto err = WriteAllAt(fd, in.Data.first(expected), position, in.fileName)) {
      out.Err = shared::ErrorT(shared::ErrCodeChunkWrite,
                               base::Sprintf("Recall Write chunk data response unsucessful, err: %s", err));
    } else {
      qlog::Debugf("Recall Write chunk data response successful, expected %u length and written %u for chunk %s for file %s\n",
                   expected, expected, in.chunkID, in.fileName);
    }
  }
  if (!out.Err.Success()) qlog::Errorf("%s: %s", kName, out.Err);
  // Closes only a descriptor the task opened or took, never the borrowed one.
  if (fd >= 0 && !borrowed) ::close(fd);

  out_->Put(std::move(out));
  qlog::Debugf("%s: Will release buffer for %s %s %u\n", kName, in.fileName, in.chunkID, in.chunkOffsetInd);
  // The span is cleared before the buffer goes back to the pool, so no view into a buffer that
  // another download may reuse is left behind.
  in.Data = {};
  in.ChunkPool->Put(std::move(in.ChksumBuf));
  qlog::Debugf("%s: Released buffer for %s %s %u\n", kName, in.fileName, in.chunkID, in.chunkOffsetInd);
}

}  // namespace agents
