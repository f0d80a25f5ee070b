// config/encrypt_config.h: the --encrypt-config action.
#pragma once

#include <string>

namespace processors {

// Encrypts Database.Password of the configuration file at `path` in place and protects the
// file (0640, owned by the real user). A password that is already encrypted is refused
// ("the password is already encrypted") and the file left untouched. Failures are written
// to standard error. Returns the action status, 0 or 1.
int EncryptConfigurationFile(const std::string& path);

}  // namespace processors
