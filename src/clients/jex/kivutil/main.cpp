// kivutil: verifies and repairs what the agent left on the volumes.
//
// Its actions are not part of this build yet: it says so and fails, rather than pretend.
#include <cstdio>

int main() {
  std::fputs(
      "Usage: kivutil <action> [options] -c <configuration file>\n"
      "No action is available in this build.\n",
      stderr);
  return 1;
}
