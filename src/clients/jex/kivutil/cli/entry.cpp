#include "clients/jex/kivutil/cli/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "base/flags.h"
#include "base/gofmt.h"
#include "base/system_path.h"
#include "clients/jex/kivutil/walk/processors.h"
#include "clients/jex/kivutil/config/parse.h"
#include "clients/jex/kivutil/store/file_db.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/kivutil/walk/machine.h"
#include "clients/jex/volfmt/report.h"

namespace kivutil {
namespace {

constexpr std::string_view kUsage =
    "\n"
    "kivutil: Verify and recover cloud backed files utility\n"
    "\n"
    "Usage: kivutil <OPTIONS> AOPTIONS KIVOPTIONS\n"
    "\n"
    "Utility to verify and recover the corrupted files associated with the KIV tiered volume (Cloud Backed Volume - CBV).\n"
    "\n"
    "GENERAL OPTIONS (OPTIONS):\n"
    "  -v, --version         Displays the program version information.\n"
    "  -h, --help            Displays the help information.\n"
    "\n"
    "KIV Options (KIVOPTIONS):\n"
    "  -c                    Specify the path of the configuration file.\n"
    "  -d                    Specify the path of the directory.\n"
    "  -f                    Specify the path of the report file that was generated during the verify operation.\n"
    "  -e                    Encrypts the database credentials saved in the configuration file.\n"
    "  -kivcheck \t        Flag to do the respective actitvity only for .cbvsig attribute.\n"
    "\n"
    "Action Options (AOPTIONS):\n"
    "Note: Before using the Action Options (AOPTIONS), ensure to encrypt the sensitive information in the configuration file using the -e command.\n"
    "\n"
    "  --recover-volume      Scans the Cloud Backed Volume (CBV) and recovers the corrupted files.\n"
    "  --verify-volume       Scans the CBV and creates a report file of the corrupted files.\n"
    "  --recover-directory   Scans the directory in the CBV and recovers the corrupted files.\n"
    "  --verify-directory    Scans the directory in the CBV and creates a report file of the corrupted files.\n"
    "  --recover-files       Recovers the corrupted files that are reported during the verify operation. Specify the report file as input by using the -f option.\n"
    "  --recover-primary \tRecovers the cbvsig attributes in primary for directories\n"
    "  --verify-cbvsig\t\tScans the CBV and verifies if all the files has cbvsig or not.\n"
    "\n";  // line 29, empty; printing adds one more line feed

constexpr const char* kHelpC = "Specify the configuration file. {Required}";
constexpr const char* kHelpKivcheck = "To do the acitivity only for cbvsig";

// The flags of one action's flag set.
struct Flags {
  std::unique_ptr<base::FlagSet> set;
  std::string* c = nullptr;
  std::string* d = nullptr;
  std::string* f = nullptr;
  bool* kivcheck = nullptr;
};

Flags MakeFlags(std::string name, bool d, bool d_required, bool f, bool kivcheck) {
  Flags fl;
  fl.set = std::make_unique<base::FlagSet>(std::move(name));
  fl.c = fl.set->String("c", "", kHelpC);
  if (d)
    fl.d = fl.set->String("d", "",
                          d_required ? "Specify the Absolute path for the Directory. {Required}"
                                     : "Specify the Absolute path for the Directory");
  if (f) fl.f = fl.set->String("f", "", "Specify the Absolute path for the Metadata Log file. {Required}");
  if (kivcheck) fl.kivcheck = fl.set->Bool("kivcheck", false, kHelpKivcheck);
  return fl;
}

// The flag list of a set: its usage without the "Usage of" line.
std::string FlagList(const base::FlagSet& set) {
  const std::string usage = set.Usage();
  return usage.substr(usage.find('\n') + 1);
}

enum class Stat { kMissing, kDirectory, kOther, kFailed };

Stat Examine(const std::string& path, std::string* failure = nullptr) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Stat::kDirectory : Stat::kOther;
  if (errno == ENOENT) return Stat::kMissing;
  if (failure) *failure = base::Error::FromErrno(errno, "stat", path).Text();
  return Stat::kFailed;
}

// One run of the command line: its streams and the steps shared by the actions.
class Run {
 public:
  Run(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  void Out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), out_); }
  void Err(std::string_view s) { std::fwrite(s.data(), 1, s.size(), err_); }
  int Fail(std::string_view message) {
    Err(std::string(message) + "\n");
    return 1;
  }
  int UsageFail(std::string_view line, const base::FlagSet& set) {
    Err(std::string(line) + "\n" + FlagList(set));
    return 1;
  }

  // The configuration checks after -c has been found set: the file exists and parses.
  // Returns 0 and fills config_, or the exit status.
  int ConfigExists(const std::string& path) {
    if (Examine(path) == Stat::kMissing) return Fail("Config file not found.");
    return 0;
  }
  int ParseConfig(const std::string& path) {
    auto parsed = util::ParseKivUtilsConfigFile(path);
    if (!parsed) return Fail("KIVUtils configuration is invalid.");
    config_ = std::move(*parsed);
    return 0;
  }
  int DirectoryChecks(const std::string& dir) {
    std::string failure;
    switch (Examine(dir, &failure)) {
      case Stat::kMissing: return Fail("Directory not found.");
      case Stat::kOther: return Fail("The Directory path provided is not a directory.");
      case Stat::kFailed: return Fail(failure);
      case Stat::kDirectory: return 0;
    }
    return 1;
  }

  const model::Config& config() const { return config_; }

 private:
  std::FILE* out_;
  std::FILE* err_;
  model::Config config_;
};

// What an action prints and logs around its processor.
struct Texts {
  std::string_view start, done, done_log, end;
};

}  // namespace

int Main(const std::vector<std::string>& args, const Processors& processors, std::FILE* out, std::FILE* err) {
  Run run(out, err);
  std::map<std::string, Flags, std::less<>> sets;
  sets["--recover-volume"] = MakeFlags("recover-volume", false, false, false, true);
  sets["--verify-volume"] = MakeFlags("verify-volume", false, false, false, true);
  sets["--recover-directory"] = MakeFlags("recover-directory", true, true, false, true);
  sets["--verify-directory"] = MakeFlags("verify-directory", true, true, false, true);
  sets["--recover-files"] = MakeFlags("recover-files", false, false, true, true);
  sets["--encrypt-config"] = MakeFlags("encrypt-config", false, false, false, false);
  sets["--recover-primary"] = MakeFlags("recover-primary", false, false, false, false);
  sets["--verify-cbvsig"] = MakeFlags("verify-cbvsig", true, false, false, false);

  if (args.empty()) {
    run.Out(std::string(kUsage) + "\n");
    return 1;
  }
  const std::string action = args[0] == "-e" ? std::string("--encrypt-config") : args[0];
  if (action == "-v" || action == "--version") {
    run.Out("kivutil version 1.0\n");
    return 0;
  }
  if (action == "-h" || action == "--help") {
    run.Out(std::string(kUsage) + "\n");
    return 0;
  }
  auto it = sets.find(action);
  if (it == sets.end()) {
    run.Out(std::string(kUsage) + "\n");
    return 1;
  }
  Flags& fl = it->second;
  base::FlagSet& set = *fl.set;
  switch (set.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) {
    case base::FlagSet::Outcome::kOk: break;
    case base::FlagSet::Outcome::kHelp: run.Err(set.Usage()); return 0;
    case base::FlagSet::Outcome::kError: run.Err(set.Error() + "\n" + set.Usage()); return 2;
  }
  const std::string& c = *fl.c;
  const bool kivcheck = fl.kivcheck != nullptr && *fl.kivcheck;

  if (action == "--encrypt-config") {  // runs before the log file is opened
    constexpr std::string_view usage = "Usage: kivutil --encrypt-config -c <config_file>";
    if (c.empty()) return run.UsageFail(usage, set);
    if (Examine(c) == Stat::kMissing) {
      run.Err("Config file not found.\n");
      return run.UsageFail(usage, set);
    }
    if (!processors.EncryptConfigurationFile) return run.Fail("kivutil: --encrypt-config is not in this build.");
    const int status = processors.EncryptConfigurationFile(c);
    if (status == 0) run.Out("Datasource credentials encrypted successfully.\n");
    return status;
  }

  auto log_fd = util::OpenLogFile();
  if (!log_fd) return run.Fail(base::Sprintf("Failed to open log file. %v", log_fd.error()));
  util::SetLogOutput(*log_fd);

  // The argument checks of each action, in its order.
  int status = 0;
  const std::string& d = fl.d ? *fl.d : std::string();
  const std::string& f = fl.f ? *fl.f : std::string();
  auto checks = [&](std::initializer_list<std::function<int()>> steps) {
    for (const auto& step : steps)
      if (int s = step(); s != 0) return s;
    return 0;
  };
  auto c_set = [&](std::string_view usage) { return [&, usage] { return c.empty() ? run.UsageFail(usage, set) : 0; }; };
  auto c_exists = [&] { return run.ConfigExists(c); };
  auto parse = [&] { return run.ParseConfig(c); };
  auto dir = [&] { return run.DirectoryChecks(d); };
  std::string_view usage_d;
  if (action == "--recover-volume" || action == "--verify-volume") {
    const auto usage = action == "--recover-volume"
                           ? "Usage: kivutil --recover-volume -c <config_file> -kivcheck=<true/false>"
                           : "Usage: kivutil --verify-volume -c <config_file> -kivcheck=<true/false>";
    status = checks({c_set(usage), c_exists, parse});
  } else if (action == "--recover-directory") {
    constexpr std::string_view usage =
        "Usage: kivutil --recover-directory -c <config_file> -d <directory> -kivcheck=<true/false>";
    status = checks({c_set(usage), [&] { return d.empty() ? run.UsageFail(usage, set) : 0; }, c_exists, dir, parse});
  } else if (action == "--verify-directory") {
    constexpr std::string_view usage =
        "Usage: kivutil --verify-directory -c <config_file> -d <directory> -kivcheck=<true/false>";
    status = checks({c_set(usage), c_exists, [&] { return d.empty() ? run.UsageFail(usage, set) : 0; }, dir, parse});
  } else if (action == "--recover-files") {
    status = checks({c_set("kivutil --recover-files -c <config_file> -f <verify-logs-file> -kivcheck=<true/false>"),
                     c_exists,
                     [&] {
                       return f.empty() ? run.UsageFail("kivutil --recover-files -c <config_file> -f <verify-logs-file>", set)
                                        : 0;
                     },
                     [&] {
                       std::string failure;
                       switch (Examine(f, &failure)) {
                         case Stat::kMissing: return run.Fail("Metadata file not found.");
                         case Stat::kDirectory: return run.Fail("The File Path provided is not a regular file.");
                         case Stat::kFailed: return run.Fail(failure);
                         case Stat::kOther: return 0;
                       }
                       return 1;
                     },
                     parse});
  } else if (action == "--recover-primary") {
    status = checks({c_set("kivutil --recover-primary -c <config_file>"), c_exists, parse});
  } else {  // --verify-cbvsig
    status = checks({c_set("kivutil --verify-cbvsig -c <config_file>"), c_exists, parse, [&] {
                       if (!d.empty() && Examine(d) == Stat::kMissing) return run.Fail(base::Sprintln("Directory path not found.", d));
                       return 0;
                     }});
  }
  if (status != 0) return status;
  // A worker count that the machine cannot start is refused before anything runs (every
  // action but --verify-cbvsig runs a worker pool).
  if (action != "--verify-cbvsig") {
    const std::int64_t workers = run.config().Options.Workers;
    if (const std::int64_t room = util::ThreadsThisMachineCanStart(); workers > room)
      return run.Fail(base::Sprintf(
          "The configuration asks for %d workers (\"Worker\"); this machine can start at most %d more threads.",
          workers, room));
  }

  const model::Config& config = run.config();
  const std::string& volume = config.VolumeName;
  const bool directory_action = action == "--recover-directory" || action == "--verify-directory";
  Texts texts;
  std::function<int()> process;
  if (action == "--recover-volume") {
    texts = {"\nStarting recover-volume operation on volume %v @ %v",
             "\n\nDone. '%v' file(s) metadata information recovered.\n", "'%v' file(s) metadata information recovered.",
             "\nCompleted recover-volume operation on volume %v @ %v"};
    if (processors.GenerateKivSecondary) process = [&] { return processors.GenerateKivSecondary(config, kivcheck); };
  } else if (action == "--verify-volume") {
    texts = {"\nStarted verify-volume operation on volume %v @ %v",
             "\n\nDone.\n'%v' file(s) are corrupted or missing metadata information.\n",
             "'%v' file(s) are corrupted or missing metadata information.",
             "\nCompleted verify-volume operation on volume %v @ %v"};
    if (processors.VerifyKivSecondary) process = [&] { return processors.VerifyKivSecondary(config, kivcheck); };
  } else if (action == "--recover-directory") {
    texts = {"\nStarted recover-directory operation on the volume %v, Directory Path %v @ %v",
             "\n\nDone.\n'%v' file(s) metadata information recovered.\n", "'%v' file(s) metadata information recovered.",
             "\nCompleted recover-directory operation on the volume %v, Directory Path %v @ %v"};
    if (processors.GenerateKivSecondaryDirectory)
      process = [&] { return processors.GenerateKivSecondaryDirectory(config, d, kivcheck); };
  } else if (action == "--verify-directory") {
    texts = {"\nStarted verify-directory operation on the volume %v, Directory Path %v @ %v",
             "\n\nDone.\n'%v' file(s) are corrupted or missing metadata information.\n",
             "'%v' file(s) are corrupted or missing metadata information.",
             "\nCompleted verify-directory operation on the volume %v, Directory Path %v @ %v"};
    if (processors.VerifyKivSecondaryDirectory)
      process = [&] { return processors.VerifyKivSecondaryDirectory(config, d, kivcheck); };
  } else if (action == "--recover-files") {
    texts = {"\nStarted recover-files operation on the volume %v @ %v",
             "\n\nDone.\n'%v' file(s) metadata information recovered.\n", "'%v' file(s) metadata information recovered.",
             "Completed recover-files operation on the volume %v @ %v"};
    if (processors.RestoreFiles) process = [&] { return processors.RestoreFiles(config, f, kivcheck); };
  } else if (action == "--recover-primary") {
    texts = {"\nStarted recover-primary operation on the volume %v @ %v",
             "\n\nDone.\n'%v' directories metadata information recovered in primary.\n",
             "'%v' directories metadata information recovered in primary.",
             "Completed recover-primary operation on the volume %v @ %v"};
    if (processors.VerifyPrimaryVol) process = [&] { return processors.VerifyPrimaryVol(config); };
  } else {
    texts = {"\nStarted verify cbvsig on the volume %v @ %v", "\n\nDone.\n'%v' files without cbvsig in CBV.\n",
             "'%v' files without cbvsig in CBV.", "Completed verify-cbvsig operation on the volume %v @ %v"};
    if (processors.FileWalkAttrib) process = [&] { return processors.FileWalkAttrib(config, d); };
  }
  if (!process) return run.Fail("kivutil: " + action + " is not in this build.");

  // Start line and scanning lines.
  if (directory_action) util::Logf(texts.start, volume, d, util::NowText());
  else util::Logf(texts.start, volume, util::NowText());
  if (action == "--recover-directory") run.Out(base::Sprintf("Scanning volume '%v' at directory '%v'", volume, d));
  else run.Out(base::Sprintf("Scanning volume '%v'", volume));
  run.Out(base::Sprintf("\nLog file location '%v'", util::LogFilePath()));

  status = process();

  auto done = [&] {
    if (const std::uint64_t failed = processors::FailedCount.load(); status != 0 && failed != 0) {
      // The walk went on past its failures: say how many, the log tells which.
      const std::uint64_t count = processors::ProcessedCount.load();
      run.Out(base::Sprintf("\n\nDone with failures.\n'%v' file(s) found or recovered, '%v' part(s) of the walk failed; see the log.\n",
                            count, failed));
      util::Logf("'%v' part(s) of the walk failed.", failed);
    }
    if (status != 0) return;
    const std::uint64_t count = processors::ProcessedCount.load();
    run.Out(base::Sprintf(texts.done, count));
    util::Logf(texts.done_log, count);
  };
  // Saves the report when the store holds entries; false when that failed.
  auto report = [&](std::string_view dir_path, std::string_view hint) {
    if (!db::FileDB().HasValues()) return true;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    auto path = volfmt::SaveReport(db::FileDB(), base::SystemPath(dir_path), volume, local);
    if (!path) {
      run.Err("Failed to write metadata log file.\n");
      return false;
    }
    run.Err(base::Sprintf(hint, c, *path) + "\n");
    return true;
  };
  const bool verify = action == "--verify-volume" || action == "--verify-directory";
  const std::string_view verify_hint = kivcheck
                                           ? "\n\nRun following command to recover:\nkivutil --recover-files -c %v -f %v -kivcheck"
                                           : "\n\nRun following command to recover:\nkivutil --recover-files -c %v -f %v";
  if (action == "--verify-cbvsig") {
    if (!report(volfmt::CbvsigReportDir, "\n\nRun following command to recover:\n./kivutil --recover-files -c %v -f %v -kivcheck"))
      return 1;
    done();
  } else {
    done();
    if (verify && !report(volfmt::ReportDir, verify_hint)) return 1;
  }
  if (directory_action) util::Logf(texts.end, volume, d, util::NowText());
  else util::Logf(texts.end, volume, util::NowText());
  if (action != "--verify-cbvsig") util::LogLine("");
  return status;
}

}  // namespace kivutil
