// volfmt/report.h: the verify report, what a verify run of kivutil and the flip's residue
// write and `kivutil --recover-files` reads back.
//
// The report maps a folder id to the path of a directory of the secondary volume. Its file is
// the gob stream of one map[string]string, readable by Go programs and written as Go writes
// it, named ReportName (volume and local time) and written in ReportDir or, by
// --verify-cbvsig, in CbvsigReportDir.
//
//   volfmt::ReportStore store;
//   store.Add(folder_id, path);
//   if (store.HasValues()) path = volfmt::SaveReport(store, base::SystemPath(volfmt::ReportDir), volume, local);
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace volfmt {

// Where the reports go (system paths, see base::SystemPath).
inline constexpr std::string_view ReportDir = "/var/opt/tolvar/log/kivagent/";
inline constexpr std::string_view CbvsigReportDir = "/var/opt/tolvar/log/kiv/";

// The entries of one report. Any thread.
class ReportStore {
 public:
  ReportStore() = default;
  // Takes the entries of `other`, which is left empty; neither store may be in use by another
  // thread meanwhile.
  ReportStore(ReportStore&& other) noexcept;
  ReportStore& operator=(ReportStore&& other) noexcept;

  // Records path for folderId unless the id is present (the first path stays).
  void Add(const std::string& folderId, const std::string& path);
  bool Contains(const std::string& folderId) const;
  bool HasValues() const;
  // Empties the store.
  void Reset();
  // Writes the store to path as a report (mode 0644 less the umask), replacing a file of that
  // name whole (base::WriteWholeFile): the old file stays until the new one is complete. Call
  // only while no other thread changes the store.
  base::Error Save(const std::string& path) const;
  // Adds the entries of the report at path (an entry of the file replaces one with the same
  // id). On a decoding error the entries decoded before it stay. Call only while no other
  // thread uses the store.
  base::Error Load(const std::string& path);

  // A copy of the entries.
  std::map<std::string, std::string> Entries() const;

 private:
  mutable std::mutex mux;
  std::map<std::string, std::string> directoryMap;
};

// "verify-<volume>-report-<year><Month><day>-<hour><minute><second>.log", numbers without
// leading zeros, the month by its English name.
std::string ReportName(const std::string& volume, const std::tm& local);

// Saves `store` in `dir` (a system path, created 0755 when missing) under ReportName for
// `local`; an existing report is never replaced: "-2", "-3" ... is added before ".log"
// instead. Returns the path written.
base::Result<std::string> SaveReport(const ReportStore& store, const std::string& dir, const std::string& volume,
                                     const std::tm& local);

}  // namespace volfmt
