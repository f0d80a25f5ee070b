// wuqfs: the volume file system stand-in of the test bed.
//
//   wuqfs [--mtab PATH] [--ready-fd N] BACKING MOUNTPOINT [-o fuse-options] [-d]
//
// Serves the folders of BACKING as volumes below MOUNTPOINT, in the foreground, on several
// threads, until it is unmounted (or gets SIGINT/SIGTERM, which unmounts). The mount table
// defaults to $KIV_ROOT/etc/mtab (/etc/mtab without KIV_ROOT). With --ready-fd, "ready" is
// written to that descriptor once the mount serves requests.
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/system_path.h"
#include "filesystem.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: wuqfs [--mtab PATH] [--ready-fd N] BACKING MOUNTPOINT [-o opts] [-d]\n");
  return 2;
}

std::string Absolute(const char* path) {
  char buf[PATH_MAX];
  return realpath(path, buf) ? std::string(buf) : std::string();
}

// Every request is counted as it comes from the kernel, by its request code, before the
// library serves it (see OpCounts).
wuqfs::OpCounts* counted = nullptr;

ssize_t ReadRequest(int fd, void* buf, std::size_t size, void*) {
  const ssize_t n = ::read(fd, buf, size);
  // The request header: its length, then its code.
  if (n >= 8) {
    std::uint32_t opcode = 0;
    std::memcpy(&opcode, static_cast<const char*>(buf) + 4, sizeof opcode);
    counted->Tally(opcode);
  }
  return n;
}

ssize_t WriteReply(int fd, struct iovec* iov, int count, void*) { return ::writev(fd, iov, count); }

ssize_t SpliceReply(int in, off_t* in_off, int out, off_t* out_off, std::size_t len, unsigned flags, void*) {
  return ::splice(in, in_off, out, out_off, len, flags);
}

// How many threads serve the mount: half the processors, at least four. A request that finds
// a thread busy waits in the kernel's queue and is taken by the next thread that is done, so
// a few busy threads serve many callers without a sleep and a wake-up per request, which here
// cost more than the request; each further thread that sleeps between requests adds both.
// Four leave three serving while one waits on a test's hold.
unsigned ServingThreads() {
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<unsigned>(std::max(4L, processors / 2));
}

// Mounts the file system and serves it until it is unmounted or the process is asked to
// stop; the exit status.
int Serve(std::vector<std::string> args, const std::string& mount_point, wuqfs::FileSystem& fs) {
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), argv.data());
  fuse* f = fuse_new(&fargs, &wuqfs::FileSystem::Operations(), sizeof(fuse_operations), &fs);
  if (!f) return 3;
  int rc = 0;
  if (fuse_mount(f, mount_point.c_str()) != 0) {
    rc = 4;
  } else {
    fuse_session* se = fuse_get_session(f);
    counted = &fs.OpCount();
    static const fuse_custom_io io = {.writev = WriteReply, .read = ReadRequest, .splice_receive = nullptr,
                                      .splice_send = SpliceReply};
    if (fuse_session_custom_io(se, &io, fuse_session_fd(se)) != 0 || fuse_set_signal_handlers(se) != 0) {
      rc = 6;
    } else {
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_max_threads(config, ServingThreads());
      rc = fuse_loop_mt(f, config) == 0 ? 0 : 1;
      fuse_loop_cfg_destroy(config);
      fuse_remove_signal_handlers(se);
    }
    fuse_unmount(f);
  }
  fuse_destroy(f);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  wuqfs::Options options;
  options.mtab = base::SystemPath("/etc/mtab");
  std::vector<std::string> positional, fuse_extra;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mtab" && i + 1 < argc) {
      options.mtab = argv[++i];
    } else if (a == "--ready-fd" && i + 1 < argc) {
      options.ready_fd = std::atoi(argv[++i]);
    } else if (a == "-o" && i + 1 < argc) {
      fuse_extra.push_back("-o");
      fuse_extra.push_back(argv[++i]);
    } else if (a == "-d") {
      fuse_extra.push_back(a);
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return Usage();
  options.backing = Absolute(positional[0].c_str());
  options.mount_point = Absolute(positional[1].c_str());
  if (options.backing.empty() || options.mount_point.empty()) {
    std::fprintf(stderr, "wuqfs: backing folder and mount point must exist\n");
    return 1;
  }

  std::string error;
  auto fs = wuqfs::FileSystem::Create(options, &error);
  if (!fs) {
    std::fprintf(stderr, "wuqfs: %s\n", error.c_str());
    return 1;
  }

  // No default_permissions: with attributes never cached (attr_timeout 0), the kernel would
  // ask for the attributes of every folder on a path at every path lookup to check them, some
  // five requests for each call a program makes by path, which a volume file system in the
  // kernel answers from its caches. The programs that use the volumes run as root, whom the
  // checks let through anyway.
  std::vector<std::string> args = {"wuqfs", "-o",
                                   "fsname=wuqfs,subtype=wuqfs,allow_other,max_read=" + std::to_string(wuqfs::kMaxRead)};
  args.insert(args.end(), fuse_extra.begin(), fuse_extra.end());
  return Serve(args, options.mount_point, *fs);
}
