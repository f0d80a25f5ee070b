// base/flags.h: a command-line flag set, with the parsing rules the system's programs share.
//
// A flag is written "-name" or "--name", its value either after "=" or as the next argument;
// a boolean flag without a value means true. Parsing stops before the first argument that is
// not a flag, or after a lone "--"; what remains is left to the caller. Flags are listed in
// the usage text in name order.
//
//   base::FlagSet fs("kivagents");
//   int* njob = fs.Int("njob", 10, "The number of job workers to start");
//   switch (fs.Parse(argc - 1, argv + 1)) { ... }
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a flag; the returned pointer holds its value and stays valid as long as the set.
  std::int64_t* Int(std::string name, std::int64_t def, std::string usage);
  // An integer flag whose value may not be below `min`: a smaller one is refused as a
  // malformed value is ("invalid value "0" for flag -njob: must be at least 1").
  std::int64_t* IntAtLeast(std::string name, std::int64_t def, std::int64_t min, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);

  // Parses `args` (without the program name). On kError, Error() holds the reason; on kHelp
  // and kError the caller shows Usage().
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& Error() const { return error_; }
  // The usage list: "Usage of <program>:" and one entry per flag.
  std::string Usage() const;
  // The arguments left after parsing.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  enum class Kind { kInt, kString, kBool };
  struct Flag {
    std::string name, usage, def;
    Kind kind;
    std::int64_t int_value = 0;
    std::optional<std::int64_t> int_min = std::nullopt;
    std::string string_value = {};
    bool bool_value = false;
  };

  Flag* Find(std::string_view name);
  // The flag given `value`; an error that reads as the line Go's flags print.
  base::Error Set(Flag& f, const std::string& value);

  std::string program_;
  std::deque<Flag> flags_;  // stable addresses
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace base
