// tests/bench_peers.h: what the data-path benchmarks share: the folder in memory that holds
// the volumes' backing store and rsync's copy (the fixture's), the FUSE requests a wuqfs
// mount served and wuqfs's processor time per request, rsync -aX as the peer that copies a
// tree with every attribute (and moves one between volumes), the processor time of each side,
// and phase marks.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuqfs_mount.h"

namespace benchpeers {

// The folder in memory that holds the mounts' backing store (see the fixture).
using wuqfs::testing::MemoryFolder;

// A mark on standard error with the monotonic clock's time, for profilers that record the
// whole run (perf record -k mono) to tell the phases apart.
inline void Mark(const std::string& what) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "mark %s %ld.%06ld\n", what.c_str(), static_cast<long>(now.tv_sec), now.tv_nsec / 1000);
}

// The processors of the central server's stand-in, lmqsim, when it runs apart from the agent.
// The central server is another machine. On this one, lmqsim's threads would share the
// processors with the agent's and wuqfs's: every switch between them is a switch of address
// space, which a guest of a hypervisor pays dearly for, and the agent's and wuqfs's processor
// time per file would count a server that a file server does not run (the peers, which do not
// talk to it, would not). So lmqsim gets a quarter of the processors (at least one) and this
// process, with the wuqfs and the peers it starts, the rest. Called before wuqfs, lmqsim or a
// peer is started; with big files (whose rate is also lmqsim's, which its own processors would
// cap), with fewer than four processors, or with KIV_BENCH_SERVER_CPUS=shared, all share them
// and the answer is empty.
inline std::vector<int> KeepServerApart(bool big_files) {
  cpu_set_t mine;
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return {};
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  }
  const char* choice = std::getenv("KIV_BENCH_SERVER_CPUS");
  // "0-5", "0,2,4-6": runs of consecutive numbers as ranges.
  const auto list = [](const std::vector<int>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size();) {
      std::size_t j = i;
      while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
      out += (out.empty() ? "" : ",") + std::to_string(v[i]) + (j > i ? "-" + std::to_string(v[j]) : "");
      i = j + 1;
    }
    return out;
  };
  if (big_files || cpus.size() < 4 || (choice != nullptr && std::string_view(choice) == "shared")) {
    std::printf("the server stand-in shares the %zu processors with the agent, wuqfs and the peers\n", cpus.size());
    return {};
  }
  const std::size_t apart = cpus.size() / 4;
  std::vector<int> server(cpus.end() - static_cast<std::ptrdiff_t>(apart), cpus.end());
  cpus.resize(cpus.size() - apart);
  cpu_set_t rest;
  CPU_ZERO(&rest);
  for (int c : cpus) CPU_SET(c, &rest);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (::sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof rest, &rest) != 0) {
      std::printf("the server stand-in shares the processors: moving this process failed (%s)\n", std::strerror(errno));
      return {};
    }
  }
  std::printf("the server stand-in runs on processor%s %s of its own (the central server is another machine); "
              "the agent, wuqfs and the peers on %s\n",
              server.size() > 1 ? "s" : "", list(server).c_str(), list(cpus).c_str());
  return server;
}

// The FUSE requests wuqfs served since the last call, by operation.
inline std::map<std::string, std::uint64_t> TakeFuseCounts(wuqfs::testing::WuqfsMount& fs) {
  std::map<std::string, std::uint64_t> out;
  auto text = fs.OpCounts();
  if (!text) return out;
  std::istringstream in(*text);
  std::string op;
  std::uint64_t n = 0;
  while (in >> op >> n) out[op] = n;
  (void)fs.ResetOpCounts();
  return out;
}

inline std::uint64_t Total(const std::map<std::string, std::uint64_t>& counts) {
  std::uint64_t t = 0;
  for (const auto& [op, n] : counts) t += n;
  return t;
}

// wuqfs's processor time per request it served, in microseconds: `seconds` of its processor
// time over the requests of `counts` (a volume file system in the kernel serves one in a few).
inline double MicrosPerRequest(double seconds, const std::map<std::string, std::uint64_t>& counts) {
  const std::uint64_t n = Total(counts);
  return n ? 1e6 * seconds / static_cast<double>(n) : 0.0;
}

// "getxattr 12.0 getattr 8.5 ...", per file, largest first.
inline std::string PerFile(const std::map<std::string, std::uint64_t>& counts, std::size_t files) {
  std::vector<std::pair<std::uint64_t, std::string>> v;
  for (const auto& [op, n] : counts) v.emplace_back(n, op);
  std::sort(v.rbegin(), v.rend());
  std::string out;
  char buf[64];
  for (const auto& [n, op] : v) {
    std::snprintf(buf, sizeof buf, "%s%s %.1f", out.empty() ? "" : ", ", op.c_str(),
                  static_cast<double>(n) / static_cast<double>(files));
    out += buf;
  }
  return out;
}

// Runs a shell command; true when it exited with one of the given statuses.
inline bool Shell(const std::string& command, std::initializer_list<int> ok = {0}) {
  const int rc = std::system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return false;
  return std::find(ok.begin(), ok.end(), WEXITSTATUS(rc)) != ok.end();
}

// Copies the tree with rsync -aX into a fresh plain folder in memory, as the volumes are, so
// that rsync's figure is not the disk's work either; returns seconds.
inline double Rsync(const std::string& from, std::atomic<bool>& failed) {
  const std::string to = MemoryFolder() + "/rsync-peer-" + std::to_string(::getpid());
  std::filesystem::remove_all(to);
  std::filesystem::create_directories(to);
  const auto start = std::chrono::steady_clock::now();
  // 23: some attributes of the volume file system have no place in a plain folder.
  if (!Shell("rsync -aX '" + from + "/' '" + to + "/' 2>/dev/null", {0, 23})) failed = true;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(to);
  return seconds;
}

// Seconds of processor time (user and system) that process `pid` has used.
inline double ProcessCpu(pid_t pid) {
  double seconds = 0;
  if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    buf[n] = 0;
    std::fclose(f);
    // The fields after the command name's closing parenthesis; utime and stime are the 12th and 13th.
    if (const char* at = std::strrchr(buf, ')')) {
      unsigned long long utime = 0, stime = 0;
      if (std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
        seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return seconds;
}

// A time value of getrusage in seconds.
inline double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Seconds of processor time of this process's children that have ended and been waited for
// (rsync and the shell that ran it; the stand-ins run on until the end).
inline double EndedChildrenCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

// Seconds of processor time this process has used in all, and in user mode alone: in its own
// code and its libraries (libcurl, OpenSSL, the C library), as against in the kernel on its
// behalf.
struct OwnCpu {
  double total = 0, user = 0;
};
inline OwnCpu SelfCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return {.total = Seconds(ru.ru_utime) + Seconds(ru.ru_stime), .user = Seconds(ru.ru_utime)};
}

// Processor time per file of one side of a small-file comparison: the program that moves the
// files and the volume (wuqfs) serving it, in seconds.
struct SideCpu {
  double program = 0, volume = 0;
  double Total() const { return program + volume; }
};

// What rsync's move between the volumes cost per file: rsync's and wuqfs's processor time, and
// the FUSE requests wuqfs served, by operation.
struct Moved {
  SideCpu cpu;
  std::map<std::string, std::uint64_t> fuse;
};

// Moves the tree of `files` files with rsync -aX --remove-source-files from `from` into `to`, a
// folder of another volume of `fs`, as a move between two volumes goes: each file read, written
// there under a temporary name with its attributes and times, renamed into place, and its
// source removed.
inline Moved RsyncMove(wuqfs::testing::WuqfsMount& fs, const std::string& from, const std::string& to,
                       std::size_t files, std::atomic<bool>& failed) {
  (void)TakeFuseCounts(fs);
  const double fs_before = ProcessCpu(fs.Pid()), children_before = EndedChildrenCpu();
  // 23: some attributes of the volume file system may not be written by another program.
  if (!Shell("rsync -aX --remove-source-files '" + from + "/' '" + to + "/' 2>/dev/null", {0, 23})) failed = true;
  const double n = static_cast<double>(files);
  Moved moved;
  moved.cpu = {.program = (EndedChildrenCpu() - children_before) / n, .volume = (ProcessCpu(fs.Pid()) - fs_before) / n};
  moved.fuse = TakeFuseCounts(fs);
  return moved;
}

// The small-file comparison at the same busy share: the processor time per file of the agent
// and wuqfs together against rsync's and wuqfs's in the copy; their ratio is the share of
// rsync's rate the agent would reach if both were held to the same share of the machine.
inline void PrintSameShare(const char* what, const SideCpu& agent, const SideCpu& rsync) {
  std::printf("       CPU per file, program and wuqfs: %s %.3f ms (agent %.3f + wuqfs %.3f), rsync -aX %.3f ms "
              "(rsync %.3f + wuqfs %.3f); at the same busy share the %s would reach %.2f of rsync -aX\n",
              what, 1e3 * agent.Total(), 1e3 * agent.program, 1e3 * agent.volume, 1e3 * rsync.Total(),
              1e3 * rsync.program, 1e3 * rsync.volume, what, agent.Total() > 0 ? rsync.Total() / agent.Total() : 0.0);
}

// How much of the agent's processor time per file (`agent.program`) was spent in user mode
// (`user`), and the share of rsync's rate the `what` would reach at the same busy share if that
// time were nothing: the most that any change to the agent's own code, or to the libraries it
// calls, can bring while the kernel's work for its calls stays as it is.
inline void PrintUserBound(const char* what, double user, const SideCpu& agent, const SideCpu& rsync) {
  const SideCpu kernel_only{.program = agent.program - user, .volume = agent.volume};
  std::printf("       the agent's time per file in user mode (its code, libcurl, OpenSSL, the C library) %.3f ms, in "
              "the kernel %.3f ms; with no time in user mode the %s would reach at most %.2f of rsync -aX\n",
              1e3 * user, 1e3 * kernel_only.program, what,
              kernel_only.Total() > 0 ? rsync.Total() / kernel_only.Total() : 0.0);
}

// rsync's move between the volumes beside the `what` (`moved` says which files went where): its
// processor time and FUSE requests per file over `files` files, the files it left behind, and
// the share of its rate the `what` (`agent`, per file) would reach at the same busy share.
inline void PrintMove(const char* what, const char* moved, const Moved& move, std::size_t files, std::size_t left,
                      const SideCpu& agent) {
  std::printf("       rsync -aX --remove-source-files %s: %.3f ms per file (rsync %.3f + wuqfs %.3f), %.1f FUSE "
              "requests per file (%s), %zu files left behind; at the same busy share the %s would reach %.2f of it\n",
              moved, 1e3 * move.cpu.Total(), 1e3 * move.cpu.program, 1e3 * move.cpu.volume,
              files ? static_cast<double>(Total(move.fuse)) / static_cast<double>(files) : 0.0,
              PerFile(move.fuse, files).c_str(), left, what,
              agent.Total() > 0 ? move.cpu.Total() / agent.Total() : 0.0);
}

// The same comparison for the volume's part of the `what` alone (`steps`, with `requests` FUSE
// requests over `files` files): the least that part costs here, what the agent and wuqfs spent
// above it, and the share of rsync's rate it would reach with nothing else to do.
inline void PrintFloor(const char* what, const SideCpu& steps, std::uint64_t requests, std::size_t files,
                       const SideCpu& agent, const SideCpu& rsync) {
  std::printf("       the %s's volume steps alone (no server, hash, share mode or log): %.3f ms per file (program "
              "%.3f + wuqfs %.3f), %.1f FUSE requests per file, would reach %.2f of rsync -aX; the %s above them: "
              "agent %.3f ms, wuqfs %.3f ms\n",
              what, 1e3 * steps.Total(), 1e3 * steps.program, 1e3 * steps.volume,
              files ? static_cast<double>(requests) / static_cast<double>(files) : 0.0,
              steps.Total() > 0 ? rsync.Total() / steps.Total() : 0.0, what, 1e3 * (agent.program - steps.program),
              1e3 * (agent.volume - steps.volume));
}

}  // namespace benchpeers
