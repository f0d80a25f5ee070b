/*
 * Builds the text of one log line as space-separated key=value pairs. FormatLine appends time
 * (file form only), level, message and, when a location is given, source. Each pair goes through
 * AppendPair, which quotes the value when forced or when NeedsQuoting finds a character outside
 * the bare set. The timestamp text is cached per thread per second. SourceField drops the file's
 * directory and cuts the compiler signature down to a qualified name.
 */
#include "shared/qlog/line.h"

#include <ctime>

#include "base/gofmt.h"
#include "shared/qlog/level.h"

namespace qlog::internal {
namespace {

// An empty value has no character to fail, so it stays bare and the pair reads msg=.
bool NeedsQuoting(std::string_view v) {
  for (const char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void AppendPair(std::string& out, std::string_view key, std::string_view value, bool force_quote) {
  // The separator goes only between pairs, so the line never starts with a space.
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (force_quote || NeedsQuoting(value)) {
    base::AppendQuoted(out, value);
  } else {
    out += value;
  }
}

std::string_view LevelWord(int level) {
  switch (level) {
    case kPanic: return "panic";
    case kFatal: return "fatal";
    case kError: return "error";
    case kWarning: return "warning";
    case kInfo: return "info";
    case kDebug: return "debug";
    // kTrace and any number outside the enum both read trace.
    default: return "trace";
  }
}

// RFC 3339 local time with the zone offset, seconds precision ("Z" for a zero offset).
// The text of the last second is kept per thread: most lines share their second.
std::string_view Timestamp(std::chrono::system_clock::time_point now) {
  thread_local std::time_t cached_second = -1;
  thread_local char cached[40];
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != cached_second) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::size_t n = std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
    // strftime gave the date and time without a zone; "Z" or "+hh:mm" follows. An offset of -16200
    // s gives "-04:30": 16200/3600 is 4, and (16200%3600)/60 is 30.
    if (tm.tm_gmtoff == 0) {
      cached[n++] = 'Z';
      cached[n] = '\0';
    } else {
      const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
      std::snprintf(cached + n, sizeof cached - n, "%c%02ld:%02ld", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600,
                    (off % 3600) / 60);
    }
    cached_second = t;
  }
  // The view points into this thread's buffer, which the same thread's next call in another second
  // overwrites.
  return cached;
}

}  // namespace

std::string QualifiedFunctionName(std::string_view sig) {
  // Drop the parameter list: the last balanced "(...)" (and any trailing qualifiers).
  std::size_t end = sig.size();
  const std::size_t close = sig.rfind(')');
  if (close != std::string_view::npos) {
    int depth = 0;
    // Scans back from the last ')'. Each ')' raises the depth, and the '(' that brings it to zero
    // opens the list. For "int main(int, char**)" end becomes 8, the index of '('.
    for (std::size_t i = close + 1; i-- > 0;) {
      if (sig[i] == ')') ++depth;
      else if (sig[i] == '(' && --depth == 0) {
        end = i;
        break;
      }
    }
  }
  // The name starts after the last space outside template brackets (the return type).
  std::size_t begin = 0;
  int angle = 0;
  // '>' raises and '<' lowers the count going backwards, so spaces inside "std::pair<int, int> >"
  // are passed over. With no space outside brackets, as in "ns::Ctor::Ctor()", begin stays 0.
  for (std::size_t i = end; i-- > 0;) {
    if (sig[i] == '>') ++angle;
    else if (sig[i] == '<') --angle;
    else if (sig[i] == ' ' && angle == 0) {
      begin = i + 1;
      break;
    }
  }
  std::string name(sig.substr(begin, end - begin));
  // Functions in unnamed namespaces read "{anonymous}::F".
  return name.empty() ? std::string("???") : name;
}

std::string SourceField(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (file.empty() || loc.line() == 0) return "???:???:0";
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return base::Sprintf("%s:%s:%d", file, QualifiedFunctionName(loc.function_name()), loc.line());
}

std::string FormatLine(bool with_file, int level, std::string_view message, const std::source_location* loc,
                       std::chrono::system_clock::time_point now) {
  std::string line;
  line.reserve(64 + message.size());
  if (with_file) AppendPair(line, "time", Timestamp(now), false);
  // In the standard-output form every value from here on is forced into quotes, so a level reads
  // level="info".
  AppendPair(line, "level", LevelWord(level), !with_file);
  AppendPair(line, "msg", message, !with_file);
  if (loc) AppendPair(line, "source", SourceField(*loc), !with_file);
  line += '\n';
  return line;
}

}  // namespace qlog::internal
