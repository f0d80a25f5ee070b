// policyrules/test_util.h: helpers shared by the package's tests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shared/lmqerr/lmqerr.h"

namespace policyrules::testing {

// {"type":"operand","args":{"rule":..,"condition":..,"criteria":..}}
inline std::string Operand(std::string_view rule, std::string_view condition, std::string_view criteria) {
  // The three values are pasted in without JSON escaping, so they must contain no quote or
  // backslash for the result to stay valid JSON. Operator below works the same way.
  return std::string(R"({"type":"operand","args":{"rule":")") + std::string(rule) + R"(","condition":")" +
         std::string(condition) + R"(","criteria":")" + std::string(criteria) + R"("}})";
}

inline std::string Operator(std::string_view op) {
  return std::string(R"({"type":"operator","args":{"operator":")") + std::string(op) + R"("}})";
}

// {"components":[c1,c2,...]}
inline std::string PolicyText(std::initializer_list<std::string> components) {
  // Separates components with commas; an empty list gives {"components":[]}.
  std::string out = R"({"components":[)";
  bool first = true;
  for (const std::string& c : components) {
    if (!first) out += ',';
    first = false;
    out += c;
  }
  return out + "]}";
}

// "code|message" of an error record, "" for nil, "plain|<text>" for any other error.
inline std::string CodeAndMessage(const base::Error& err) {
  if (!err) return "";
  // Only an lmqerr::ErrorT record yields a code; any other error falls back to its text.
  if (const auto* rec = err.As<lmqerr::ErrorT>()) return std::string(rec->Code()) + "|" + rec->Message();
  return "plain|" + err.Text();
}

}  // namespace policyrules::testing
