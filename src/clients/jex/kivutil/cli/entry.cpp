#include "clients/jex/kivutil/cli/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#include "base/flags.h"
#include "base/gofmt.h"
#include "base/system_path.h"
#include "clients/jex/kivutil/config/parse.h"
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

// `text` as one line of the error stream: line feeds inside it become spaces, one ends it.
std::string OneLine(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::string line;
  for (const char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
  return line + "\n";
}

enum class Stat { kMissing, kDirectory, kOther, kFailed };

Stat Examine(const std::string& path, std::string* failure = nullptr) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Stat::kDirectory : Stat::kOther;
  if (errno == ENOENT) return Stat::kMissing;
  if (failure) *failure = base::Error::FromErrno(errno, "stat", path).Text();
  return Stat::kFailed;
}

// A refusal of the run: `text` is what it writes on the error stream before it ends with
// status 1.
base::Error Refusal(std::string text) { return base::Error::New(std::move(text)); }
// The refusal that says `message` on a line of its own.
base::Error Fail(std::string_view message) { return Refusal(std::string(message) + "\n"); }
// The refusal that says `message` on a line of its own and why on the next.
base::Error Fail(std::string_view message, const base::Error& why) {
  return Refusal(std::string(message) + "\n" + OneLine(why.Text()));
}
// The refusal of a command line that lacks what the action needs: the action's usage line and
// its flag list, status 2 as for flags that cannot be parsed.
base::Error UsageFail(std::string_view line, const base::FlagSet& set) {
  return base::Error::WithCode(base::ErrorCode::kInvalidInput, std::string(line) + "\n" + FlagList(set));
}
// The exit status of a command line the tool cannot run: its usage is shown.
constexpr int kUsageStatus = 2;

// One run of the command line: its streams and the steps shared by the actions.
class Run {
 public:
  Run(std::FILE* out, std::FILE* err) : console_(out, err) {}

  const processors::Console& console() const { return console_; }
  void Out(std::string_view s) { console_.Out(s); }
  void Err(std::string_view s) { console_.Err(s); }
  // Writes a refusal's text and gives the exit status of a refused run.
  int Refuse(const base::Error& refusal) {
    Err(refusal.Text());
    return refusal.Is(base::ErrorCode::kInvalidInput) ? kUsageStatus : 1;
  }
  // Writes why the action failed as one line of the error stream, after what the output
  // stream holds so far, on a line of its own.
  void Cause(const base::Error& why) {
    console_.FlushOut();
    Err("\n" + OneLine(why.Text()));
  }

  // The configuration checks after -c has been found set: the file exists and parses
  // (filling config_).
  base::Error ConfigExists(const std::string& path) {
    if (Examine(path) == Stat::kMissing) return Fail("Config file not found.");
    return {};
  }
  base::Error ParseConfig(const std::string& path) {
    auto parsed = util::ParseKivUtilsConfigFile(path);
    if (!parsed) return Fail("KIVUtils configuration is invalid.", parsed.error());
    config_ = std::move(*parsed);
    return {};
  }

  const model::Config& config() const { return config_; }

 private:
  processors::Console console_;
  model::Config config_;
};

// What an action prints and logs around its processor.
struct Texts {
  std::string_view start, done, done_log, end;
};

// The argument checks, each failing with its own message and status.
enum class Check {
  kConfigSet,      // -c given, else the action's usage
  kDirSet,         // -d given, else the action's usage
  kConfigExists,   // the -c file exists
  kDirectory,      // the -d path is a directory
  kReportSet,      // -f given, else the action's -f usage
  kReportFile,     // the -f path is a file
  kParse,          // the -c file parses
  kDirIfSet,       // the -d path, when given, exists
};

// The values of one command line.
struct Call {
  const std::string& c;
  const std::string& d;
  const std::string& f;
  bool kivcheck;
};

// Where an action's report goes.
enum class Report { kNone, kVerify, kCbvsig };

// One action of the command line: its flag set, its checks in their order, its texts and its
// processor (an empty function when this build has none).
struct Action {
  std::string_view name{};      // the first argument
  std::string_view set_name{};  // the flag set's name
  bool d = false, d_required = false, f = false, kivcheck = false;
  std::string_view usage{}, usage_f{};
  std::vector<Check> checks{};
  Texts texts{};
  bool texts_name_directory = false;  // the start and end lines name the -d directory
  bool scan_names_directory = false;  // so does the scanning line
  bool pool = true;                   // runs a worker pool
  Report report = Report::kNone;
  // The action's processor bound to its arguments; empty when this build has none.
  using Bound = std::function<processors::Summary(const processors::Console&)>;
  Bound (*bind)(const Processors&, const model::Config&, const Call&) = nullptr;
};

using enum Check;

const std::vector<Action>& Actions() {
  static const std::vector<Action> actions = {
      {.name = "--recover-volume",
       .set_name = "recover-volume",
       .kivcheck = true,
       .usage = "Usage: kivutil --recover-volume -c <config_file> -kivcheck=<true/false>",
       .checks = {kConfigSet, kConfigExists, kParse},
       .texts = {"\nStarting recover-volume operation on volume %v @ %v",
                 "\n\nDone. '%v' file(s) metadata information recovered.\n",
                 "'%v' file(s) metadata information recovered.",
                 "\nCompleted recover-volume operation on volume %v @ %v"},
       .bind = [](const Processors& p, const model::Config& config, const Call& call) -> Action::Bound {
         if (!p.GenerateKivSecondary) return {};
         return [&p, &config, call](const processors::Console& console) {
           return p.GenerateKivSecondary(console, config, call.kivcheck);
         };
       }},
      {.name = "--verify-volume",
       .set_name = "verify-volume",
       .kivcheck = true,
       .usage = "Usage: kivutil --verify-volume -c <config_file> -kivcheck=<true/false>",
       .checks = {kConfigSet, kConfigExists, kParse},
       .texts = {"\nStarted verify-volume operation on volume %v @ %v",
                 "\n\nDone.\n'%v' file(s) are corrupted or missing metadata information.\n",
                 "'%v' file(s) are corrupted or missing metadata information.",
                 "\nCompleted verify-volume operation on volume %v @ %v"},
       .report = Report::kVerify,
       .bind = [](const Processors& p, const model::Config& config, const Call& call) -> Action::Bound {
         if (!p.VerifyKivSecondary) return {};
         return [&p, &config, call](const processors::Console& console) {
           return p.VerifyKivSecondary(console, config, call.kivcheck);
         };
       }},
      {.name = "--recover-directory",
       .set_name = "recover-directory",
       .d = true,
       .d_required = true,
       .kivcheck = true,
       .usage = "Usage: kivutil --recover-directory -c <config_file> -d <directory> -kivcheck=<true/false>",
       .checks = {kConfigSet, kDirSet, kConfigExists, kDirectory, kParse},
       .texts = {"\nStarted recover-directory operation on the volume %v, Directory Path %v @ %v",
                 "\n\nDone.\n'%v' file(s) metadata information recovered.\n",
                 "'%v' file(s) metadata information recovered.",
                 "\nCompleted recover-directory operation on the volume %v, Directory Path %v @ %v"},
       .texts_name_directory = true,
       .scan_names_directory = true,
       .bind = [](const Processors& p, const model::Config& config, const Call& call) -> Action::Bound {
         if (!p.GenerateKivSecondaryDirectory) return {};
         return [&p, &config, call](const processors::Console& console) {
           return p.GenerateKivSecondaryDirectory(console, config, call.d, call.kivcheck);
         };
       }},
      {.name = "--verify-directory",
       .set_name = "verify-directory",
       .d = true,
       .d_required = true,
       .kivcheck = true,
       .usage = "Usage: kivutil --verify-directory -c <config_file> -d <directory> -kivcheck=<true/false>",
       .checks = {kConfigSet, kConfigExists, kDirSet, kDirectory, kParse},
       .texts = {"\nStarted verify-directory operation on the volume %v, Directory Path %v @ %v",
                 "\n\nDone.\n'%v' file(s) are corrupted or missing metadata information.\n",
                 "'%v' file(s) are corrupted or missing metadata information.",
                 "\nCompleted verify-directory operation on the volume %v, Directory Path %v @ %v"},
       .texts_name_directory = true,
       .report = Report::kVerify,
       .bind = [](const Processors& p, const model::Config& config, const Call& call) -> Action::Bound {
         if (!p.VerifyKivSecondaryDirectory) return {};
         return [&p, &config, call](const processors::Console& console) {
           return p.VerifyKivSecondaryDirectory(console, config, call.d, call.kivcheck);
         };
       }},
      {.name = "--recover-files",
       .set_name = "recover-files",
       .f = true,
       .kivcheck = true,
       .usage = "kivutil --recover-files -c <config_file> -f <verify-logs-file> -kivcheck=<true/false>",
       .usage_f = "kivutil --recover-files -c <config_file> -f <verify-logs-file>",
       .checks = {kConfigSet, kConfigExists, kReportSet, kReportFile, kParse},
       .texts = {"\nStarted recover-files operation on the volume %v @ %v",
                 "\n\nDone.\n'%v' file(s) metadata information recovered.\n",
                 "'%v' file(s) metadata information recovered.",
                 "Completed recover-files operation on the volume %v @ %v"},
       .bind = [](const Processors& p, const model::Config& config, const Call& call) -> Action::Bound {
         if (!p.RestoreFiles) return {};
         return [&p, &config, call](const processors::Console& console) {
           return p.RestoreFiles(console, config, call.f, call.kivcheck);
         };
       }},
      {.name = "--encrypt-config", .set_name = "encrypt-config"},  // runs on its own (EncryptConfig)
      {.name = "--recover-primary",
       .set_name = "recover-primary",
       .usage = "kivutil --recover-primary -c <config_file>",
       .checks = {kConfigSet, kConfigExists, kParse},
       .texts = {"\nStarted recover-primary operation on the volume %v @ %v",
                 "\n\nDone.\n'%v' directories metadata information recovered in primary.\n",
                 "'%v' directories metadata information recovered in primary.",
                 "Completed recover-primary operation on the volume %v @ %v"},
       .bind = [](const Processors& p, const model::Config& config, const Call&) -> Action::Bound {
         if (!p.VerifyPrimaryVol) return {};
         return [&p, &config](const processors::Console& console) {
           return p.VerifyPrimaryVol(console, config);
         };
       }},
      {.name = "--verify-cbvsig",
       .set_name = "verify-cbvsig",
       .d = true,
       .usage = "kivutil --verify-cbvsig -c <config_file>",
       .checks = {kConfigSet, kConfigExists, kParse, kDirIfSet},
       .texts = {"\nStarted verify cbvsig on the volume %v @ %v", "\n\nDone.\n'%v' files without cbvsig in CBV.\n",
                 "'%v' files without cbvsig in CBV.", "Completed verify-cbvsig operation on the volume %v @ %v"},
       .pool = false,
       .report = Report::kCbvsig,
       .bind = [](const Processors& p, const model::Config& config, const Call& call) -> Action::Bound {
         if (!p.FileWalkAttrib) return {};
         return [&p, &config, call](const processors::Console& console) {
           return p.FileWalkAttrib(console, config, call.d);
         };
       }},
  };
  return actions;
}

// Refuses `path` when it is missing (`missing`), cannot be examined, or is not of the kind
// wanted (`wrong_kind`): a directory when `directory`, else anything but a directory.
base::Error ExamineAs(const std::string& path, bool directory, std::string_view missing, std::string_view wrong_kind) {
  std::string failure;
  switch (Examine(path, &failure)) {
    case Stat::kMissing: return Fail(missing);
    case Stat::kFailed: return Fail(failure);
    case Stat::kDirectory: return directory ? base::Error() : Fail(wrong_kind);
    case Stat::kOther: return directory ? Fail(wrong_kind) : base::Error();
  }
  return Fail(failure);
}

// One argument check of `action`: nil, or the refusal.
base::Error RunCheck(Check check, const Action& action, const Call& call, const base::FlagSet& set, Run& run) {
  switch (check) {
    case kConfigSet: return call.c.empty() ? UsageFail(action.usage, set) : base::Error();
    case kDirSet: return call.d.empty() ? UsageFail(action.usage, set) : base::Error();
    case kConfigExists: return run.ConfigExists(call.c);
    case kDirectory:
      return ExamineAs(call.d, true, "Directory not found.", "The Directory path provided is not a directory.");
    case kReportSet: return call.f.empty() ? UsageFail(action.usage_f, set) : base::Error();
    case kReportFile:
      return ExamineAs(call.f, false, "Metadata file not found.", "The File Path provided is not a regular file.");
    case kParse: return run.ParseConfig(call.c);
    case kDirIfSet:
      if (!call.d.empty() && Examine(call.d) == Stat::kMissing)
        return Fail(base::Sprintln("Directory path not found.", call.d));
      return {};
  }
  return Fail("unknown check");
}

// --encrypt-config, which runs before the log file is opened: nil, or the refusal.
base::Error EncryptConfig(const std::string& c, const base::FlagSet& set, const Processors& processors, Run& run) {
  constexpr std::string_view usage = "Usage: kivutil --encrypt-config -c <config_file>";
  if (c.empty()) return UsageFail(usage, set);
  if (Examine(c) == Stat::kMissing) return Refusal("Config file not found.\n" + UsageFail(usage, set).Text());
  if (!processors.EncryptConfigurationFile) return Fail("kivutil: --encrypt-config is not in this build.");
  if (base::Error err = processors.EncryptConfigurationFile(c)) return Fail(err.Text());
  run.Out("Datasource credentials encrypted successfully.\n");
  return {};
}

}  // namespace

int Main(const std::vector<std::string>& args, const Processors& processors, std::FILE* out, std::FILE* err) {
  Run run(out, err);
  // Until the log file is open, the log's entries go to the error stream.
  struct LogStream {
    std::FILE* before;
    ~LogStream() { util::SetLogStream(before); }
  } log_stream{util::SetLogStream(err)};
  if (args.empty()) {
    run.Out(std::string(kUsage) + "\n");
    run.Err("No action given.\n");
    return kUsageStatus;
  }
  const std::string name = args[0] == "-e" ? std::string("--encrypt-config") : args[0];
  if (name == "-v" || name == "--version") {
    run.Out("kivutil version 1.0\n");
    return 0;
  }
  if (name == "-h" || name == "--help") {
    run.Out(std::string(kUsage) + "\n");
    return 0;
  }
  const auto& actions = Actions();
  const auto it = std::find_if(actions.begin(), actions.end(), [&](const Action& a) { return a.name == name; });
  if (it == actions.end()) {
    run.Out(std::string(kUsage) + "\n");
    run.Err(base::Sprintf("Unknown action: %s\n", name));
    return kUsageStatus;
  }
  const Action& action = *it;
  Flags fl = MakeFlags(std::string(action.set_name), action.d, action.d_required, action.f, action.kivcheck);
  base::FlagSet& set = *fl.set;
  switch (set.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) {
    case base::FlagSet::Outcome::kOk: break;
    case base::FlagSet::Outcome::kHelp: run.Err(set.Usage()); return 0;
    case base::FlagSet::Outcome::kError: run.Err(set.Error() + "\n" + set.Usage()); return kUsageStatus;
  }
  const std::string none;
  const Call call{*fl.c, fl.d ? *fl.d : none, fl.f ? *fl.f : none, fl.kivcheck != nullptr && *fl.kivcheck};
  if (!action.bind) {
    if (base::Error refused = EncryptConfig(call.c, set, processors, run)) return run.Refuse(refused);
    return 0;
  }

  auto log_fd = util::OpenLogFile();
  if (!log_fd) return run.Refuse(Fail(base::Sprintf("Failed to open log file. %v", log_fd.error())));
  util::SetLogOutput(*log_fd);

  for (Check check : action.checks)
    if (base::Error refused = RunCheck(check, action, call, set, run)) return run.Refuse(refused);
  // A worker count that the machine cannot start is refused before anything runs.
  if (action.pool) {
    const std::int64_t workers = run.config().Options.Workers;
    if (const std::int64_t room = util::ThreadsThisMachineCanStart(); workers > room)
      return run.Refuse(Fail(base::Sprintf(
          "The configuration asks for %d workers (\"Worker\"); this machine can start at most %d more threads.",
          workers, room)));
  }

  const model::Config& config = run.config();
  const std::string& volume = config.VolumeName;
  const Texts& texts = action.texts;
  const Action::Bound process = action.bind(processors, config, call);
  if (!process) return run.Refuse(Fail("kivutil: " + name + " is not in this build."));

  // Start line and scanning lines.
  if (action.texts_name_directory) util::Logf(texts.start, volume, call.d, util::NowText());
  else util::Logf(texts.start, volume, util::NowText());
  if (action.scan_names_directory) run.Out(base::Sprintf("Scanning volume '%v' at directory '%v'", volume, call.d));
  else run.Out(base::Sprintf("Scanning volume '%v'", volume));
  run.Out(base::Sprintf("\nLog file location '%v'", util::LogFilePath()));

  const processors::Summary summary = process(run.console());
  const int status = summary.Status();

  auto done = [&] {
    if (status != 0 && summary.failed != 0) {
      // The walk went on past its failures: say how many, the log tells which.
      run.Out(base::Sprintf("\n\nDone with failures.\n'%v' file(s) found or recovered, '%v' part(s) of the walk failed; see the log.\n",
                            summary.processed, summary.failed));
      util::Logf("'%v' part(s) of the walk failed.", summary.failed);
    }
    if (status != 0) return;
    run.Out(base::Sprintf(texts.done, summary.processed));
    util::Logf(texts.done_log, summary.processed);
  };
  // Saves the report when it holds entries; the error when that failed.
  auto report = [&](std::string_view dir_path, std::string_view hint) -> base::Error {
    if (!summary.report.HasValues()) return {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    auto path = volfmt::SaveReport(summary.report, base::SystemPath(dir_path), volume, local);
    if (!path) {
      run.Err("Failed to write metadata log file.\n" + OneLine(path.error().Text()));
      return path.error();
    }
    run.Err(base::Sprintf(hint, call.c, *path) + "\n");
    return {};
  };
  switch (action.report) {
    case Report::kCbvsig:
      if (report(volfmt::CbvsigReportDir,
                 "\n\nRun following command to recover:\n./kivutil --recover-files -c %v -f %v -kivcheck"))
        return 1;
      done();
      break;
    case Report::kVerify:
      done();
      if (report(volfmt::ReportDir, call.kivcheck
                                        ? "\n\nRun following command to recover:\nkivutil --recover-files -c %v -f %v -kivcheck"
                                        : "\n\nRun following command to recover:\nkivutil --recover-files -c %v -f %v"))
        return 1;
      break;
    case Report::kNone: done(); break;
  }
  if (action.texts_name_directory) util::Logf(texts.end, volume, call.d, util::NowText());
  else util::Logf(texts.end, volume, util::NowText());
  if (action.report != Report::kCbvsig) util::LogLine("");
  if (status != 0) run.Cause(summary.err);
  return status;
}

}  // namespace kivutil
