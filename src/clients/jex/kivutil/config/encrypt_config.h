// config/encrypt_config.h: the --encrypt-config action.
#pragma once

#include <string>

#include "base/error.h"

namespace processors {

// Encrypts Database.Password of the configuration file at `path` in place and protects the
// file (0640, owned by the real user). A password that is already encrypted is refused
// ("the password is already encrypted") and the file left untouched; so is a file without a
// "Database" section. A failure's text is the
// line the command line prints: what failed and why ("Failed to save the configuration
// file. <why>").
base::Error EncryptConfigurationFile(const std::string& path);

}  // namespace processors
