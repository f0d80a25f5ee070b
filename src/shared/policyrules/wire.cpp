/*
 * Decodes and encodes the intermediate policy JSON: a list of components, each with a type and
 * args. Args are kept as raw JSON text and decoded later, once the type is known, into an operand
 * or an operator. Keys are matched case-insensitively through EqualFold, and unknown keys are
 * skipped. A kind mismatch does not stop decoding: TypeErrors keeps the first one in the wording
 * of Go's JSON decoder, and the partly filled output is returned together with it.
 */
#include "shared/policyrules/wire.h"

#include "base/gojson.h"
#include "shared/policyrules/json_value.h"
#include "shared/policyrules/unicode_fold.h"

namespace policyrules {
namespace {

// Keeps the first kind mismatch; decoding continues past it.
class TypeErrors {
 public:
  void Mismatch(const JsonValue& v, std::string_view field, std::string_view type) {
    // Later mismatches are dropped, so the error names the first bad field in document order.
    if (first_) return;
    std::string text = "json: cannot unmarshal " + std::string(KindName(v.kind)) + " into Go ";
    text += field.empty() ? "value" : "struct field " + std::string(field);
    text += " of type " + std::string(type);
    first_ = base::Error::New(std::move(text));
  }
  base::Error First() const { return first_; }

 private:
  base::Error first_;
};

// A text field: a string sets it, null leaves it, anything else is a mismatch.
void DecodeText(const JsonValue& v, std::string& field, TypeErrors& errors, std::string_view where,
                std::string_view type) {
  // A null or mismatched value leaves the field as it was, so it keeps any earlier value or
  // default.
  if (v.kind == JsonValue::Kind::kString) {
    field = v.text;
  } else if (v.kind != JsonValue::Kind::kNull) {
    errors.Mismatch(v, where, type);
  }
}

void DecodeComponent(const JsonValue& v, std::string_view source, IntermediateComponent& out, TypeErrors& errors) {
  // A repeated key is applied each time, so the last occurrence wins. Args are copied as the exact
  // source bytes between the value's begin and end offsets, which is why the full policy text is
  // passed in as source.
  for (const JsonMember& m : v.members) {
    if (EqualFold(m.key, "type")) {
      DecodeText(m.value, out.Type, errors, "IntermediateComponent.components.type", "policyrules.ComponentType");
    } else if (EqualFold(m.key, "args")) {
      out.Args.assign(source.substr(m.value.begin, m.value.end - m.value.begin));
    }
  }
}

// An args object, once its component's kind is known. `root` names the record in errors.
template <class Fields>
base::Error DecodeArgs(std::string_view args, std::string_view root, Fields&& fields) {
  // A JSON syntax error is returned as is. Null args leave every field untouched and are not an
  // error. Any other non-object kind is a mismatch that names root.
  auto parsed = ParseJson(args, 1);
  if (!parsed) return parsed.error();
  const JsonValue& v = *parsed;
  if (v.kind == JsonValue::Kind::kNull) return {};
  TypeErrors errors;
  if (v.kind != JsonValue::Kind::kObject) {
    errors.Mismatch(v, "", root);
    return errors.First();
  }
  for (const JsonMember& m : v.members) fields(m, errors);
  return errors.First();
}

}  // namespace

base::Error DecodeIntermediatePolicy(std::string_view text, IntermediatePolicy& out) {
  // Kept: the root object (0), the component list (1), each component (2), its members (3).
  auto parsed = ParseJson(text, 3);
  if (!parsed) return parsed.error();
  const JsonValue& root = *parsed;
  TypeErrors errors;
  if (root.kind == JsonValue::Kind::kNull) return {};
  if (root.kind != JsonValue::Kind::kObject) {
    errors.Mismatch(root, "", "policyrules.IntermediatePolicy");
    return errors.First();
  }
  for (const JsonMember& m : root.members) {
    if (!EqualFold(m.key, "components")) continue;
    const JsonValue& list = m.value;
    // A null list empties the components, while a list of the wrong kind is recorded as a mismatch
    // and leaves them as they were. Each array clears the list before filling it, so if
    // "components" is repeated the last array wins.
    if (list.kind == JsonValue::Kind::kNull) {
      out.Components.clear();
      continue;
    }
    if (list.kind != JsonValue::Kind::kArray) {
      errors.Mismatch(list, "IntermediatePolicy.components", "[]*policyrules.IntermediateComponent");
      continue;
    }
    out.Components.clear();
    for (const JsonValue& item : list.items) {
      // A null item stays a null pointer, keeping its position. An item of any other non-object
      // kind still adds an empty component, so the list gets one entry per array item.
      if (item.kind == JsonValue::Kind::kNull) {
        out.Components.push_back(nullptr);
        continue;
      }
      auto component = std::make_shared<IntermediateComponent>();
      if (item.kind == JsonValue::Kind::kObject) {
        DecodeComponent(item, text, *component, errors);
      } else {
        errors.Mismatch(item, "IntermediatePolicy.components", "policyrules.IntermediateComponent");
      }
      out.Components.push_back(std::move(component));
    }
  }
  return errors.First();
}

base::Error DecodeOperand(std::string_view args, RuleOperand& out) {
  return DecodeArgs(args, "policyrules.RuleOperand", [&](const JsonMember& m, TypeErrors& errors) {
    if (EqualFold(m.key, "rule")) {
      DecodeText(m.value, out.Rule, errors, "RuleOperand.rule", "policyrules.RuleType");
    } else if (EqualFold(m.key, "condition")) {
      DecodeText(m.value, out.Condition, errors, "RuleOperand.condition", "policyrules.ConditionType");
    } else if (EqualFold(m.key, "criteria")) {
      DecodeText(m.value, out.Criteria, errors, "RuleOperand.criteria", "string");
    }
  });
}

base::Error DecodeOperator(std::string_view args, RuleOperator& out) {
  return DecodeArgs(args, "policyrules.RuleOperator", [&](const JsonMember& m, TypeErrors& errors) {
    if (EqualFold(m.key, "operator")) {
      DecodeText(m.value, out.Operator, errors, "RuleOperator.operator", "policyrules.OperatorType");
    }
  });
}

// Fields are written in a fixed order, each string escaped by AppendJsonString.
std::string EncodeOperand(const RuleOperand& operand) {
  std::string out = "{\"rule\":";
  base::AppendJsonString(out, operand.Rule);
  out += ",\"condition\":";
  base::AppendJsonString(out, operand.Condition);
  out += ",\"criteria\":";
  base::AppendJsonString(out, operand.Criteria);
  out += '}';
  return out;
}

std::string EncodeOperator(const RuleOperator& op) {
  std::string out = "{\"operator\":";
  base::AppendJsonString(out, op.Operator);
  out += '}';
  return out;
}

std::string EncodeIntermediatePolicy(const IntermediatePolicy& policy) {
  // An empty list is written as null, which DecodeIntermediatePolicy turns back into an empty
  // list.
  if (policy.Components.empty()) return "{\"components\":null}";
  std::string out = "{\"components\":[";
  bool first = true;
  for (const auto& c : policy.Components) {
    if (!first) out += ',';
    first = false;
    if (!c) {
      out += "null";
      continue;
    }
    out += "{\"type\":";
    base::AppendJsonString(out, c->Type);
    out += ",\"args\":";
    // Args are spliced in unchanged, so they must already hold JSON text, as DecodeComponent
    // stores them; empty args become null.
    out += c->Args.empty() ? "null" : c->Args;
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace policyrules
