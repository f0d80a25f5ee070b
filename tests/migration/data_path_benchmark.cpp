// The migration's data path.
//
// Run without arguments (or with sizes), it migrates whole trees through a migration run on
// the agent's default pool sizes (50 file workers, 100 chunk workers) and compares, in the same
// run and on the same files, with
//   - the baseline: reading the files through wuqfs and computing the MD5 of each chunk, with
//     the same parallelism as the file workers (50 threads, one file each at a time);
//   - lmqsim's own ingest rate: the same number of chunks of the same sizes uploaded from
//     memory with the chunk workers' parallelism (100 threads);
//   - curl: 10 curl processes, each with 10 transfers in parallel, uploading the same number of
//     chunks of the same sizes with the same headers into the same lmqsim (also the CPU lmqsim
//     spent per GB in each phase, to tell whether it was the ceiling);
//   - rsync -aX of the same tree from the same volume into a plain folder (a copy that also
//     reads every attribute of every file);
//   - for small files, rsync -aX --remove-source-files of files of their own from the primary
//     onto the secondary: a move between the volumes, the volume work closest to a migration's
//     (the data written where the migration writes a stub, and no server).
//
//   migration_benchmark [small_files=2000] [small_kib=64] [big_files=8] [big_mib=256]
//                       [curl_processes=10] [curl_parallel=10]
//
// Before a large-file workload the agent's pool lends and takes back the chunk buffers of a
// migration's uploads in flight, written whole, outside every clock: the agent has migrated
// before, as one that has been up a while has, and the migration maps (and the kernel clears)
// only the buffers that the pool has not kept since.
//
// The file system's backing store is kept in memory (/dev/shm) where the machine has it, and
// the first line printed names its folder.
//
// It prints, per workload, the rates in MB/s and the migration's ratio to each peer, files per
// second, the CPU of the agent's process per GB, the whole machine's CPU per GB in the peer's
// phase and in the migration (where both keep the machine busy, their ratio is the most the
// migration's ratio to the peer can be), the CPU per file of the agent, wuqfs and lmqsim in
// the migration and wuqfs's CPU per FUSE request it served (in the copy too), for small files the CPU per file of the agent and wuqfs together against
// rsync's and wuqfs's in the copy (and the share of rsync's rate the migration would reach at
// the same busy share), how much of the agent's time was in user mode (its code and libraries)
// with the share the migration would reach were that time nothing (the most a change to its
// code can bring), beside the same figures for the migration's volume steps alone (the
// calls it makes on the volumes for each file, made on a copy of the files with nothing else:
// the least a migration taking those steps costs here, see VolumeSteps) and what the agent and
// wuqfs spent above them, the move's processor time and FUSE requests per file with the share
// of its rate the migration would reach at the same busy share, the HTTP requests per file lmqsim received
// and the FUSE requests per file wuqfs served (by operation); then, at the end of the runs and
// 10 s later, the resident memory of this process (the agent's side: wuqfs and lmqsim run as
// processes of their own; the allocator limited to two arenas as in the agent), what of it the
// C library holds free, the anonymous mappings holding most of it, and the stand-ins'
// resident memory; and last the same once the C library has given back what it holds free.
//
//   migration_benchmark walk [files=100000] [folders=1000] [threads=64]
//
// runs an estimate of a migration over files spread over folders (created through the backing
// folder), on a directory pool of `threads` workers (the walk hands sub-trees to all but one of
// them and walks on its own thread too: `threads` threads at most), beside a bare walk of the
// same tree that lists each folder and lstat()s each entry with as many threads, and prints
// both rates in files/s, their ratio and the FUSE requests per file of each. Each timed walk
// starts once the names the walk before it looked up have expired in the kernel.
//
// Run with --benchmark_* flags, it runs the per-file cases instead: one file read in chunks
// into pooled buffers, hashed and uploaded to lmqsim by the chunk workers, committed, signed and
// its metadata sent (SendFileData), against reading and hashing the same file alone.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/migrate/run.h"
#include "clients/jex/agents/migrate/data_step.h"
#include "clients/jex/agents/migrate/put_metadata.h"
#include "clients/jex/agents/process/agent_context.h"
#include "clients/jex/agents/platform/arena.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/md5/md5.h"
#include "shared/qlog/qlog.h"
#include "tests/bench_peers.h"
#include "tests/migration/migration_env.h"

namespace {

using namespace agents;

struct Bed {
  std::unique_ptr<migtest::Env> env = migtest::Env::Start();
  base::StopSignal quit;
  base::WaitGroup wg;
  AgentEnv agent;
  AgentEnv* previous = nullptr;
  std::unique_ptr<Dispatcher> d;
  std::string file;
  Bed() {
    d = std::make_unique<Dispatcher>(
        PoolSizes{.njob = 1, .nfile = 1, .npxtjob = 1, .npxtfile = 1, .nchunk = 16, .nttl = 1, .ndir = 1},
        DispatchSources::Entry(), AgentStages(agent), quit, wg);
    d->Start();
    agent.chunk_workers = &d->ChunkWorkerQueue();
    previous = InstallAgentEnv(&agent);
    file = env->WriteRandom("bench/data.bin", 64 << 20);
    UploadDirMetadata(agent.Clock(), {.TierId = 1, .RunId = 1}, env->P("bench"), env->PrimaryRoot(), false);
  }
  ~Bed() {
    quit.Close();
    wg.Wait();
    InstallAgentEnv(previous);
  }
};

Bed& TheBed() {
  static Bed* bed = new Bed();
  return *bed;
}

void BM_SendFileData(benchmark::State& state) {
  Bed& bed = TheBed();
  struct stat st {};
  ::stat(bed.file.c_str(), &st);
  for (auto _ : state) {
    auto r = SendFileData(bed.agent, migtest::kPrimary, bed.file, st, 1, {.TierId = 1, .RunId = 1}, nullptr, AdditionalInfo{});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    state.PauseTiming();
    bed.env->Sim().Reset();
    ::removexattr(bed.env->PrimaryRoot().c_str(), ".cbvsig");
    ::removexattr(bed.env->P("bench").c_str(), ".cbvsig");
    UploadDirMetadata(bed.agent.Clock(), {.TierId = 1, .RunId = 1}, bed.env->P("bench"), bed.env->PrimaryRoot(), false);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * st.st_size);
}
BENCHMARK(BM_SendFileData)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndHashBaseline(benchmark::State& state) {
  Bed& bed = TheBed();
  std::vector<char> buf(4 << 20);
  std::int64_t total = 0;
  for (auto _ : state) {
    int fd = ::open(bed.file.c_str(), O_RDONLY);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      unsigned char md[16];
      unsigned int len = 0;
      EVP_Digest(buf.data(), static_cast<std::size_t>(n), md, &len, EVP_md5(), nullptr);
      total += n;
    }
    EVP_MD_CTX_free(ctx);
    ::close(fd);
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_ReadAndHashBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Whole migration runs side by side with their baselines ----

using SteadyClock = std::chrono::steady_clock;

struct Workload {
  std::string name;
  std::size_t files;
  std::size_t bytes;
};

constexpr int kFileWorkers = 50;    // the file pool's default size
constexpr int kChunkWorkers = 100;  // the chunk pool's default size

// CPU used so far by this process (the agent's side: its workers, hashing and TLS) and by the
// whole machine, to tell whether a phase was bound by the processors it shares with lmqsim.
struct CpuMark {
  double self = 0;                         // seconds, user + system
  double self_user = 0;                    // seconds, user mode alone
  std::uint64_t busy = 0, total = 0;       // machine-wide clock ticks
  static CpuMark Now() {
    CpuMark m;
    const benchpeers::OwnCpu own = benchpeers::SelfCpu();
    m.self = own.total;
    m.self_user = own.user;
    if (std::FILE* f = std::fopen("/proc/stat", "r")) {
      unsigned long long v[8] = {};
      if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                      &v[7]) == 8) {
        for (auto x : v) m.total += x;
        m.busy = m.total - v[3] - v[4];  // less idle and I/O wait
      }
      std::fclose(f);
    }
    return m;
  }
};

struct Phase {
  double seconds = 0, self_cpu = 0, self_user = 0, busy_share = 0;
  double machine_cpu = 0;  // seconds of all processors' busy time, every process's
};

template <typename F>
Phase Measure(F run) {
  const CpuMark a = CpuMark::Now();
  Phase p;
  p.seconds = run();
  const CpuMark b = CpuMark::Now();
  p.self_cpu = b.self - a.self;
  p.self_user = b.self_user - a.self_user;
  p.busy_share = b.total > a.total ? static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total) : 0;
  p.machine_cpu = static_cast<double>(b.busy - a.busy) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return p;
}

// A process's resident memory (VmRSS), in MB.
double ResidentMB(const std::string& pid = "self") {
  double kb = 0;
  if (std::FILE* f = std::fopen(("/proc/" + pid + "/status").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "VmRSS: %lf kB", &kb) == 1) break;
    }
    std::fclose(f);
  }
  return kb * 1024 / 1e6;
}

// The resident memory of this process's children, the stand-ins (wuqfs, lmqsim): "name MB, ...".
std::string StandInsResident() {
  std::string out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (!f) continue;
    char text[512] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const std::string stat(text, n);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    char mb[32];
    std::snprintf(mb, sizeof mb, " %.1f MB", ResidentMB(pid));
    out += (out.empty() ? "" : ", ") + stat.substr(open + 1, close - open - 1) + mb;
  }
  return out;
}

// This process's anonymous mappings that hold the most resident memory, grouped by size:
// "count x size KiB: MB; ...".
std::string AnonymousBySize(std::size_t groups) {
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> by_size;  // KiB -> (count, resident KiB)
  if (std::FILE* f = std::fopen("/proc/self/smaps", "r")) {
    char line[512];
    bool anon = false;
    std::uint64_t size = 0, kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned long long a = 0, b = 0, off = 0, inode = 0;
      char perms[8], dev[16];
      int used = 0;
      if (std::sscanf(line, "%llx-%llx %7s %llx %15s %llu %n", &a, &b, perms, &off, dev, &inode, &used) == 6) {
        anon = inode == 0 && line[used] == '\0';  // no path, no [name]
      } else if (std::sscanf(line, "Size: %llu kB", &a) == 1) {
        size = a;
      } else if (std::sscanf(line, "Rss: %llu kB", &a) == 1 && anon) {
        kb = a;
        auto& g = by_size[size];
        ++g.first;
        g.second += kb;
      }
    }
    std::fclose(f);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order;  // (resident KiB, size KiB)
  for (const auto& [size, g] : by_size) order.emplace_back(g.second, size);
  std::sort(order.rbegin(), order.rend());
  std::string out;
  for (std::size_t i = 0; i < std::min(groups, order.size()); ++i) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%llu x %llu KiB: %.1f MB", i ? "; " : "",
                  static_cast<unsigned long long>(by_size[order[i].second].first),
                  static_cast<unsigned long long>(order[i].second), static_cast<double>(order[i].first) * 1024 / 1e6);
    out += text;
  }
  return out;
}

// What of this process's resident memory the system takes back as soon as it needs it (pages
// given back with MADV_FREE and not yet taken), in MB.
double LazyFreeMB() {
  unsigned long long kb = 0;
  if (std::FILE* f = std::fopen("/proc/self/smaps_rollup", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr && std::sscanf(line, "LazyFree: %llu kB", &kb) != 1) {
    }
    std::fclose(f);
  }
  return static_cast<double>(kb) * 1024 / 1e6;
}

// Memory of this process (the agent's side of the runs, whose stand-ins run as processes of
// their own) and of the stand-ins.
void PrintMemory(const char* when) {
  const struct mallinfo2 m = ::mallinfo2();
  std::printf("memory %s: this process %.1f MB resident, of which %.1f MB the system may take back (chunk buffers "
              "kept %zu, released %zu; the C library holds %.1f MB free in its arenas; largest anonymous mappings "
              "by size: %s); stand-ins: %s\n",
              when, ResidentMB(), LazyFreeMB(), ChunkBufferPool().Idle(), ChunkBufferPool().Released(),
              static_cast<double>(m.fordblks) / 1e6, AnonymousBySize(3).c_str(), StandInsResident().c_str());
  std::fflush(stdout);
}

double Seconds(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Runs `body(i)` for i in [0, n) on `threads` threads; returns seconds.
template <typename F>
double Parallel(std::size_t n, int threads, F body) {
  std::atomic<std::size_t> next{0};
  const auto start = SteadyClock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < std::min<int>(threads, static_cast<int>(n)); ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < n;) body(i);
    });
  }
  for (auto& t : pool) t.join();
  return Seconds(start);
}

// Drops what the mount's page cache holds of the files, so that each timed phase starts with
// none of their data cached, as the first one does. Left in place, the cache filled by one
// phase is dropped by the opens of the next (the mount keeps no cache across opens), and that
// phase pays for it: some 0.1 s at the start of a migration of 2 GiB.
void ForgetCachedData(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The volume's part of a migration alone: the calls the migration makes on the volumes for each
// small file, in its order, with the file workers' parallelism, and nothing else (no server, no
// hash, no share-mode record, no log). The walk's listing and selection read; the file looked
// at, its stub's name looked for, the file opened, its attributes listed and read, its data
// read, looked at, its .cbvsig written and looked at again; the stub created under a temporary
// name in the secondary folder (held open, as the migration holds it), sized, given three
// attributes and its times, synced, renamed into place and the folder synced; the file looked
// at, its attribute record rewritten, looked at once more and removed. Its processor time per
// file, with wuqfs's, is the least a migration that takes these steps can cost here. Returns
// seconds; `primary` and `secondary` are the folders, `names` the files in `primary`.
double VolumeSteps(const std::string& primary, const std::string& secondary, const std::vector<std::string>& names,
                   std::size_t bytes, std::atomic<bool>& failed) {
  const auto start = SteadyClock::now();
  if (DIR* dir = ::opendir(primary.c_str())) {
    while (::readdir(dir) != nullptr) {
    }
    ::closedir(dir);
  }
  const int folder = ::open(secondary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    failed = true;
    return 0;
  }
  (void)Parallel(names.size(), kFileWorkers, [&](std::size_t i) {
    const std::string path = primary + "/" + names[i];
    auto fail = [&] { failed = true; };
    char record[1024], value[1024];
    struct stat st {};
    if (::lgetxattr(path.c_str(), "velmark.kbpstat", record, sizeof record) < 0 || ::lstat(path.c_str(), &st) != 0)
      return fail();
    if (::lstat((secondary + "/" + names[i]).c_str(), &st) == 0 || errno != ENOENT) return fail();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC);
    if (fd < 0) return fail();
    char list[1024];
    const ssize_t listed = ::flistxattr(fd, list, sizeof list);
    std::map<std::string, std::string> xattrs;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(list + at)) + 1) {
      const ssize_t n = ::fgetxattr(fd, list + at, value, sizeof value);
      if (n >= 0) xattrs[list + at] = std::string(value, static_cast<std::size_t>(n));
    }
    std::vector<char> data(bytes);
    std::string cbvsig(148, '\0');
    std::memcpy(cbvsig.data(), &i, sizeof i);
    if (::pread(fd, data.data(), bytes, 0) != static_cast<ssize_t>(bytes) || ::fstat(fd, &st) != 0 ||
        ::fsetxattr(fd, ".cbvsig", cbvsig.data(), cbvsig.size(), 0) != 0 || ::fstat(fd, &st) != 0) {
      ::close(fd);
      return fail();
    }
    ::close(fd);
    const std::string temporary = "." + std::to_string(i) + ".kivstub";
    const int stub = ::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (stub < 0) return fail();
    const timespec times[2] = {st.st_atim, st.st_mtim};
    bool ok = ::ftruncate(stub, static_cast<off_t>(bytes)) == 0 &&
              ::fsetxattr(stub, ".cbvsig", cbvsig.data(), cbvsig.size(), 0) == 0;
    for (const char* name : {"velmark.metadata2", "velmark.kbpstat"}) {
      auto it = xattrs.find(name);
      ok = ok && it != xattrs.end() && ::fsetxattr(stub, name, it->second.data(), it->second.size(), 0) == 0;
    }
    ok = ok && ::futimens(stub, times) == 0 && ::fsync(stub) == 0 &&
         ::renameat2(folder, temporary.c_str(), folder, names[i].c_str(), RENAME_NOREPLACE) == 0;
    (void)::fsync(folder);
    const std::string& kbpstat = xattrs["velmark.kbpstat"];
    ok = ok && ::lstat(path.c_str(), &st) == 0 &&
         ::setxattr(path.c_str(), "velmark.kbpstat", kbpstat.data(), kbpstat.size(), XATTR_REPLACE) == 0 &&
         ::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) == 0;
    ::close(stub);
    if (!ok) fail();
  });
  ::close(folder);
  return Seconds(start);
}

// Reads each file through wuqfs in chunks and computes each chunk's MD5, 50 files at a time.
double ReadAndHash(const std::vector<std::string>& paths, std::size_t chunk_bytes, std::atomic<bool>& failed) {
  return Parallel(paths.size(), kFileWorkers, [&](std::size_t i) {
    std::vector<char> buf(chunk_bytes);
    const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failed = true;
      return;
    }
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
      if (n < 0) failed = true;
      if (n <= 0) break;
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_Digest(buf.data(), static_cast<std::size_t>(n), md, &len, EVP_md5(), nullptr);
      at += n;
    }
    ::close(fd);
  });
}

// Uploads `sizes.size()` chunks of the given sizes from memory straight to lmqsim, 100 at a
// time, each with its (precomputed) MD5 header as the agent sends it.
double Ingest(migtest::Env& env, const std::vector<std::size_t>& sizes, std::atomic<bool>& failed) {
  std::size_t largest = 0;
  for (std::size_t s : sizes) largest = std::max(largest, s);
  const std::string data = migtest::RandomBytes(largest, 7);
  std::vector<std::string> args;  // by distinct size: the LMQ-Arg header with its checksum
  std::vector<std::size_t> distinct;
  for (std::size_t s : sizes) {
    if (std::find(distinct.begin(), distinct.end(), s) != distinct.end()) continue;
    distinct.push_back(s);
    unsigned char md[EVP_MAX_MD_SIZE], text[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), s, md, &len, EVP_md5(), nullptr);
    const int n = EVP_EncodeBlock(text, md, static_cast<int>(len));
    args.push_back(R"({"runid":1,"tierid":1,"checksum":")" + std::string(reinterpret_cast<char*>(text), n) + "\"}");
  }
  auto client = httpclient::HttpClient();
  const std::string url = "https://" + env.Sim().Https() + "/api/v1/objects/upload_chunk";
  return Parallel(sizes.size(), kChunkWorkers, [&](std::size_t i) {
    const std::size_t k = static_cast<std::size_t>(std::find(distinct.begin(), distinct.end(), sizes[i]) - distinct.begin());
    httpclient::Request r;
    r.url = url;
    r.headers = {{"Content-Type", "binary/octet-stream"}, {"Authorization", "test-token"}, {"LMQ-Arg", args[k]}};
    r.body = std::string_view(data.data(), sizes[i]);
    auto resp = client->Post(r);
    if (!resp || resp->status != 200) {
      if (!failed.exchange(true)) {
        std::fprintf(stderr, "upload of %zu bytes: %s\n", sizes[i],
                     resp ? ("status " + std::to_string(resp->status)).c_str() : resp.error().Text().c_str());
      }
    }
  });
}

// The HTTP requests lmqsim received since the last reset.
std::uint64_t HttpRequests(migtest::Env& env) {
  std::uint64_t n = 0;
  const auto counts = nlohmann::json::parse(env.Sim().ControlCall("GET", "/control/counts"));
  for (const auto& [path, count] : counts.items()) n += count.get<std::uint64_t>();
  return n;
}

// Uploads the chunks with curl: `processes` curl processes, each with `parallel` transfers at
// a time over kept-alive connections, the same headers as the agent's (no Expect), HTTP/1.1
// and the same TLS defaults, into the same lmqsim; returns seconds. The chunks' files are made
// before the clock starts, on tmpfs where there is one, and each transfer streams its file as
// the agent streams its buffer (curl would read a --data-binary file whole while it parses its
// configuration, inside the timed part).
double CurlPeer(migtest::Env& env, const std::vector<std::size_t>& sizes, int processes, int parallel,
                std::atomic<bool>& failed) {
  std::size_t largest = 0;
  for (std::size_t s : sizes) largest = std::max(largest, s);
  const std::string data = migtest::RandomBytes(largest, 11);
  const std::string dir = benchpeers::MemoryFolder() + "/curl-peer-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::map<std::size_t, std::string> files, args;  // by distinct size: the body and its LMQ-Arg
  for (std::size_t s : sizes) {
    if (files.count(s)) continue;
    files[s] = dir + "/chunk-" + std::to_string(s);
    std::FILE* f = std::fopen(files[s].c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, s, f) != s) failed = true;
    if (f) std::fclose(f);
    unsigned char md[EVP_MAX_MD_SIZE], text[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), s, md, &len, EVP_md5(), nullptr);
    const int n = EVP_EncodeBlock(text, md, static_cast<int>(len));
    args[s] = R"({\"runid\":1,\"tierid\":1,\"checksum\":\")" + std::string(reinterpret_cast<char*>(text), n) + R"(\"})";
  }
  const std::string certs = env.Sim().CertsDir();
  const std::string url = "https://" + env.Sim().Https() + "/api/v1/objects/upload_chunk";
  std::vector<std::string> commands;
  for (int p = 0; p < processes; ++p) {
    const std::string config = dir + "/config-" + std::to_string(p);
    std::FILE* f = std::fopen(config.c_str(), "w");
    if (!f) {
      failed = true;
      return 0;
    }
    bool first = true;
    for (std::size_t i = static_cast<std::size_t>(p); i < sizes.size(); i += static_cast<std::size_t>(processes)) {
      std::fprintf(f,
                   "%surl = \"%s\"\nupload-file = \"%s\"\nrequest = \"POST\"\nhttp1.1\noutput = \"/dev/null\"\n"
                   "fail\nsilent\ncacert = \"%s/ca.pem\"\ncert = \"%s/client.pem\"\nkey = \"%s/client.key\"\n"
                   "header = \"Content-Type: binary/octet-stream\"\nheader = \"Authorization: test-token\"\n"
                   "header = \"LMQ-Arg: %s\"\nheader = \"Expect:\"\n",
                   first ? "" : "next\n", url.c_str(), files[sizes[i]].c_str(), certs.c_str(), certs.c_str(),
                   certs.c_str(), args[sizes[i]].c_str());
      first = false;
    }
    std::fclose(f);
    if (!first)
      commands.push_back("curl --no-progress-meter --parallel --parallel-immediate --parallel-max " + std::to_string(parallel) +
                         " -K '" + config + "' 2>/dev/null");
  }
  const auto start = SteadyClock::now();
  std::vector<std::thread> runs;
  for (const auto& c : commands)
    runs.emplace_back([&failed, c] {
      if (!benchpeers::Shell(c)) failed = true;
    });
  for (auto& t : runs) t.join();
  const double seconds = Seconds(start);
  std::filesystem::remove_all(dir);
  return seconds;
}

using benchpeers::ProcessCpu;

// One migration run over the whole primary; returns seconds and the run's final status text.
double Migrate(migtest::Env& env, Dispatcher& d, std::uint64_t run_id, std::string& status) {
  policyrules::Policy policy;
  if (auto err = policy.UnmarshalJSON(R"({"components":null})")) std::abort();
  AdditionalInfo extras;
  extras.PolicyType = RecallTypeMigrate;
  const auto start = SteadyClock::now();
  MigrateFilesForVolumePath(CurrentEnv(), {3, run_id, 1}, env.PrimaryRoot(), policy, &d.FileQ(), extras, nullptr);
  const double seconds = Seconds(start);
  // The report is read from the recorded requests: lmqsim's whole state would also have it
  // compute the SHA-256 of every stored chunk, which its CPU figure would then count.
  for (const auto& r : env.Sim().Requests("/api/v1/policy/jobs/agent_update_job_status")) {
    const auto body = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
    if (body.is_object() && body.value("id", std::uint64_t{0}) == run_id) status = body.dump();
  }
  return seconds;
}

int SideBySide(int argc, char** argv) {
  auto arg = [&](int i, std::size_t d) { return argc > i ? static_cast<std::size_t>(std::atoll(argv[i])) : d; };
  const std::vector<Workload> workloads = {
      {"small", arg(1, 2000), arg(2, 64) * 1024},
      {"big", arg(3, 8), arg(4, 256) * 1024 * 1024},
  };
  const int curl_processes = static_cast<int>(std::max<std::size_t>(arg(5, 10), 1));
  const int curl_parallel = static_cast<int>(std::max<std::size_t>(arg(6, 10), 1));
  const std::string curl_name = "curl " + std::to_string(curl_processes) + "x" + std::to_string(curl_parallel);
  // The agent's log lines would mix with the results.
  qlog::QlogInit({.File = ::open("/dev/null", O_WRONLY | O_CLOEXEC), .Level = "Error", .Component = "BENCH"});
  // The allocator as the agent's entry sets it: two arenas. With one arena per thread, each of
  // dozens of threads keeps the last 4 MiB block it freed (a baseline's read buffer or an
  // upload's), and the process looks hundreds of MB larger than the agent would be.
  if (malloc_set_malloc_arena_max(2)) std::fprintf(stderr, "the arena limit was refused\n");
  // The volumes' backing store in memory: on a disk the deletes of the migrated primaries are
  // the disk's work (ext4 mounted with discard takes about 0.12 s per 256 MiB file, and the
  // deletes in one folder run one at a time), which is not what this measures.
  const std::string backing = benchpeers::MemoryFolder();
  std::printf("the file system's backing store is in %s: the figures are the agent's and wuqfs's, not the disk's\n",
              backing.c_str());
  auto env = migtest::Env::Start({.parent = backing, .server_cpus = benchpeers::KeepServerApart(workloads[1].files > 0)});
  std::filesystem::create_directories(env->Fs().Root() + "/var/lib/samba");
  AgentEnv agent;
  if (agent.share_locks.Open()) {
    std::fprintf(stderr, "share-mode database did not open\n");
    return 1;
  }
  base::StopSignal quit;
  base::WaitGroup wg;
  Dispatcher d(PoolSizes{.njob = 1, .nfile = kFileWorkers, .npxtjob = 1, .npxtfile = 1, .nchunk = kChunkWorkers, .nttl = 1, .ndir = 4},
               DispatchSources::Entry(), AgentStages(agent), quit, wg);
  d.Start();
  agent.stages = AgentStages(agent);
  agent.chunk_workers = &d.ChunkWorkerQueue();
  AgentEnv* previous = InstallAgentEnv(&agent);
  const std::size_t chunk_bytes = static_cast<std::size_t>(ChunkBytes());

  std::uint64_t run_id = 100;
  for (const auto& w : workloads) {
    if (w.files == 0) continue;
    std::vector<std::string> paths;
    std::vector<std::size_t> chunk_sizes;
    for (std::size_t f = 0; f < w.files; ++f) {
      paths.push_back(env->WriteRandom(w.name + "/" + std::to_string(f), w.bytes));
      for (std::size_t at = 0; at < w.bytes; at += chunk_bytes) chunk_sizes.push_back(std::min(chunk_bytes, w.bytes - at));
    }
    ::sync();
    ForgetCachedData(paths);
    std::atomic<bool> failed{false};
    const bool small = w.bytes < chunk_bytes;
    if (!small) {
      // The agent has migrated before, as one that has been up a while has: the chunk buffers
      // its uploads in flight may hold were in use once, outside every clock, and the pool has
      // kept what it keeps of them across the pause until the migration below.
      std::vector<shared::ChunkBuffer> earlier;
      for (std::int64_t b = 0; b < agent.upload_bytes_in_flight; b += static_cast<std::int64_t>(chunk_bytes)) {
        earlier.push_back(ChunkBufferPool().Get());
        std::memset(earlier.back()->data(), 0, earlier.back()->size());
      }
      for (auto& b : earlier) ChunkBufferPool().Put(std::move(b));
    }
    benchpeers::TakeFuseCounts(env->Fs());
    benchpeers::Mark(w.name + " read+MD5");
    const Phase base = Measure([&] { return ReadAndHash(paths, chunk_bytes, failed); });
    const auto base_fuse = benchpeers::TakeFuseCounts(env->Fs());
    // lmqsim's store grows to hold the workload's chunks once, outside every clock: the first
    // phase to fill it would otherwise pay for faulting in its memory (for 2 GiB, most of a
    // second of lmqsim's CPU in clearing fresh pages), and the later ones reuse it.
    (void)Ingest(*env, chunk_sizes, failed);
    env->Sim().Reset();
    const pid_t sim = env->Sim().Pid();
    double sim_cpu = ProcessCpu(sim);
    auto sim_phase = [&] {  // lmqsim's CPU since the last call
      const double now = ProcessCpu(sim), used = now - sim_cpu;
      sim_cpu = now;
      return used;
    };
    benchpeers::Mark(w.name + " ingest");
    const double ingest = Ingest(*env, chunk_sizes, failed);
    const double ingest_sim = sim_phase();
    env->Sim().Reset();
    // The peer that does the same work by other means: a copy for many small files, curl for
    // large ones.
    std::map<std::string, std::uint64_t> peer_fuse;
    if (small) {
      ForgetCachedData(paths);
      benchpeers::TakeFuseCounts(env->Fs());
    }
    benchpeers::Mark(w.name + " peer");
    const double peer_fs_before = ProcessCpu(env->Fs().Pid()), peer_children_before = benchpeers::EndedChildrenCpu();
    const Phase peer_phase = Measure([&] {
      return small ? benchpeers::Rsync(env->P(w.name), failed)
                   : CurlPeer(*env, chunk_sizes, curl_processes, curl_parallel, failed);
    });
    const double peer = peer_phase.seconds;
    const benchpeers::SideCpu rsync_cpu{.program = benchpeers::EndedChildrenCpu() - peer_children_before,
                                        .volume = ProcessCpu(env->Fs().Pid()) - peer_fs_before};
    if (small) peer_fuse = benchpeers::TakeFuseCounts(env->Fs());
    const double peer_sim = sim_phase();
    // Files of their own for a later phase: named 0, 1, ... in the primary's folder `rel`, none
    // of their data cached, with the secondary's folder `rel` made; returns their paths.
    auto write_copies = [&](const std::string& rel) {
      std::vector<std::string> copies;
      for (std::size_t f = 0; f < w.files; ++f)
        copies.push_back(env->WriteRandom(rel + "/" + std::to_string(f), w.bytes));
      std::filesystem::create_directories(env->S(rel));
      ::sync();
      ForgetCachedData(copies);
      benchpeers::TakeFuseCounts(env->Fs());
      return copies;
    };
    // The volume's part of the migration alone, on a copy of the files of its own.
    Phase steps_phase;
    benchpeers::SideCpu steps_cpu;
    std::map<std::string, std::uint64_t> steps_fuse;
    if (small) {
      const std::string rel = w.name + "-steps";
      std::vector<std::string> names;
      for (std::size_t f = 0; f < w.files; ++f) names.push_back(std::to_string(f));
      (void)write_copies(rel);
      benchpeers::Mark(w.name + " volume steps");
      const double fs_before = ProcessCpu(env->Fs().Pid());
      steps_phase = Measure([&] { return VolumeSteps(env->P(rel), env->S(rel), names, w.bytes, failed); });
      steps_cpu = {.program = steps_phase.self_cpu / static_cast<double>(w.files),
                   .volume = (ProcessCpu(env->Fs().Pid()) - fs_before) / static_cast<double>(w.files)};
      steps_fuse = benchpeers::TakeFuseCounts(env->Fs());
      std::filesystem::remove_all(env->P(rel));
      std::filesystem::remove_all(env->S(rel));
    }
    // The same volume work done by rsync: files of their own moved from the primary onto the
    // secondary, their data written where the migration writes a stub and sends the data away.
    benchpeers::Moved move;
    std::size_t move_left = 0;
    if (small) {
      const std::string rel = w.name + "-move";
      const std::vector<std::string> copies = write_copies(rel);
      benchpeers::Mark(w.name + " rsync move");
      move = benchpeers::RsyncMove(env->Fs(), env->P(rel), env->S(rel), w.files, failed);
      for (const auto& copy : copies) move_left += std::filesystem::exists(copy);
      std::filesystem::remove_all(env->P(rel));
      std::filesystem::remove_all(env->S(rel));
    }
    if (failed)
      std::fprintf(stderr, "%s: a baseline read, upload, copy, move or the volume steps failed\n", w.name.c_str());
    env->Sim().Reset();
    ::sync();
    ForgetCachedData(paths);
    std::string status;
    std::fprintf(stderr, "%s: migrating\n", w.name.c_str());  // a mark for profilers that attach now
    benchpeers::Mark(w.name + " migration");
    benchpeers::TakeFuseCounts(env->Fs());
    sim_phase();
    const std::size_t mapped_before = ChunkBufferPool().Made();
    // The chunk uploads in flight (busy chunk workers), sampled every 5 ms during the run.
    std::atomic<bool> running{true};
    std::uint64_t samples = 0, busy_sum = 0, busy_max = 0, all_busy = 0;
    std::thread sampler([&] {
      while (running) {
        const std::uint64_t busy = kChunkWorkers - std::min<std::uint64_t>(d.ChunkWorkerQueue().Len(), kChunkWorkers);
        ++samples;
        busy_sum += busy;
        busy_max = std::max(busy_max, busy);
        all_busy += busy == kChunkWorkers;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const double fs_cpu = ProcessCpu(env->Fs().Pid());
    (void)md5::Chunks().TakeStats();
    const Phase migrate = Measure([&] { return Migrate(*env, d, ++run_id, status); });
    const md5::Batcher::Stats hashed = md5::Chunks().TakeStats();
    running = false;
    sampler.join();
    const std::size_t mapped = ChunkBufferPool().Made() - mapped_before;
    const double migrate_sim = sim_phase();
    benchpeers::Mark(w.name + " end");
    const double migrate_fs = ProcessCpu(env->Fs().Pid()) - fs_cpu;
    const auto migrate_fuse = benchpeers::TakeFuseCounts(env->Fs());
    const std::uint64_t http = HttpRequests(*env);
    std::size_t left = 0;
    for (const auto& p : paths) left += std::filesystem::exists(p);
    if (left != 0 || (!status.empty() && status.find("\"completed\"") == std::string::npos))
      std::fprintf(stderr, "%s: %zu primaries left, run report %s\n", w.name.c_str(), left, status.c_str());
    const double mb = static_cast<double>(w.files * w.bytes) / 1e6;
    const double files = static_cast<double>(w.files);
    std::printf("%-6s %5zu files x %9zu bytes: migration %8.1f MB/s (%.0f files/s), read+MD5 %8.1f MB/s, "
                "%s %8.1f MB/s, lmqsim ingest %8.1f MB/s\n",
                w.name.c_str(), w.files, w.bytes, mb / migrate.seconds, files / migrate.seconds, mb / base.seconds,
                small ? "rsync -aX" : curl_name.c_str(), mb / peer, mb / ingest);
    std::printf("       ratio of migration to read+MD5 %.2f, to %s %.2f, to ingest %.2f\n", base.seconds / migrate.seconds,
                small ? "rsync -aX" : curl_name.c_str(), peer / migrate.seconds, ingest / migrate.seconds);
    const double gb = mb / 1000;
    std::printf("       CPU of the agent's process per GB: read+MD5 %.2f s, migration %.2f s (x%.2f); "
                "machine busy: read+MD5 %.0f%%, migration %.0f%%\n",
                base.self_cpu / gb, migrate.self_cpu / gb, migrate.self_cpu / base.self_cpu, 100 * base.busy_share,
                100 * migrate.busy_share);
    std::printf("       CPU of lmqsim per GB: ingest %.2f s, %s %.2f s, migration %.2f s\n", ingest_sim / gb,
                small ? "rsync -aX" : curl_name.c_str(), peer_sim / gb, migrate_sim / gb);
    // Where both phases keep the machine busy, their rates stand as their CPU per GB.
    std::printf("       CPU of the whole machine per GB: %s %.2f s (busy %.0f%%), migration %.2f s (busy %.0f%%); "
                "the migration at the same busy share as the peer would reach %.2f of it\n",
                small ? "rsync -aX" : curl_name.c_str(), peer_phase.machine_cpu / gb, 100 * peer_phase.busy_share,
                migrate.machine_cpu / gb, 100 * migrate.busy_share, peer_phase.machine_cpu / migrate.machine_cpu);
    std::printf("       CPU per file in the migration: agent %.2f ms, wuqfs %.2f ms, lmqsim %.2f ms; "
                "wuqfs CPU per request: migration %.1f us",
                1e3 * migrate.self_cpu / files, 1e3 * migrate_fs / files, 1e3 * migrate_sim / files,
                benchpeers::MicrosPerRequest(migrate_fs, migrate_fuse));
    if (small) std::printf(", rsync -aX %.1f us", benchpeers::MicrosPerRequest(rsync_cpu.volume, peer_fuse));
    std::printf("\n");
    if (small) {
      const benchpeers::SideCpu migration_per_file{.program = migrate.self_cpu / files, .volume = migrate_fs / files};
      const benchpeers::SideCpu rsync_per_file{.program = rsync_cpu.program / files, .volume = rsync_cpu.volume / files};
      benchpeers::PrintSameShare("migration", migration_per_file, rsync_per_file);
      benchpeers::PrintUserBound("migration", migrate.self_user / files, migration_per_file, rsync_per_file);
      benchpeers::PrintFloor("migration", steps_cpu, benchpeers::Total(steps_fuse), w.files, migration_per_file,
                             rsync_per_file);
      benchpeers::PrintMove("migration",
                            "from the primary onto the secondary (a move between the volumes: the data where the "
                            "stub goes, no server)",
                            move, w.files, move_left, migration_per_file);
    }
    std::printf("       HTTP requests per file: migration %.2f; chunk buffers mapped during the migration %zu (%zu chunks); "
                "chunk uploads in flight: mean %.1f, max %llu, all %d chunk workers busy %.0f%% of the time\n",
                static_cast<double>(http) / files, mapped, chunk_sizes.size(),
                samples ? static_cast<double>(busy_sum) / static_cast<double>(samples) : 0.0,
                static_cast<unsigned long long>(busy_max), kChunkWorkers,
                samples ? 100.0 * static_cast<double>(all_busy) / static_cast<double>(samples) : 0.0);
    std::uint64_t steps = 0, blocks = 0, lane_blocks = 0;  // a block of k lanes is k lane-blocks
    for (std::size_t k = 0; k < hashed.steps_by_lanes.size(); ++k) {
      steps += hashed.steps_by_lanes[k];
      blocks += hashed.blocks_by_lanes[k];
      lane_blocks += k * hashed.blocks_by_lanes[k];
    }
    std::printf("       chunk MD5: %llu chunks, %llu hashed alone (short), %llu batches, %llu steps, %.1f chunks in the "
                "lanes on average (by blocks), %llu takeovers, %llu pauses to fill the lanes\n",
                static_cast<unsigned long long>(hashed.buffers), static_cast<unsigned long long>(hashed.alone),
                static_cast<unsigned long long>(hashed.batches), static_cast<unsigned long long>(steps),
                blocks ? static_cast<double>(lane_blocks) / static_cast<double>(blocks) : 0.0,
                static_cast<unsigned long long>(hashed.takeovers), static_cast<unsigned long long>(hashed.pauses));
    std::printf("       FUSE requests per file: migration %.1f (%s)\n", static_cast<double>(benchpeers::Total(migrate_fuse)) / files,
                benchpeers::PerFile(migrate_fuse, w.files).c_str());
    std::printf("                               read+MD5 %.1f (%s)\n", static_cast<double>(benchpeers::Total(base_fuse)) / files,
                benchpeers::PerFile(base_fuse, w.files).c_str());
    if (small)
      std::printf("                               rsync -aX %.1f (%s)\n", static_cast<double>(benchpeers::Total(peer_fuse)) / files,
                  benchpeers::PerFile(peer_fuse, w.files).c_str());
    std::fflush(stdout);
    std::filesystem::remove_all(env->P(w.name));
    std::filesystem::remove_all(env->S(w.name));
    env->Sim().Reset();
  }
  // The chunk buffers of the runs are given back once the runs are over.
  PrintMemory("at the end of the runs");
  // Well past the pool's grace period, after which an idle agent holds no chunk buffer.
  static_assert(shared::ChunkBufferGrace < std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(10));
  PrintMemory("10 s later");
  ::malloc_trim(0);
  PrintMemory("once the C library has given back what it holds free (malloc_trim)");
  quit.Close();
  wg.Wait();
  InstallAgentEnv(previous);
  return 0;
}

// An estimate of a migration over `files` files in `folders` folders beside a bare parallel
// lstat walk of the same tree.
int EstimateWalk(int argc, char** argv) {
  auto arg = [&](int i, std::size_t d) { return argc > i ? static_cast<std::size_t>(std::atoll(argv[i])) : d; };
  const std::size_t files = arg(2, 100000), folders = std::max<std::size_t>(arg(3, 1000), 1);
  const int threads = static_cast<int>(arg(4, 64));
  qlog::QlogInit({.File = ::open("/dev/null", O_WRONLY | O_CLOEXEC), .Level = "Error", .Component = "BENCH"});
  auto env = migtest::Env::Start();
  base::StopSignal quit;
  base::WaitGroup wg;
  Dispatcher d(PoolSizes{.njob = 1, .nfile = 1, .npxtjob = 1, .npxtfile = 1, .nchunk = 1, .nttl = 1, .ndir = threads},
               DispatchSources::Entry(), AgentStages(CurrentEnv()), quit, wg);
  d.Start();
  CurrentEnv().dir_workers = &d.DirWorkerQueue();
  // The tree is made beside wuqfs, in its backing folder, which is far quicker than through it.
  const std::string backing = env->Fs().Backing() + "/" + migtest::kPrimary + "/walk";
  for (std::size_t f = 0; f < folders; ++f) std::filesystem::create_directories(backing + "/" + std::to_string(f));
  for (std::size_t f = 0; f < files; ++f) {
    const std::string path = backing + "/" + std::to_string(f % folders) + "/" + std::to_string(f);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::abort();
    ::close(fd);
  }
  const std::string root = env->P("walk");

  // The bare walk: folders handed out to `threads` threads, each listing its folder and
  // lstat()ing every entry.
  std::vector<std::string> dirs;
  for (std::size_t f = 0; f < folders; ++f) dirs.push_back(root + "/" + std::to_string(f));
  std::atomic<std::uint64_t> seen{0};
  auto bare = [&](int parallel) {
    struct stat st {};
    ::lstat(root.c_str(), &st);
    return Parallel(dirs.size(), parallel, [&](std::size_t i) {
      DIR* dir = ::opendir(dirs[i].c_str());
      if (!dir) return;
      while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        struct stat fst {};
        if (::lstat((dirs[i] + "/" + e->d_name).c_str(), &fst) == 0) ++seen;
      }
      ::closedir(dir);
    });
  };
  policyrules::Policy policy;
  if (auto err = policy.UnmarshalJSON(R"({"components":null})")) std::abort();
  AdditionalInfo extras;
  extras.PolicyType = RecallTypeEstimateMigrate;
  std::uint64_t run_id = 500;
  auto estimate = [&] {
    const auto start = SteadyClock::now();
    MigrateFilesForVolumePath(CurrentEnv(), {3, ++run_id, 1}, env->PrimaryRoot(), policy, &d.FileQ(), extras, nullptr);
    return Seconds(start);
  };
  // One round of each first, so that both find the tree in the same state. Each timed walk
  // then starts when every name the kernel has looked up on the mount has expired: left fresh
  // by the walk just before, they would spare whichever walk comes next part of its lookups,
  // by how long the other took.
  auto AwaitExpiredEntries = [] { std::this_thread::sleep_for(wuqfs::kEntryKept + std::chrono::milliseconds(500)); };
  bare(threads);
  estimate();
  for (int round = 0; round < 3; ++round) {
    AwaitExpiredEntries();
    benchpeers::TakeFuseCounts(env->Fs());
    seen = 0;
    const double bare_s = bare(threads);
    const auto bare_fuse = benchpeers::TakeFuseCounts(env->Fs());
    const std::uint64_t bare_seen = seen;
    if (round == 0) AwaitExpiredEntries();
    const double bare1_s = round == 0 ? bare(1) : 0;
    AwaitExpiredEntries();
    benchpeers::TakeFuseCounts(env->Fs());
    const double est_s = estimate();
    const auto est_fuse = benchpeers::TakeFuseCounts(env->Fs());
    env->Sim().Reset();
    const double n = static_cast<double>(files);
    std::printf("walk of %zu files in %zu folders, %d threads: estimate %8.0f files/s, bare lstat walk %8.0f files/s "
                "(%llu seen), ratio %.2f; FUSE requests per file: estimate %.1f, bare %.1f\n",
                files, folders, threads, n / est_s, n / bare_s, static_cast<unsigned long long>(bare_seen),
                bare_s / est_s, static_cast<double>(benchpeers::Total(est_fuse)) / n, static_cast<double>(benchpeers::Total(bare_fuse)) / n);
    std::printf("       estimate by operation: %s\n", benchpeers::PerFile(est_fuse, files).c_str());
    std::printf("       bare walk by operation: %s\n", benchpeers::PerFile(bare_fuse, files).c_str());
    if (round == 0)
      std::printf("       bare lstat walk on one thread %8.0f files/s, ratio of the estimate to it %.2f\n", n / bare1_s,
                  bare1_s / est_s);
    std::fflush(stdout);
  }
  quit.Close();
  wg.Wait();
  CurrentEnv().dir_workers = nullptr;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "walk") return EstimateWalk(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--benchmark")) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      return 0;
    }
  }
  return SideBySide(argc, argv);
}
