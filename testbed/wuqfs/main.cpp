// wuqfs: the volume file system stand-in of the test bed.
//
//   wuqfs [--mtab PATH] [--ready-fd N] BACKING MOUNTPOINT [-o fuse-options] [-d]
//
// Serves the folders of BACKING as volumes below MOUNTPOINT, in the foreground, on several
// threads, until it is unmounted (or gets SIGINT/SIGTERM, which unmounts). The mount table
// defaults to $KIV_ROOT/etc/mtab (/etc/mtab without KIV_ROOT). With --ready-fd, "ready" is
// written to that descriptor once the mount serves requests.
#include <fuse3/fuse.h>
#include <limits.h>
#include <stdlib.h>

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
  std::vector<std::string> args = {"wuqfs", options.mount_point, "-f", "-o",
                                   "fsname=wuqfs,subtype=wuqfs,allow_other,max_threads=64,max_read=" + std::to_string(wuqfs::kMaxRead)};
  args.insert(args.end(), fuse_extra.begin(), fuse_extra.end());
  std::vector<char*> cargs;
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);
  int rc = fuse_main(static_cast<int>(args.size()), cargs.data(), &wuqfs::FileSystem::Operations(), fs.get());
  return rc;
}
