// vfs/server_name.h: this file server's directory name.
#pragma once

#include <string>

namespace vfs {

// The value of the first line of "/etc/opt/tolvar/ombrelane/conf/ydq.conf" that mentions
// "server-name" and has an "=": the text after its first "=" up to the next "=" or the end of
// the line, untrimmed. Empty when the file cannot be read or holds no such line.
std::string GetServerName();

}  // namespace vfs
