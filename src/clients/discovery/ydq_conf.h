// discovery/ydq_conf.h: the three values the agent takes from the directory client's
// configuration file "/etc/opt/tolvar/ombrelane/conf/ydq.conf".
//
// A line counts for a key when it contains the key anywhere (a commented-out line too); a
// later matching line replaces an earlier value; nothing is trimmed:
//   "ydq.server-name"     the text between the first and the second "=" (or the line's end)
//   "ydq.server-context"  the text after the first "="
//   "base.tree-name"      the text after the first "="
// A matching line without "=" gives no value and is passed over.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace discovery {

inline constexpr const char* kYdqConf = "/etc/opt/tolvar/ombrelane/conf/ydq.conf";

struct YdqValues {
  std::string server_name;
  std::string server_context;
  std::string tree_name;
};

// Collects the values from the text of the file (lines end at "\n"; a "\r" before it is
// dropped).
YdqValues ParseYdqConf(std::string_view text);

}  // namespace discovery
