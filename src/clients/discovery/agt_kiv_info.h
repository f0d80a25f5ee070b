// discovery/agt_kiv_info.h: the agent configuration record and its JSON form.
//
// The configuration server sends the record as JSON; the agent keeps a copy of it in a local
// file in the same form. Decoding matches keys without regard to case (an exact match wins),
// ignores unknown keys and leaves fields whose key is absent or null unchanged. Encoding
// writes compact JSON with the keys exactly as below, HTML-safe escapes included, so a
// record read and written again keeps its bytes.
//
//   discovery::AgtKivInfo cfg;
//   if (base::Error err = discovery::DecodeAgtKivInfo(body, cfg)) ...
//   std::string line = discovery::EncodeAgtKivInfo(cfg);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace discovery {

// A JSON list of texts that tells "null" (or absent) apart from "[]": a list is null while
// it is empty and `null` is set. Two lists are equal when their texts are equal and, when
// empty, both are null or both are not.
struct TextList : std::vector<std::string> {
  using std::vector<std::string>::vector;
  bool null = true;

  friend bool operator==(const TextList& a, const TextList& b) {
    if (a.empty() && b.empty()) return a.null == b.null;
    return static_cast<const std::vector<std::string>&>(a) == static_cast<const std::vector<std::string>&>(b);
  }
};

// "Agi": values the agent only logs and stores.
struct AgtGlobalInfo {
  std::int64_t Version = 0;       // "version"
  std::string Fdn;                // "fdn"
  std::string AllowDataInSecure;  // "useinsecure"
  bool operator==(const AgtGlobalInfo&) const = default;
};

// "Asi": the agent's own settings.
struct AgtSpecInfo {
  std::int64_t Version = 0;          // "version"
  std::string Fdn;                   // "fdn"
  std::string Id;                    // "id"
  TextList GatewayServers;           // "gatewayservers": the first gives auth, policy, metadata
  TextList DataServers;              // "dataservers": the first gives the data servers
  std::string AgentsIsEnabled;       // "agentisenabled": "no" disables the agent
  std::string AgtPort;               // "agtport": sent at registration
  std::string RcAgtPort;             // "rcagtport"
  std::string ScanPort;              // "scanport"
  std::string Throttleenabled;       // "throttleenabled"
  std::int64_t Throttleduration = 0; // "throttleduration"
  std::int64_t Throttlefilelimit = 0;  // "Throttlefilelimit"
  std::string IsOfflineModeActive;   // "IsOfflineModeActive"
  std::string LogLvl;                // "loglvl"
  bool operator==(const AgtSpecInfo&) const = default;
};

struct AgtKivInfo {
  AgtGlobalInfo Agi;  // "Agi"
  AgtSpecInfo Asi;    // "Asi"
  bool operator==(const AgtKivInfo&) const = default;
};

// Decodes `json` into `record`. On an error (malformed JSON, a value of the wrong type)
// `record` is left exactly as it was.
base::Error DecodeAgtKivInfo(std::string_view json, AgtKivInfo& record);

// The compact JSON form, without a line end.
std::string EncodeAgtKivInfo(const AgtKivInfo& record);

// The fields of one part in their order, by name, each with its %v text (numbers in decimal,
// texts as they are, lists as "[a b]").
struct FieldText {
  const char* name;
  std::string value;
};
std::vector<FieldText> FieldTexts(const AgtGlobalInfo& agi);
std::vector<FieldText> FieldTexts(const AgtSpecInfo& asi);

}  // namespace discovery
