/*
 * Scans ydq.conf under the system-path root for the server name, logging any failure and giving ""
 * when the file cannot be read.
 */
#include "shared/vfs/server_name.h"

#include "base/system_path.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/lines.h"

namespace vfs {

std::string GetServerName() {
  auto content = internal::ReadFile(base::SystemPath("/etc/opt/tolvar/ombrelane/conf/ydq.conf"));
  if (!content) {
    qlog::Errorf("Failed to get server name, error = %s", content.error());
    return "";
  }
  std::string name;
  auto err = internal::ForEachLine(*content, [&](std::string_view line) {
    // Returning true moves on to the next line and false stops the scan; for example
    // "server-name=FS1" yields "FS1" and "server-name=a=b" yields "a".
    if (line.find("server-name") == std::string_view::npos) return true;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    std::string_view rest = line.substr(eq + 1);
    name = std::string(rest.substr(0, rest.find('=')));
    return false;
  });
  // A line-reading error is only logged; whatever name was found before it is still returned.
  if (err) qlog::Errorf("Failed to get server name, error = %s", err);
  return name;
}

}  // namespace vfs
