#include "clients/jex/agents/flip/residue.h"

#include "base/clock.h"
#include "base/system_path.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "shared/qlog/qlog.h"

namespace agents {

std::string ResidueReportPath(const std::string& primary, const std::tm& t) {
  return base::SystemPath(std::string(ReportDir) + ReportName(primary, t));
}

base::Error CreateMetaFileUtil(const ResidueMap& residue, const std::string& primary) {
  ReportStore store;
  for (const auto& [dir, folderId] : residue) store.Add(folderId, dir);
  if (!store.HasValues()) return {};

  const std::time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(base::Clock::Real().Now()));
  std::tm local{};
  localtime_r(&now, &local);
  // The name is claimed before it is written: a report already there (kivutil's, or another
  // flip's of the same second) is kept, and this one takes the next free name.
  const auto path = SaveReport(store, base::SystemPath(std::string(ReportDir)), primary, local);
  if (!path) {
    qlog::Errorf("Failed to write metadata log file.");
    return path.error();
  }
  qlog::Infof("Run following command to recover: kivutil --recover-files -c %v -f %v -kivcheck", "ConfigFile>", *path);
  return {};
}

}  // namespace agents
