// qlog/line.h: the text form of one log line.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

namespace qlog::internal {

// The whole line, newline included. `with_file` picks the file form (time, values quoted
// only where needed) over the standard-output form (no time, every value quoted). `source`
// is added when `loc` is given.
std::string FormatLine(bool with_file, int level, std::string_view message, const std::source_location* loc,
                       std::chrono::system_clock::time_point now);

// "file.cpp:ns::Class::Function:12" for a caller's location.
std::string SourceField(const std::source_location& loc);

// The fully qualified name of a function from its compiler signature:
// "void pool::WorkerPool::Do(std::string)" gives "pool::WorkerPool::Do".
std::string QualifiedFunctionName(std::string_view signature);

}  // namespace qlog::internal
