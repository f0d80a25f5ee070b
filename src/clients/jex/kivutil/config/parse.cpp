/*
 * Reads the configuration file into model::Config and writes it back as one line of compact JSON.
 * A read takes the whole file through one descriptor and parses its first JSON value with
 * nlohmann::json. DecodeConfig then builds tables of Field setters for the top level, Database and
 * Options, and Decode walks them, matching each key exactly or else by ASCII letter case. Failures
 * are worded as Go's encoding/json words them, but never show the password or the text around a
 * syntax error. MarshalKivUtilsConfig writes every field in a fixed order, and SetPermission sets
 * mode and owner through a descriptor.
 */
#include "clients/jex/kivutil/config/parse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <sstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/gojson.h"
#include "base/whole_file.h"
#include "clients/jex/kivutil/log/logger.h"

namespace util {
namespace {

using nlohmann::json;

std::string JsonKind(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// One field of a record: its JSON key and how a value is stored into it.
struct Field {
  std::string_view key;
  // Writes into a variable bound by reference when the Field is made, so a Field must not outlive
  // it; an empty result means the value was taken.
  std::function<std::string(const json&)> set;  // returns an error text or ""
};

// The value of a secret field is never shown, not even a number in its place.
std::string TypeError(const json& v, std::string_view where, std::string_view type, bool secret = false) {
  // A number shows its text only when not secret: 2.5 for Options.Worker gives "number 2.5", while
  // 31415926 for the password gives just "number".
  std::string shown = JsonKind(v);
  if (v.is_number() && !secret) shown = "number " + v.dump();
  return base::Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", shown, where, type);
}

// A null value leaves `out` as it was, just as an absent key does; any other non-string fails,
// with `where`, the dotted field path, in the text.
Field Text(std::string_view key, std::string where, std::string& out, bool secret = false) {
  return {key, [&out, where, secret](const json& v) -> std::string {
            if (v.is_null()) return {};
            if (!v.is_string()) return TypeError(v, where, "string", secret);
            out = v.get<std::string>();
            return {};
          }};
}

// Where a syntax error lies, never what was read there (it may be part of the password):
// the line and the column (in bytes) of the byte the parser stopped at.
std::string SyntaxError(std::string_view text, std::size_t bytes_read) {
  // `bytes_read` counts the byte the parser stopped at, so counting bytes up to it gives a 1-based
  // column: in {"Database":{"Password":"Sup3rSecret"x}} the stray x is byte 38, so column 38.
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < bytes_read && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (bytes_read > text.size()) ++column;  // the end of the input
  return base::Sprintf("invalid JSON at line %d, column %d", line, column);
}

Field Int(std::string_view key, std::string where, std::int64_t& out) {
  return {key, [&out, where](const json& v) -> std::string {
            if (v.is_null()) return {};
            if (v.is_number_integer()) {
              // nlohmann::json keeps non-negative integers as unsigned, so a value above INT64_MAX
              // is refused here instead of wrapping to a negative; 2.5 and "30" fail below.
              if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                return TypeError(v, where, "int");
              out = v.get<std::int64_t>();
              return {};
            }
            return TypeError(v, where, "int");
          }};
}

Field Float(std::string_view key, std::string where, double& out) {
  return {key, [&out, where](const json& v) -> std::string {
            if (v.is_null()) return {};
            if (!v.is_number()) return TypeError(v, where, "float64");
            out = v.get<double>();
            return {};
          }};
}

// Stores the members of `obj` into `fields`: an exact key match first, else one that differs
// only in letter case; unknown keys are skipped.
std::string Decode(const json& obj, const std::vector<Field>& fields, std::string_view type) {
  if (obj.is_null()) return {};
  // A document or section that is neither object nor null fails with its kind: "[1]" gives "json:
  // cannot unmarshal array into Go value of type model.Config".
  if (!obj.is_object()) return base::Sprintf("json: cannot unmarshal %s into Go value of type %s", JsonKind(obj), type);
  // Members come in nlohmann::json's key order, byte-wise sorted for its default map, so if
  // "Password" and "password" both appear, both are stored and the later one, "password", wins.
  for (const auto& [key, value] : obj.items()) {
    const Field* found = nullptr;
    for (const Field& f : fields)
      if (f.key == key) found = &f;
    if (found == nullptr)
      for (const Field& f : fields)
        if (found == nullptr && base::EqualFoldAscii(f.key, key)) found = &f;
    if (found == nullptr) continue;
    if (std::string err = found->set(value); !err.empty()) return err;
  }
  return {};
}

// The tables are built on each call because their setters hold references into this `c`; the JSON
// key "Worker" fills Options.Workers.
std::string DecodeConfig(const json& doc, model::Config& c, bool& has_database) {
  model::DatabaseSettings& d = c.Database;
  model::OptionSettings& o = c.Options;
  const std::vector<Field> database = {
      Text("Type", "Config.Database.Type", d.Type),
      Text("Host", "Config.Database.Host", d.Host),
      Text("User", "Config.Database.User", d.User),
      Text("Password", "Config.Database.Password", d.Password, /*secret=*/true),
      Int("DBTimeout", "Config.Database.DBTimeout", d.DBTimeout),
      Text("Secure", "Config.Database.Secure", d.Secure),
      Text("ClientCaPath", "Config.Database.ClientCaPath", d.ClientCaPath),
      Text("ClientCertPath", "Config.Database.ClientCertPath", d.ClientCertPath),
      Text("ClientKeyPath", "Config.Database.ClientKeyPath", d.ClientKeyPath),
  };
  const std::vector<Field> options = {
      Text("RestoreLostFiles", "Config.Options.RestoreLostFiles", o.RestoreLostFiles),
      Float("LoadAvg", "Config.Options.LoadAvg", o.LoadAvg),
      Int("Sleep", "Config.Options.Sleep", o.Sleep),
      Int("Worker", "Config.Options.Worker", o.Workers),
  };
  const std::vector<Field> top = {
      Text("VolumeName", "Config.VolumeName", c.VolumeName),
      Text("FDN", "Config.FDN", c.FDN),
      {"Database",
       [&](const json& v) {
         // Only an object counts; a null Database is treated as absent, and any other kind fails
         // in Decode.
         has_database = v.is_object();
         return Decode(v, database, "model.Database");
       }},
      {"Options", [&](const json& v) { return Decode(v, options, "model.Options"); }},
  };
  return Decode(doc, top, "model.Config");
}

// A float64 as JSON holds it: shortest form, exponent only outside [1e-6, 1e21).
std::string JsonFloat(double f) {
  char buf[64];
  const double a = std::fabs(f);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {  // "1e-07" is written "1e-7"
    const std::size_t n = s.size();
    // Only a negative exponent of exactly two digits with a leading zero loses that zero: "1e-07"
    // becomes "1e-7", while "1e+21" and "1e-100" stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

void Key(std::string& out, std::string_view key) {
  base::AppendJsonString(out, key);
  out += ':';
}

}  // namespace

base::Result<model::Config> ParseKivUtilsConfigFile(const std::string& path, bool* has_database) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    base::Error err = base::Error::FromErrno(errno, "open", path);
    Logln("Can't open config file: ", err);
    return base::Fail(err);
  }
  std::string text;
  std::string failure;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read cut by a signal is retried; any other read error is recorded and ends the loop, as
    // does a return of zero at the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = base::Error::FromErrno(errno, "read", path).Text();
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  json doc;
  if (failure.empty()) {
    std::istringstream in(text);
    try {
      in >> doc;  // the first JSON value only
    } catch (const json::parse_error& e) {
      failure = SyntaxError(text, e.byte);
    } catch (const json::exception&) {
      failure = "invalid JSON";
    }
  }
  model::Config config;
  bool database = false;
  if (failure.empty()) failure = DecodeConfig(doc, config, database);
  if (!failure.empty()) {
    base::Error err = base::Error::New(failure);
    Logln("Can't decode config JSON: ", err);
    return base::Fail(err);
  }
  if (has_database != nullptr) *has_database = database;
  return config;
}

std::string MarshalKivUtilsConfig(const model::Config& c) {
  std::string out = "{";
  auto text = [&](std::string_view key, const std::string& v, bool last = false) {
    Key(out, key);
    base::AppendJsonString(out, v);
    if (!last) out += ',';
  };
  text("VolumeName", c.VolumeName);
  text("FDN", c.FDN);
  Key(out, "Database");
  out += '{';
  text("Type", c.Database.Type);
  text("Host", c.Database.Host);
  text("User", c.Database.User);
  text("Password", c.Database.Password);
  Key(out, "DBTimeout");
  out += std::to_string(c.Database.DBTimeout) + ",";
  text("Secure", c.Database.Secure);
  text("ClientCaPath", c.Database.ClientCaPath);
  text("ClientCertPath", c.Database.ClientCertPath);
  text("ClientKeyPath", c.Database.ClientKeyPath, true);
  out += "},";
  Key(out, "Options");
  out += '{';
  text("RestoreLostFiles", c.Options.RestoreLostFiles);
  Key(out, "LoadAvg");
  out += JsonFloat(c.Options.LoadAvg) + ",";
  Key(out, "Sleep");
  out += std::to_string(c.Options.Sleep) + ",";
  Key(out, "Worker");
  out += std::to_string(c.Options.Workers);
  out += "}}\n";
  return out;
}

base::Error SaveKivUtilsConfigFile(const model::Config& config, const std::string& path) {
  return base::WriteWholeFile(path, MarshalKivUtilsConfig(config), 0640);
}

base::Error SetPermission(const std::string& path) {
  // O_NOFOLLOW makes open fail on a link at `path`, so the changes below cannot reach the file a
  // link names; O_NONBLOCK keeps a FIFO placed there from blocking the open. An open failure is
  // reported under "chmod".
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno, "chmod", path);
  base::Error err;
  // The owner is changed only after the mode succeeded, so a failed chown leaves the new mode in
  // place; either error is returned after the descriptor is closed.
  if (::fchmod(fd, 0640) != 0) err = base::Error::FromErrno(errno, "chmod", path);
  else if (::fchown(fd, ::getuid(), ::getgid()) != 0) err = base::Error::FromErrno(errno, "chown", path);
  ::close(fd);
  return err;
}

}  // namespace util
