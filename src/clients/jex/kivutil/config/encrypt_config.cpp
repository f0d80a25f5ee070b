#include "clients/jex/kivutil/config/encrypt_config.h"

#include "base/gofmt.h"
#include "clients/jex/kivutil/config/crypt.h"
#include "clients/jex/kivutil/config/parse.h"

namespace processors {
namespace {

// The failure `err` of the step `message`; its code stays.
base::Error Fail(std::string_view message, const base::Error& err) {
  return base::Error::WithCode(err.Code(), base::Sprintln(message, err));
}

}  // namespace

base::Error EncryptConfigurationFile(const std::string& path) {
  bool has_database = false;
  auto config = util::ParseKivUtilsConfigFile(path, &has_database);
  if (!config) return Fail("Failed to parse the configuration file.", config.error());
  // Without a Database section there are no credentials to encrypt: rewriting the file would
  // only add empty ones and report a success. The file is left as it is.
  if (!has_database)
    return Fail("Failed to encrypt credentials in the configuration file.",
                base::Error::WithCode(base::ErrorCode::kNotFound, "the file has no \"Database\" section"));
  // Encrypting twice would leave a password no action can log in with: the file is left as
  // it is.
  if (isEncrypted(config->Database.Password))
    return Fail("Failed to encrypt credentials in the configuration file.",
                base::Error::New("the password is already encrypted"));
  auto sealed = encrypt(config->Database.Password);
  if (!sealed) return Fail("Failed to encrypt credentials in the configuration file.", sealed.error());
  config->Database.Password = *sealed;
  if (base::Error err = util::SaveKivUtilsConfigFile(*config, path)) return Fail("Failed to save the configuration file.", err);
  if (base::Error err = util::SetPermission(path)) return Fail("Failed to set permission to the configuration file.", err);
  return {};
}

}  // namespace processors
