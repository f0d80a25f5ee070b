// config/config.h: the records of the utility.
//
// Config is the KivUtilsConfigFile as read and written by util::ParseKivUtilsConfigFile and
// util::SaveKivUtilsConfigFile; its fields are in the order in which the file is written.
// MetadataInfo is one row of the server's metadata journal as util/db reads it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace model {

struct DatabaseSettings {
  std::string Type;  // "mysql" selects MySQL; anything else Microsoft SQL Server
  std::string Host;  // host, a colon and the port
  std::string User;
  std::string Password;  // the EncryptedDbPassword form in the file
  std::int64_t DBTimeout = 0;  // seconds; 0 means 1 second
  std::string Secure;  // "yes" asks for an encrypted connection
  std::string ClientCaPath;
  std::string ClientCertPath;
  std::string ClientKeyPath;
};

struct OptionSettings {
  std::string RestoreLostFiles;
  double LoadAvg = 0;  // 0 or less becomes 30
  std::int64_t Sleep = 0;  // milliseconds
  std::int64_t Workers = 0;  // JSON key "Worker"; 0 or less becomes 20
};

struct Config {
  std::string VolumeName;
  std::string FDN;
  DatabaseSettings Database;
  OptionSettings Options;
};

struct MetadataInfo {
  std::string FileID;
  std::string Name;
  std::map<std::string, std::string> Metadata;  // attribute name to its bytes
  int IsFile = 0;
};

}  // namespace model
