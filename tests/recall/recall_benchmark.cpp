// Throughput of the recall data path (download + SHA-256 check + write) against a baseline
// that fetches the same chunks from lmqsim, checks their SHA-256 and writes them with the same
// parallelism (20 threads, the download pool's size), each file flushed once at its end as a
// recall does before it renames. Both write onto the same wuqfs primary volume. The baseline's
// files are made at their size before its clock starts; each chunk's write opens its file, as
// a recall's write does, so that 20,000 files never hold 20,000 descriptors at once.
//
//   recall_benchmark [small_files=2000] [small_kib=64] [big_files=8] [big_mib=256] [small_folders=1]
//
// The many-small-files case: recall_benchmark 20000 4 0 1 (big_files 0 leaves the big
// workload out).
//
// The small files lie in one folder unless small_folders spreads them (file f in folder
// f % small_folders), for both the recall and the baseline: every create and rename in a
// folder holds that folder's lock in the kernel, so one folder measures that serialisation.
//
// Prints one line per workload with both rates in MB/s and their ratio (recall / baseline).
// Beside them, on the recalled files: reading them through wuqfs with an MD5 of each chunk
// (50 threads), and, for files shorter than a chunk, rsync -aX of them into a plain folder;
// and the recall's files/s, the chunk buffers it mapped, HTTP requests and FUSE requests per file;
// for those files also rsync's FUSE requests per file, and the processor time per file of the
// recall (this process) and wuqfs together against rsync's and wuqfs's in the copy, with the
// share of rsync's rate the recall would reach at the same busy share, and how much of the
// agent's time was in user mode (its code and libraries) with the share the recall would reach
// were that time nothing (the most a change to its code can bring), beside the same figures
// for the recall's volume steps alone (the calls it makes on the volumes for each file, made on
// stubs of their own with nothing else: the least a recall taking those steps costs here, see
// VolumeSteps) and what the agent and wuqfs spent above them, and beside rsync -aX
// --remove-source-files moving the recalled files onto the secondary (a move between the
// volumes, the volume work closest to a recall's: the data written whole, and no server) with
// the share of its rate the recall would reach at the same busy share; and wuqfs's processor time per
// FUSE request it served in the recall and in the copy. The volumes' backing store is in
// memory, and the share-mode database is open, as on a file server.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/recall/recalldispatcher.h"
#include "clients/jex/agents/recall/recallworker.h"
#include "clients/jex/agents/recall/recall_tasks.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"
#include "tests/bench_peers.h"
#include "tests/recall/recall_env.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Workload {
  std::string name;
  std::size_t files;
  std::size_t bytes;
  std::uint64_t chunk_size;
  std::size_t folders;  // files are spread over this many folders

  // The path of file f below the workload's folder (or the baseline's).
  std::string Rel(const std::string& top, std::size_t f) const {
    return top + "/" + std::to_string(f % folders) + "/" + std::to_string(f);
  }
};

// Fetches, verifies and writes every chunk of the stubs with 20 threads; returns seconds.
double Baseline(recalltest::Env& env, const std::vector<recalltest::Stub>& stubs, const Workload& w) {
  struct Job {
    std::size_t file;
    std::size_t index;
  };
  std::vector<Job> jobs;
  std::vector<std::string> paths;
  std::vector<std::atomic<std::size_t>> left(stubs.size());
  for (std::size_t f = 0; f < stubs.size(); ++f) {
    paths.push_back(env.P(w.Rel("baseline", f)));
    const int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(w.bytes)) != 0) std::abort();
    ::close(fd);
    left[f] = stubs[f].chunk_ids.size();
    for (std::size_t i = 0; i < stubs[f].chunk_ids.size(); ++i) jobs.push_back({f, i});
  }
  auto client = httpclient::HttpClient();
  const std::string url = "https://" + env.Sim().Https() + "/api/v1/objects/download_chunk";
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&] {
      std::vector<char> buffer(shared::ChunkBufferSize);
      for (std::size_t j; (j = next++) < jobs.size();) {
        const Job job = jobs[j];
        const std::string& id = stubs[job.file].chunk_ids[job.index];
        httpclient::Request r;
        r.url = url;
        r.headers = {{"Content-Type", "application/json"}, {"Authorization", "test-token"},
                     {"LMQ-Arg", "{\"chunkid\":\"" + id + "\"}"}};
        r.body_into = std::span<char>(buffer.data(), buffer.size());
        auto resp = client->Post(r);
        if (!resp || resp->status != 200) {
          failed = true;
          continue;
        }
        const std::size_t n = std::min(resp->body_size, buffer.size());
        if (shared::ChunkDownloadChecksum({buffer.data(), n}) != nlohmann::json::parse(resp->HeaderValue("LMQ-Arg"))["checksum"])
          failed = true;
        const int fd = ::open(paths[job.file].c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::pwrite(fd, buffer.data(), n, static_cast<off_t>(job.index * w.chunk_size)) != static_cast<ssize_t>(n))
          failed = true;
        if (--left[job.file] == 0 && fd >= 0) ::fsync(fd);
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "baseline: a chunk failed\n");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Recalls every stub with up to 50 files at once (the file pool's default); returns seconds.
double Recall(recalltest::Env& env, const std::vector<recalltest::Stub>& stubs, const Workload& w) {
  std::atomic<std::size_t> next{0}, bad{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min<std::size_t>(50, stubs.size()); ++t) {
    threads.emplace_back([&] {
      for (std::size_t f; (f = next++) < stubs.size();) {
        const std::string rel = w.Rel(w.name, f);
        if (agents::RecallFile(agents::CurrentEnv(), env.P(rel), stubs[f].path, 1, env.PrimaryRoot()) != agents::RecallStatus::kRecalled) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (bad) std::fprintf(stderr, "recall: %zu files failed\n", bad.load());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The volume's part of a recall alone: the calls a recall makes on the volumes for each small
// file, in its order, with up to 50 files at once, and nothing else (no server, no check of the
// data, no log). The stub looked at and its .cbvsig read; the file created under a temporary
// name in its folder (held open, as the recall holds it), given its attribute record and its
// data; the stub's attributes listed and read; the file given three attributes and its times,
// synced, renamed into place and the folder synced; the stub looked at and removed. Its
// processor time per file, with wuqfs's, is the least a recall that takes these steps can cost
// here. Returns seconds; `rel(f)` is file f's path below the primary.
template <typename Rel>
double VolumeSteps(recalltest::Env& env, const std::vector<recalltest::Stub>& stubs, Rel rel, std::size_t bytes,
                   std::atomic<bool>& failed) {
  std::map<std::string, int> folders;  // the primary folders, open
  for (std::size_t f = 0; f < stubs.size(); ++f) {
    const std::string folder = std::filesystem::path(env.P(rel(f))).parent_path();
    if (!folders.count(folder)) folders[folder] = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  const std::string data = recalltest::RandomBytes(bytes, 7);
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min<std::size_t>(50, stubs.size()); ++t) {
    threads.emplace_back([&] {
      char value[1024], list[1024];
      for (std::size_t f; (f = next++) < stubs.size();) {
        const std::string& stub = stubs[f].path;
        const std::filesystem::path path(env.P(rel(f)));
        const int folder = folders.at(path.parent_path());
        const std::string name = path.filename(), temporary = name + ".download";
        struct stat st {};
        const ssize_t sig = ::lgetxattr(stub.c_str(), ".cbvsig", value, sizeof value);
        if (::lstat(stub.c_str(), &st) != 0 || sig < 0) {
          failed = true;
          continue;
        }
        const std::string cbvsig(value, static_cast<std::size_t>(sig));
        const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
          failed = true;
          continue;
        }
        std::map<std::string, std::string> xattrs;
        const ssize_t listed = ::llistxattr(stub.c_str(), list, sizeof list);
        for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(list + at)) + 1) {
          if (std::string_view(list + at) == ".cbvsig") continue;
          const ssize_t n = ::lgetxattr(stub.c_str(), list + at, value, sizeof value);
          if (n >= 0) xattrs[list + at] = std::string(value, static_cast<std::size_t>(n));
        }
        const std::string& record = xattrs["velmark.kbpstat"];
        const std::string& rights = xattrs["velmark.metadata2"];
        const timespec times[2] = {st.st_atim, st.st_mtim};
        bool ok = ::fsetxattr(fd, "velmark.kbpstat", record.data(), record.size(), 0) == 0 &&
                  ::pwrite(fd, data.data(), bytes, 0) == static_cast<ssize_t>(bytes) &&
                  ::fsetxattr(fd, ".cbvsig", cbvsig.data(), cbvsig.size(), 0) == 0 &&
                  ::fsetxattr(fd, "velmark.metadata2", rights.data(), rights.size(), 0) == 0 &&
                  ::fsetxattr(fd, "velmark.kbpstat", record.data(), record.size(), 0) == 0 &&
                  ::futimens(fd, times) == 0 && ::fsync(fd) == 0 &&
                  ::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0;
        (void)::fsync(folder);
        ok = ok && ::lstat(stub.c_str(), &st) == 0 && ::unlink(stub.c_str()) == 0;
        ::close(fd);
        if (!ok) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& [path, fd] : folders) ::close(fd);
  return seconds;
}

// Reads each file through wuqfs in chunks and computes each chunk's MD5, 50 files at a time.
double ReadAndHash(recalltest::Env& env, const Workload& w) {
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min<std::size_t>(50, w.files); ++t) {
    threads.emplace_back([&] {
      std::vector<char> buf(w.chunk_size);
      for (std::size_t f; (f = next++) < w.files;) {
        const int fd = ::open(env.P(w.Rel(w.name, f)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
          unsigned char md[EVP_MAX_MD_SIZE];
          unsigned int len = 0;
          EVP_Digest(buf.data(), static_cast<std::size_t>(n), md, &len, EVP_md5(), nullptr);
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t HttpRequests(recalltest::Env& env) {
  std::uint64_t n = 0;
  const auto counts = nlohmann::json::parse(env.Sim().ControlCall("GET", "/control/counts"));
  for (const auto& [path, count] : counts.items()) n += count.get<std::uint64_t>();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, std::size_t d) { return argc > i ? static_cast<std::size_t>(std::atoll(argv[i])) : d; };
  const std::vector<Workload> workloads = {
      {"small", arg(1, 2000), arg(2, 64) * 1024, 4096 * 1024, std::max<std::size_t>(1, arg(5, 1))},
      {"big", arg(3, 8), arg(4, 256) * 1024 * 1024, 4096 * 1024, 1},
  };
  // The agent's log lines (failures of single chunks) would mix with the results.
  qlog::QlogInit({.File = ::open("/dev/null", O_WRONLY | O_CLOEXEC), .Level = "Error", .Component = "BENCH"});
  // The volumes' backing store in memory, as the migration's benchmark has it: on a disk,
  // creating thousands of small files is mostly the disk file system's inode allocation, which
  // wuqfs's processor time would then count, and not what this measures.
  const std::string backing = benchpeers::MemoryFolder();
  std::printf("the file system's backing store is in %s: the figures are the agent's and wuqfs's, not the disk's\n",
              backing.c_str());
  auto env = recalltest::Env::Start({.parent = backing, .server_cpus = benchpeers::KeepServerApart(workloads[1].files > 0)});
  // The share-mode database, as the agent on a file server has it (the recall enters and clears
  // its record of each stub); without it each recall only logs that it could not.
  std::filesystem::create_directories(env->Fs().Root() + "/var/lib/samba");
  if (agents::CurrentEnv().share_locks.Open()) {
    std::fprintf(stderr, "share-mode database did not open\n");
    return 1;
  }
  agents::InitRecallDispatcher(agents::CurrentEnv().recall_pools);
  for (const auto& w : workloads) {
    if (w.files == 0) continue;
    for (std::size_t d = 0; d < w.folders; ++d) {
      std::filesystem::create_directories(env->P(w.name + "/" + std::to_string(d)));
    }
    std::vector<recalltest::Stub> stubs;
    for (std::size_t f = 0; f < w.files; ++f) {
      stubs.push_back(env->MakeStub(w.Rel(w.name, f), recalltest::RandomBytes(w.bytes, f), {.chunk_size = w.chunk_size}));
    }
    for (std::size_t d = 0; d < w.folders; ++d) {
      std::filesystem::create_directories(env->P("baseline/" + std::to_string(d)));
    }
    ::sync();
    const double mb = static_cast<double>(w.files * w.bytes) / 1e6;
    benchpeers::Mark(w.name + " baseline");
    const double base = Baseline(*env, stubs, w);
    // The recall starts as the baseline did, with no written file of the other phase still
    // cached: on a virtual machine whose host takes back the guest's free memory, writing into
    // pages other than the ones the baseline just freed costs several times more.
    std::filesystem::remove_all(env->P("baseline"));
    ::sync();
    env->Sim().ClearRequests();
    benchpeers::TakeFuseCounts(env->Fs());
    benchpeers::Mark(w.name + " recall");
    const std::size_t mapped_before = agents::ChunkBufferPool().Made();
    const benchpeers::OwnCpu self_before = benchpeers::SelfCpu();
    const double fs_before = benchpeers::ProcessCpu(env->Fs().Pid());
    const double recall = Recall(*env, stubs, w);
    const benchpeers::OwnCpu self_after = benchpeers::SelfCpu();
    const double recall_user = self_after.user - self_before.user;
    const benchpeers::SideCpu recall_cpu{.program = self_after.total - self_before.total,
                                         .volume = benchpeers::ProcessCpu(env->Fs().Pid()) - fs_before};
    const std::size_t mapped = agents::ChunkBufferPool().Made() - mapped_before;
    const auto fuse = benchpeers::TakeFuseCounts(env->Fs());
    const std::uint64_t http = HttpRequests(*env);
    ::sync();
    benchpeers::Mark(w.name + " read+MD5");
    const double hashed = ReadAndHash(*env, w);
    std::atomic<bool> failed{false};
    const bool small = w.bytes < w.chunk_size;
    benchpeers::TakeFuseCounts(env->Fs());
    const double copy_fs_before = benchpeers::ProcessCpu(env->Fs().Pid()), copy_before = benchpeers::EndedChildrenCpu();
    const double copied = small ? benchpeers::Rsync(env->P(w.name), failed) : 0;
    const benchpeers::SideCpu rsync_cpu{.program = benchpeers::EndedChildrenCpu() - copy_before,
                                        .volume = benchpeers::ProcessCpu(env->Fs().Pid()) - copy_fs_before};
    const auto rsync_fuse = benchpeers::TakeFuseCounts(env->Fs());
    if (failed) std::fprintf(stderr, "rsync failed\n");
    // The same volume work done by rsync: the recalled files moved from the primary onto the
    // secondary, each read, written whole under a temporary name, renamed and its source removed.
    benchpeers::Moved move;
    std::size_t move_left = 0;
    if (small) {
      const std::string to = env->S(w.name + "-move");
      std::filesystem::create_directories(to);
      ::sync();
      benchpeers::Mark(w.name + " rsync move");
      move = benchpeers::RsyncMove(env->Fs(), env->P(w.name), to, w.files, failed);
      for (std::size_t f = 0; f < w.files; ++f) move_left += std::filesystem::exists(env->P(w.Rel(w.name, f)));
      std::filesystem::remove_all(to);
      if (failed) std::fprintf(stderr, "the rsync move failed\n");
    }
    // The volume's part of the recall alone, on stubs of its own.
    benchpeers::SideCpu steps_cpu;
    std::uint64_t steps_requests = 0;
    if (small) {
      const std::string top = w.name + "-steps";
      for (std::size_t d = 0; d < w.folders; ++d) std::filesystem::create_directories(env->P(top + "/" + std::to_string(d)));
      std::vector<recalltest::Stub> copies;
      for (std::size_t f = 0; f < w.files; ++f)
        copies.push_back(env->MakeStub(w.Rel(top, f), recalltest::RandomBytes(w.bytes, f), {.chunk_size = w.chunk_size}));
      ::sync();
      benchpeers::TakeFuseCounts(env->Fs());
      benchpeers::Mark(w.name + " volume steps");
      const double self = benchpeers::SelfCpu().total, fs = benchpeers::ProcessCpu(env->Fs().Pid());
      (void)VolumeSteps(*env, copies, [&](std::size_t f) { return w.Rel(top, f); }, w.bytes, failed);
      steps_cpu = {.program = (benchpeers::SelfCpu().total - self) / static_cast<double>(w.files),
                   .volume = (benchpeers::ProcessCpu(env->Fs().Pid()) - fs) / static_cast<double>(w.files)};
      steps_requests = benchpeers::Total(benchpeers::TakeFuseCounts(env->Fs()));
      if (failed) std::fprintf(stderr, "the volume steps failed\n");
      std::filesystem::remove_all(env->P(top));
    }
    benchpeers::Mark(w.name + " end");
    const double files = static_cast<double>(w.files);
    std::printf("%-6s %5zu files x %9zu bytes: recall %8.1f MB/s (%.0f files/s), baseline %8.1f MB/s, ratio %.2f\n",
                w.name.c_str(), w.files, w.bytes, mb / recall, files / recall, mb / base, base / recall);
    std::printf("       read+MD5 of the recalled files %8.1f MB/s, ratio %.2f", mb / hashed, hashed / recall);
    if (small) std::printf("; rsync -aX of them %8.1f MB/s, ratio %.2f", mb / copied, copied / recall);
    std::printf("\n       chunk buffers mapped during the recall %zu; HTTP requests per file %.2f; FUSE requests per file %.1f (%s)\n",
                mapped, static_cast<double>(http) / files, static_cast<double>(benchpeers::Total(fuse)) / files,
                benchpeers::PerFile(fuse, w.files).c_str());
    if (small) {
      std::printf("       FUSE requests per file of rsync -aX %.1f (%s)\n", static_cast<double>(benchpeers::Total(rsync_fuse)) / files,
                  benchpeers::PerFile(rsync_fuse, w.files).c_str());
      const benchpeers::SideCpu recall_per_file{.program = recall_cpu.program / files, .volume = recall_cpu.volume / files};
      const benchpeers::SideCpu rsync_per_file{.program = rsync_cpu.program / files, .volume = rsync_cpu.volume / files};
      benchpeers::PrintSameShare("recall", recall_per_file, rsync_per_file);
      benchpeers::PrintUserBound("recall", recall_user / files, recall_per_file, rsync_per_file);
      benchpeers::PrintFloor("recall", steps_cpu, steps_requests, w.files, recall_per_file, rsync_per_file);
      benchpeers::PrintMove("recall",
                            "of the recalled files onto the secondary (a move between the volumes: the data written "
                            "as a recall writes it, no server)",
                            move, w.files, move_left, recall_per_file);
    }
    std::printf("       wuqfs CPU per request: recall %.1f us", benchpeers::MicrosPerRequest(recall_cpu.volume, fuse));
    if (small) std::printf(", rsync -aX %.1f us", benchpeers::MicrosPerRequest(rsync_cpu.volume, rsync_fuse));
    std::printf("\n");
    std::fflush(stdout);
    std::filesystem::remove_all(env->P(w.name));
  }
  agents::StopRecallDispatcher(agents::CurrentEnv().recall_pools);
  return 0;
}
