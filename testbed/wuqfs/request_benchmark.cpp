// wuqfs's own processor time per request, by operation. Each case makes one kind of call on
// the files of a mount (its backing store in memory) from 1 and from 8 threads for a while,
// and prints the requests each call sent the mount and wuqfs's processor time per request
// and per call: what wuqfs adds to every request of the programs that use a volume, which a
// volume file system in the kernel serves in a few microseconds.
//
//   wuqfs_request_benchmark [seconds_per_case=1] [case-name-part]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wuqfs_mount.h"

namespace {

constexpr int kFiles = 256;

// Nanoseconds of processor time process `pid` has used (all its threads).
double ProcessCpuNs(pid_t pid) {
  // Reads the processor-time clock of another process, which covers all its threads; when either
  // call fails the result is 0.
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Sums every count in the mount's operation text, read as pairs of a word and a number until a
// pair fails to parse; no text gives 0.
std::uint64_t Requests(wuqfs::testing::WuqfsMount& mount) {
  std::uint64_t total = 0;
  if (auto text = mount.OpCounts()) {
    std::istringstream in(*text);
    std::string op;
    std::uint64_t n = 0;
    while (in >> op >> n) total += n;
  }
  return total;
}

struct Case {
  const char* name;
  // One call (or the few calls of one step) of thread `t`, its `i`-th; false on a failure.
  std::function<bool(const std::string& dir, int t, std::uint64_t i)> call;
};

// `i` picks one of the kFiles shared files by remainder: call 300 uses f44. Own gives thread 3
// with "a" the path dir/t3a.
std::string File(const std::string& dir, std::uint64_t i) { return dir + "/f" + std::to_string(i % kFiles); }
std::string Own(const std::string& dir, int t, const char* what) { return dir + "/t" + std::to_string(t) + what; }

}  // namespace

int main(int argc, char** argv) {
  // The first argument is the seconds each run lasts (1 when absent), the second the runs per case
  // and thread count (3 when absent, at least 1), the third a part of a case name that keeps only
  // the cases containing it.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  // The mount's backing store lives in memory, so the times measured are those of wuqfs and the
  // kernel rather than of a disk.
  auto started = wuqfs::testing::WuqfsMount::Start({.parent = wuqfs::testing::MemoryFolder()});
  if (!started) {
    std::fprintf(stderr, "mount failed: %s\n", started.error().Text().c_str());
    return 1;
  }
  auto& mount = **started;
  const std::string dir = mount.VolumePath("VOL1");
  const std::string data(4096, 'd');
  // Setup makes every shared file with 4096 bytes and a stored ".cbvsig" attribute, which the
  // read, getxattr and listxattr cases depend on; any failure here ends the program with 1 before
  // anything is printed.
  for (int i = 0; i < kFiles; ++i) {
    const std::string p = File(dir, static_cast<std::uint64_t>(i));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return 1;
    ::close(fd);
    if (::setxattr(p.c_str(), ".cbvsig", "signature-bytes", 15, 0) != 0) return 1;
  }
  // Each of the up to 8 threads gets a file of its own, so the cases that change a file never
  // touch another thread's file.
  for (int t = 0; t < 8; ++t) {
    const int fd = ::open(Own(dir, t, "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    ::close(fd);
  }

  const std::vector<Case> cases = {
      {"stat", [](const std::string& d, int, std::uint64_t i) {
         struct stat st;
         return ::stat(File(d, i).c_str(), &st) == 0;
       }},
      {"getxattr velmark.kbpstat", [](const std::string& d, int, std::uint64_t i) {
         char buf[336];
         return ::getxattr(File(d, i).c_str(), "velmark.kbpstat", buf, sizeof buf) > 0;
       }},
      {"getxattr of a stored attribute", [](const std::string& d, int, std::uint64_t i) {
         char buf[64];
         return ::getxattr(File(d, i).c_str(), ".cbvsig", buf, sizeof buf) > 0;
       }},
      {"listxattr", [](const std::string& d, int, std::uint64_t i) {
         char buf[256];
         return ::listxattr(File(d, i).c_str(), buf, sizeof buf) > 0;
       }},
      {"setxattr of a stored attribute", [](const std::string& d, int t, std::uint64_t) {
         // The same name and value are written each time, so each call replaces the one record
         // rather than growing it.
         return ::setxattr(Own(d, t, "a").c_str(), "user.bench", "0123456789abcdef0123456789abcdef", 32, 0) == 0;
       }},
      {"utimensat", [](const std::string& d, int t, std::uint64_t) {
         return ::utimensat(AT_FDCWD, Own(d, t, "a").c_str(), nullptr, 0) == 0;
       }},
      {"truncate by path", [](const std::string& d, int t, std::uint64_t i) {
         // The size alternates between 0 and 4096 with the parity of `i`, so each call changes the
         // file's size.
         return ::truncate(Own(d, t, "a").c_str(), static_cast<off_t>(i % 2) * 4096) == 0;
       }},
      {"open, read 4 KiB, close", [](const std::string& d, int, std::uint64_t i) {
         char buf[4096];
         const int fd = ::open(File(d, i).c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0) return false;
         const bool ok = ::pread(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf);
         ::close(fd);
         return ok;
       }},
      {"create, write 4 KiB, close, unlink", [&data](const std::string& d, int t, std::uint64_t) {
         const std::string p = Own(d, t, "new");
         // O_EXCL needs the previous call's unlink to have succeeded; a leftover file makes every
         // later call fail.
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         if (fd < 0) return false;
         const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
         ::close(fd);
         return ::unlink(p.c_str()) == 0 && ok;
       }},
      {"rename", [](const std::string& d, int t, std::uint64_t i) {
         const std::string a = Own(d, t, "a"), b = Own(d, t, "b");
         // Even calls move a to b and odd calls move it back, so the thread's file only ever has
         // one of its two names.
         return i % 2 == 0 ? ::rename(a.c_str(), b.c_str()) == 0 : ::rename(b.c_str(), a.c_str()) == 0;
       }},
  };

  std::printf("%-36s %7s %10s %9s %22s %11s\n", "call", "threads", "calls/s", "requests", "wuqfs us per request", "us per call");
  std::printf("%-36s %7s %10s %9s %22s %11s\n", "", "", "", "per call", "lowest  median", "(median)");
  for (const Case& c : cases) {
    if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
    for (int threads : {1, 8}) {
      std::vector<double> per_request, per_call, rates, requests_per_call;
      bool any_failed = false;
      for (int run = 0; run < runs; ++run) {
        (void)mount.ResetOpCounts();
        std::atomic<bool> stop{false}, failed{false};
        std::atomic<std::uint64_t> calls{0};
        // Sampled before any worker starts, so the difference includes the mount's work for the
        // whole run.
        const double cpu_before = ProcessCpuNs(mount.Pid());
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
          workers.emplace_back([&, t] {
            std::uint64_t i = 0;
            for (; !stop.load(std::memory_order_relaxed); ++i) {
              if (!c.call(dir, t, i)) failed = true;
            }
            // A rename case ends with its file under its first name.
            if (std::string(c.name) == "rename" && i % 2 == 1) (void)c.call(dir, t, i);
            // Only the loop's calls are counted; the extra rename that restores the first name is
            // not.
            calls += i;
          });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        for (auto& w : workers) w.join();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Processor microseconds of the mount over the run: 2000 us over 1000 requests gives 2.0
        // us per request, and 3000 requests for those 1000 calls gives 3.00 requests per call.
        const double cpu_us = (ProcessCpuNs(mount.Pid()) - cpu_before) / 1e3;
        const double n = static_cast<double>(calls.load()), requests = static_cast<double>(Requests(mount));
        per_request.push_back(cpu_us / requests);
        per_call.push_back(cpu_us / n);
        rates.push_back(n / elapsed);
        requests_per_call.push_back(requests / n);
        any_failed = any_failed || failed;
      }
      // Sorts a copy and takes the element at half the size: the middle one of 3 runs, the upper
      // middle one of 4.
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      // The lowest time per request is printed beside the median, since a single run can only be
      // slowed by other load and never sped up.
      std::printf("%-36s %7d %10.0f %9.2f %14.1f %7.1f %11.1f%s\n", c.name, threads, median(rates), median(requests_per_call),
                  *std::min_element(per_request.begin(), per_request.end()), median(per_request), median(per_call),
                  any_failed ? "  (calls failed)" : "");
      std::fflush(stdout);
    }
  }
  return 0;
}
