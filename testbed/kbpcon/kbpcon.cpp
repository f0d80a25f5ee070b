// kbpcon: the file-sharing server's console command, as the test bed plays it.
//
//   kbpcon volume <volume>        (standard input: anything, read to its end)
//
// Answers from the description file $KIV_ROOT/testbed/kbpcon.conf, one volume a line:
//
//   <volume> <shadow mount point>     a pxt shadow volume is mounted there
//   <volume> (null)                   no shadow volume
//   <volume> kiv <mount point>        the volume is itself a KIV shadow mount point
//   <volume> exit <status>            the command fails with that exit status
//   <volume> listing <file>           prints the file as it stands (a scripted listing), exits 0
//
// For a known volume it prints its description with continuation lines that begin with a tab
// and exits 0; an unknown volume, a missing file or other arguments exit 1 with a message on
// standard error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // Take the standard input, as the real console does before it answers.
  for (std::string ignored; std::getline(std::cin, ignored);) {
  }
  if (argc != 3 || std::string(argv[1]) != "volume") {
    std::cerr << "usage: kbpcon volume <volume>\n";
    return 1;
  }
  const std::string volume = argv[2];
  const char* root = std::getenv("KIV_ROOT");
  std::ifstream conf(std::string(root ? root : "") + "/testbed/kbpcon.conf");
  if (!conf) {
    std::cerr << "kbpcon: cannot reach the file-sharing server\n";
    return 1;
  }
  for (std::string line; std::getline(conf, line);) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() < 2 || f[0] != volume) continue;
    if (f[1] == "exit" && f.size() == 3) return std::atoi(f[2].c_str());
    if (f[1] == "listing" && f.size() == 3) {
      std::ifstream listing(f[2], std::ios::binary);
      if (!listing) {
        std::cerr << "kbpcon: cannot read the listing " << f[2] << "\n";
        return 1;
      }
      std::cout << listing.rdbuf();
      return 0;
    }
    std::cout << "Volume " << volume << "\n\tStatus: Active\n";
    if (f[1] == "kiv" && f.size() == 3) {
      std::cout << "\tKIV Shadow Mount point: " << f[2] << "\n";
    } else {
      std::cout << "\tShadow Mount point: " << f[1] << "\n";
    }
    std::cout << "\tOpen files: 0\n";
    return 0;
  }
  std::cerr << "Volume " << volume << " not found\n";
  return 1;
}
