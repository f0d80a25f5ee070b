// agents/flip/residue.h: the residue report of a flip. Secondary directories holding a file
// that exists on the shadow volume but has no .cbvsig on the secondary are written, keyed by
// the folder id of their shadow directory, as a verify report that `kivutil --recover-files`
// reads; the command to run is logged.
#pragma once

#include <ctime>
#include <map>
#include <string>

#include "base/error.h"

namespace agents {

// Secondary directory path to folder id.
using ResidueMap = std::map<std::string, std::string>;

// The report's path for the primary volume at local time `t`:
// /var/opt/tolvar/log/kivagent/verify-<vol>-report-<year><Month><day>-<hour><min><sec>.log
// (numbers without leading zeros), under KIV_ROOT when set.
std::string ResidueReportPath(const std::string& primary, const std::tm& t);

// Writes `residue` (folder id to directory, the first directory of an id kept) as a verify
// report under ResidueReportPath for now, or that name with "-2", "-3", ... when a report holds
// it already; each call writes its own report, so two flips never mix or drop each other's
// entries, nor a flip kivutil's. Writes nothing when the map is empty.
base::Error CreateMetaFileUtil(const ResidueMap& residue, const std::string& primary);

}  // namespace agents
