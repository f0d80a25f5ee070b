// policyrules/wire.h: the policy's JSON form, decoded field by field as the server side of
// the system decodes it.
//
// Keys match field names without regard to letter case (Unicode simple folding), unknown
// keys are ignored, a later duplicate key wins, null leaves a field as it was, and a value
// of the wrong kind is an error of the form "json: cannot unmarshal number into Go struct
// field RuleOperand.rule of type policyrules.RuleType" (decoding goes on; the first such
// error is returned). A component's args stay raw JSON text until its type is known.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shared/policyrules/policyrules.h"

namespace policyrules {

struct IntermediateComponent {
  ComponentType Type;  // "type"
  std::string Args;    // "args": raw JSON text; empty when the key is missing
};

struct IntermediatePolicy {
  std::vector<std::shared_ptr<IntermediateComponent>> Components;  // "components"; null entries kept
};

// Errors are the JSON reader's or the kind mismatch errors above (plain errors).
base::Error DecodeIntermediatePolicy(std::string_view text, IntermediatePolicy& out);
base::Error DecodeOperand(std::string_view args, RuleOperand& out);
base::Error DecodeOperator(std::string_view args, RuleOperator& out);

// Compact JSON: {"rule":..,"condition":..,"criteria":..} and {"operator":..}.
std::string EncodeOperand(const RuleOperand& operand);
std::string EncodeOperator(const RuleOperator& op);
// {"components":[{"type":..,"args":<raw>},...]}, or {"components":null} without components.
std::string EncodeIntermediatePolicy(const IntermediatePolicy& policy);

}  // namespace policyrules
