/*
 * Splits the configuration text into lines and keeps the last value seen for each of three keys.
 */
#include "clients/discovery/ydq_conf.h"

namespace discovery {

YdqValues ParseYdqConf(std::string_view text) {
  YdqValues values;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A final line without "\n" is still read, and a trailing "\n" adds no empty line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view after = line.substr(eq + 1);
    if (line.find("ydq.server-name") != std::string_view::npos) {
      // "ydq.server-name=srv1=x" gives "srv1"; with no second "=" the whole rest of the line is
      // kept.
      values.server_name = after.substr(0, after.find('='));
    }
    // The three tests are independent, so one line that contains two keys sets both.
    if (line.find("ydq.server-context") != std::string_view::npos) values.server_context = after;
    if (line.find("base.tree-name") != std::string_view::npos) values.tree_name = after;
  }
  return values;
}

}  // namespace discovery
