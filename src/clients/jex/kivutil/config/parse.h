// config/parse.h: reading, writing and protecting the KivUtilsConfigFile.
//
// The file is one JSON object (model::Config). Keys match field names without regard to
// letter case, unknown keys are ignored, absent ones leave zero values, a value of the wrong
// JSON type fails the read, and text after the first JSON value is not examined.
#pragma once

#include <string>

#include "base/error.h"
#include "clients/jex/kivutil/config/config.h"

namespace util {

// Reads the configuration at `path`. A failure is logged through the line logger
// ("Can't open config file: " or "Can't decode config JSON: " and the error) and returned.
// `has_database`, when given, is set to whether the file holds a "Database" object (a key
// of any letter case; null or absent is none).
base::Result<model::Config> ParseKivUtilsConfigFile(const std::string& path, bool* has_database = nullptr);

// The file's text: one line of compact JSON with every field, ended by a line feed.
std::string MarshalKivUtilsConfig(const model::Config& config);

// Writes `config` to `path` whole, mode 0640 (base::WriteWholeFile): a failure or a kill leaves
// the old file as it was, and the next save removes what a killed one left.
base::Error SaveKivUtilsConfigFile(const model::Config& config, const std::string& path);

// Sets the file's mode to 0640 and its owner and group to the process's real user and group;
// a link at `path` is refused, not followed.
base::Error SetPermission(const std::string& path);

}  // namespace util
