// log/logger.h: the utility's plain line logger.
//
// Each entry is "YYYY/MM/DD hh:mm:ss " (local time) and the message, ended by a line feed
// when the message has none. Entries go to the log stream (standard error unless
// SetLogStream names another) until SetLogOutput names a file.
// Safe to call from any thread; an entry is written with one write call.
//
//   util::Logf("Setting the db timeout to %v", timeout);
//   util::Logln("Can't open config file: ", err);   // operands separated by one space
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gofmt.h"

namespace util {

// Directs the logger to `fd` (which stays open for the life of the process); -1 is the log
// stream.
void SetLogOutput(int fd);

// Makes `stream` the log stream (nullptr: standard error) and returns the one it replaces.
// The stream must stay open while it is the log stream.
std::FILE* SetLogStream(std::FILE* stream);

// Writes one entry holding `message`.
void LogLine(std::string_view message);

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(base::Sprintf(format, args...));
}

template <class... Args>
void Logln(const Args&... args) {
  LogLine(base::Sprintln(args...));
}

// The log file /var/opt/tolvar/log/kivagent/kivutil.log, opened for appending (created with
// mode 0666 less the umask). Returns its descriptor or the open error.
base::Result<int> OpenLogFile();
std::string LogFilePath();

// Now as a time stamp of the start and end lines: "2024-03-05 09:07:05.123456 +0100 CET".
std::string NowText();

}  // namespace util
