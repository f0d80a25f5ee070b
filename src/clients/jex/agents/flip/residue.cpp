#include "clients/jex/agents/flip/residue.h"

#include <mutex>

#include "base/clock.h"
#include "base/gofmt.h"
#include "base/system_path.h"
#include "clients/jex/kivutil/util/db/file_db.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Held from emptying the store until it is saved.
std::mutex& ReportMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string ResidueReportPath(const std::string& primary, const std::tm& t) {
  const int month = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  return base::SystemPath(base::Sprintf("/var/opt/tolvar/log/kivagent/verify-%s-report-%v%v%v-%v%v%v.log", primary,
                                        t.tm_year + 1900, kMonths[month], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec));
}

base::Error CreateMetaFileUtil(const ResidueMap& residue, const std::string& primary) {
  std::lock_guard lock(ReportMutex());
  db::FileDb& store = db::FileDB();
  if (store.HasValues()) store.Reset();
  for (const auto& [dir, folderId] : residue) store.Add(folderId, dir);
  if (!store.HasValues()) return {};

  const std::time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(base::Clock::Real().Now()));
  std::tm local{};
  localtime_r(&now, &local);
  const std::string path = ResidueReportPath(primary, local);
  if (auto err = store.Save(path)) {
    qlog::Errorf("Failed to write metadata log file.");
    store.Reset();
    return err;
  }
  store.Reset();
  qlog::Infof("Run following command to recover: kivutil --recover-files -c %v -f %v -kivcheck", "ConfigFile>", path);
  return {};
}

}  // namespace agents
