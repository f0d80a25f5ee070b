/*
 * Decides whether the console's output stream refers to a terminal.
 */
#include "clients/jex/kivutil/walk/console.h"

#include <unistd.h>

namespace processors {

bool Console::OutIsTerminal() const {
  const int fd = ::fileno(out_);
  return fd >= 0 && ::isatty(fd) == 1;
}

}  // namespace processors
