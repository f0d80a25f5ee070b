// Calls GetAllClusterVols once and prints its result on a last line: RESULT "<text>" or
// RESULT none.
#include <cstdio>
#include <cstdlib>

#include "shared/vfs/cluster_vols.h"

int main() {
  char* text = GetAllClusterVols();
  if (text == nullptr) {
    std::printf("RESULT none\n");
    return 0;
  }
  std::printf("RESULT \"%s\"\n", text);
  std::free(text);
  return 0;
}
