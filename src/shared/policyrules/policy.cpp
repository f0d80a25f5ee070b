/*
 * Decodes a job policy from its JSON wire form, validates it, and keeps it as a postfix list of
 * operands and operators together with a compiled program that Evaluate runs. UnmarshalJSON checks
 * each component in order and tracks how many values a postfix run would hold, so only well-formed
 * lists are stored. AddOperand and AddOperator append without checks. Each change to the component
 * list is followed by Compile, and MarshalJSON and PreCheckForFolderCriteria read the same list.
 */
#include "shared/policyrules/policyrules.h"

#include "base/gofmt.h"
#include "base/utf8.h"
#include "shared/lmqerr/lmqerr.h"
#include "shared/policyrules/program.h"
#include "shared/policyrules/stdlog.h"
#include "shared/policyrules/wire.h"

namespace policyrules {

base::Error OperatorType::Validate() const {
  // The match is exact and case-sensitive, so "AND" is refused.
  if (*this == OperatorAnd || *this == OperatorOr) return {};
  return lmqerr::New(lmqerr::ErrInvalidRuleOperation,
                     base::Sprintf("Invalid operator type: %s", static_cast<const std::string&>(*this)));
}

base::Error RuleOperand::Validate() const {
  // Rule, then condition, then criteria; the first failure is returned and the later checks do not
  // run.
  if (base::Error err = ValidateRule(Rule)) return err;
  if (base::Error err = ValidateCondition(Rule, Condition)) return err;
  return ValidateCriteria(Rule, Criteria);
}

base::Result<bool> RuleOperand::Evaluate(const FileMetaData& facts, base::Clock& clock) const {
  // Both folder rules test FolderPath the same way here; only PreCheckForFolderCriteria tells them
  // apart, reading directoryPath rules alone.
  if (Rule == RuleTypePath || Rule == RuleTypeDirectoryPath) return EvaluatePath(Condition, Criteria, facts.FolderPath);
  if (Rule == RuleTypeFileName) return EvaluateName(Condition, Criteria, facts.FileName);
  if (Rule == RuleTypeFileSize) return EvaluateSize(Condition, Criteria, facts.FileSize);
  if (Rule == RuleTypeAccessAge) return EvaluateAge(Condition, Criteria, facts.AccessTime, clock);
  if (Rule == RuleTypeModificationAge) return EvaluateAge(Condition, Criteria, facts.ModifiedTime, clock);
  // Reached by a rule none of the branches names; decoded operands have already passed
  // ValidateRule.
  const std::string message = base::Sprintf("Invalid rule: %s", Rule);
  stdlog::Printf("%s: %s\n", "RuleOperand::Evaluate", message);
  return base::Fail(lmqerr::New(lmqerr::ErrInvalidRuleType, message));
}

base::Result<bool> RuleOperator::Evaluate(bool left, bool right) const {
  if (Operator == OperatorAnd) return left && right;
  if (Operator == OperatorOr) return left || right;
  return base::Fail(lmqerr::New(lmqerr::ErrInvalidRuleOperation,
                                base::Sprintf("Invalid rule: %s", static_cast<const std::string&>(Operator))));
}

ComponentType RuleComponent::Type() const {
  // Dispatches to whichever alternative the variant holds.
  return std::visit([](const auto& c) { return c.Type(); }, value_);
}

base::Error RuleComponent::Validate() const {
  return std::visit([](const auto& c) { return c.Validate(); }, value_);
}

// Compiling the empty list gives every Policy a program, so Evaluate never dereferences a null
// program_.
Policy::Policy() { Compile(); }
Policy::~Policy() = default;
// Copies share program_. It is const and only ever replaced, so a copy that adds components
// compiles its own program and leaves the other alone.
Policy::Policy(const Policy&) = default;
Policy& Policy::operator=(const Policy&) = default;
Policy::Policy(Policy&&) noexcept = default;
Policy& Policy::operator=(Policy&&) noexcept = default;

// The program is built from components_ and Run is handed components_ again, so every change to
// components_ below is followed by Compile.
void Policy::Compile() { program_ = std::make_shared<const internal::Program>(components_); }

base::Error Policy::UnmarshalJSON(std::string_view text) {
  IntermediatePolicy wire;
  // The decoder's error is attached as the cause. Nothing has been logged yet, so a text that
  // fails here logs nothing.
  if (base::Error err = DecodeIntermediatePolicy(text, wire)) {
    return lmqerr::New(lmqerr::ErrInvalidPolicyFormat, "Error decoding policy from JSON format", {err});
  }
  stdlog::Printf("Number of Components: %d", wire.Components.size());

  std::vector<RuleComponent> components;
  components.reserve(wire.Components.size());
  // depth counts the values a postfix run would hold: an operand adds one, and an operator takes
  // two and gives one back. [A, B, and] goes 1, 2, 1, while [A, and] fails at the operator with
  // depth 1.
  int operands = 0, operators = 0, depth = 0;
  for (std::size_t i = 0; i < wire.Components.size(); ++i) {
    const IntermediateComponent* c = wire.Components[i].get();
    if (c == nullptr) {
      return lmqerr::New(lmqerr::ErrInvalidPolicyFormat, "Error decoding policy component from JSON format",
                         {base::Error::New(base::Sprintf("component at index %d is null", i))});
    }
    if (c->Type == ComponentTypeOperand) {
      RuleOperand operand;
      if (base::Error err = DecodeOperand(c->Args, operand)) {
        return lmqerr::New(lmqerr::ErrInvalidPolicyFormat, "Error decoding policy component from JSON format", {err});
      }
      if (base::Error err = operand.Validate()) return err;
      ++operands;
      ++depth;
      components.emplace_back(std::move(operand));
    } else if (c->Type == ComponentTypeOperator) {
      RuleOperator op;
      if (base::Error err = DecodeOperator(c->Args, op)) {
        return lmqerr::New(lmqerr::ErrInvalidPolicyFormat, "Error decoding policy component from JSON format", {err});
      }
      // Validation comes before the placement check, so a misplaced "not" reports the operator
      // fault.
      if (base::Error err = op.Validate()) return err;
      ++operators;
      // operators already counts this operator. In [A, A, or, and, A] the "and" fails with
      // operands 2 and operators 2.
      if (depth < 2) {
        return lmqerr::New(lmqerr::ErrInvalidPolicyFormat,
                           base::Sprintf("Invalid placement for operator, operands: %d, operators: %d\n", operands,
                                         operators));
      }
      --depth;
      components.emplace_back(std::move(op));
    } else {
      return lmqerr::New(lmqerr::ErrInvalidRuleType,
                         base::Sprintf("Invalid component(%s) type at index: %d\n", c->Type, i));
    }
  }
  // Depth 0, an empty list, passes and gives the empty policy; depth 1 is one complete expression.
  if (depth > 1) {
    return lmqerr::New(
        lmqerr::ErrInvalidPolicyFormat,
        base::Sprintf("Operand and operator mismatch, not enough operators, operands: %d, operators: %d\n", operands,
                      operators));
  }
  // components_ is replaced only here, after every check, so a refused text leaves the policy as
  // it was.
  components_ = std::move(components);
  Compile();
  return {};
}

base::Result<std::string> Policy::MarshalJSON() const {
  stdlog::Printf("%s: start", "Policy::MarshalJSON");
  IntermediatePolicy wire;
  for (const RuleComponent& c : components_) {
    auto out = std::make_shared<IntermediateComponent>();
    out->Type = c.Type();
    // A component holds exactly one kind, so when Operand() is null Operator() is not.
    out->Args = c.Operand() ? EncodeOperand(*c.Operand()) : EncodeOperator(*c.Operator());
    wire.Components.push_back(std::move(out));
  }
  return EncodeIntermediatePolicy(wire);
}

base::Result<bool> Policy::Evaluate(const FileMetaData& facts) const {
  // Without a clock, ages are counted to the real clock's now.
  return program_->Run(components_, facts, base::Clock::Real());
}

base::Result<bool> Policy::Evaluate(const FileMetaData& facts, base::Clock& clock) const {
  return program_->Run(components_, facts, clock);
}

FolderCriteria Policy::PreCheckForFolderCriteria() const {
  std::vector<std::string> includes, excludes;
  // One "or" anywhere empties the result, so the loop only notes it and goes on.
  bool any_or = false;
  for (const RuleComponent& c : components_) {
    if (const RuleOperator* op = c.Operator()) {
      any_or = any_or || op->Operator == OperatorOr;
      continue;
    }
    const RuleOperand& operand = *c.Operand();
    // "path" rules are skipped; only directoryPath rules go into the result.
    if (operand.Rule != RuleTypeDirectoryPath) continue;
    if (operand.Condition == ConditionIncludes) includes.push_back(operand.Criteria);
    if (operand.Condition == ConditionExcludes) excludes.push_back(operand.Criteria);
  }
  if (any_or) return {};
  // With any exclude the includes are dropped and folderOnly stays false.
  if (!excludes.empty()) return {.folderOnly = false, .includes = {}, .excludes = std::move(excludes)};
  const bool folder_only = !includes.empty();
  return {.folderOnly = folder_only, .includes = std::move(includes), .excludes = {}};
}

// A component added in code takes the form it would have after a trip through JSON: any
// byte that is not valid UTF-8 becomes U+FFFD.
base::Error Policy::AddOperand(const RuleOperand& operand) {
  // Nothing is validated here, so a bad component shows up only as an error from Evaluate.
  components_.emplace_back(RuleOperand{.Rule = base::ValidUtf8(operand.Rule),
                                       .Condition = base::ValidUtf8(operand.Condition),
                                       .Criteria = base::ValidUtf8(operand.Criteria)});
  Compile();
  return {};
}

base::Error Policy::AddOperator(const RuleOperator& op) {
  // Same as AddOperand: converted to valid UTF-8, not validated, then recompiled.
  components_.emplace_back(RuleOperator{.Operator = base::ValidUtf8(op.Operator)});
  Compile();
  return {};
}

}  // namespace policyrules
