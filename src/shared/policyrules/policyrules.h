// policyrules/policyrules.h: the policy of a job: which files it moves.
//
// The server sends a policy as JSON text: rules about a file's folder, name, size and age,
// combined with "and" and "or" in postfix order:
//
//   {"components": [
//      {"type": "operand",  "args": {"rule": "directoryPath", "condition": "includes", "criteria": "/docs"}},
//      {"type": "operand",  "args": {"rule": "fileSize", "condition": "greaterThanOrEqualTo", "criteria": "1024"}},
//      {"type": "operator", "args": {"operator": "and"}}]}
//
//   policyrules::Policy policy;
//   if (base::Error err = policy.UnmarshalJSON(text)) ...         // refused: code and message
//   base::Result<bool> take = policy.Evaluate({.FolderPath = "/docs/a", .FileName = "x.pdf",
//                                              .FileSize = 4 << 20, .AccessTime = at, .ModifiedTime = mt});
//
// A decoded policy is immutable; Evaluate and PreCheckForFolderCriteria may run on any
// number of threads at once, and Evaluate allocates nothing for a decoded policy (folder
// paths up to 4096 bytes, policies up to 512 operands deep).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "shared/policyrules/rules.h"

namespace policyrules {

using ComponentType = std::string;  // "operand" or "operator"
using RuleType = std::string;       // one of the rule names of rules.h
using ConditionType = std::string;  // one of the conditions of rules.h

inline constexpr std::string_view ComponentTypeOperand = "operand";
inline constexpr std::string_view ComponentTypeOperator = "operator";
inline constexpr std::string_view OperatorAnd = "and";
inline constexpr std::string_view OperatorOr = "or";

// "and" or "or".
class OperatorType : public std::string {
 public:
  using std::string::string;
  OperatorType(std::string s) : std::string(std::move(s)) {}  // NOLINT: a text type
  // ErrInvalidRuleOperation "Invalid operator type: %s" unless "and" or "or".
  base::Error Validate() const;
};

// The facts about one file that a policy looks at.
struct FileMetaData {
  std::string FolderPath{};  // the file's folder, from the volume's root
  std::string FileName{};
  std::uint64_t FileSize = 0;      // logical size in bytes
  std::uint64_t AccessTime = 0;    // seconds since 1970-01-01 UTC
  std::uint64_t ModifiedTime = 0;  // seconds since 1970-01-01 UTC
  std::string OwnerName{};         // not used by any rule
};

// A rule applied to one file: JSON args {"rule", "condition", "criteria"}.
struct RuleOperand {
  RuleType Rule{};
  ConditionType Condition{};
  std::string Criteria{};

  ComponentType Type() const { return ComponentType(ComponentTypeOperand); }
  // ValidateRule, ValidateCondition, ValidateCriteria in turn; the first error.
  base::Error Validate() const;
  // The rule on the file's facts (rules.h); an unknown rule is ErrInvalidRuleType.
  base::Result<bool> Evaluate(const FileMetaData& facts, base::Clock& clock = base::Clock::Real()) const;
};

// "and" / "or" of the two values below it: JSON args {"operator"}.
struct RuleOperator {
  OperatorType Operator{};

  ComponentType Type() const { return ComponentType(ComponentTypeOperator); }
  base::Error Validate() const { return Operator.Validate(); }
  // ErrInvalidRuleOperation "Invalid rule: %s" for an operator other than "and"/"or".
  base::Result<bool> Evaluate(bool left, bool right) const;
};

// One component of a policy: an operand or an operator.
class RuleComponent {
 public:
  RuleComponent(RuleOperand operand) : value_(std::move(operand)) {}     // NOLINT: either kind
  RuleComponent(RuleOperator op) : value_(std::move(op)) {}              // NOLINT: either kind

  ComponentType Type() const;
  base::Error Validate() const;

  // The component as its kind, or nullptr.
  const RuleOperand* Operand() const { return std::get_if<RuleOperand>(&value_); }
  const RuleOperator* Operator() const { return std::get_if<RuleOperator>(&value_); }

 private:
  std::variant<RuleOperand, RuleOperator> value_;
};

// What the tree walk may skip: see PreCheckForFolderCriteria.
struct FolderCriteria {
  bool folderOnly = false;
  std::vector<std::string> includes{};
  std::vector<std::string> excludes{};
};

namespace internal {
class Program;
}

class Policy {
 public:
  Policy();
  ~Policy();
  Policy(const Policy&);
  Policy& operator=(const Policy&);
  Policy(Policy&&) noexcept;
  Policy& operator=(Policy&&) noexcept;

  // Decodes and validates the wire form. Keys are matched without regard to letter case,
  // unknown keys are ignored, null leaves a value empty; the text "null" and an empty
  // component list give the empty policy. On error the policy is left as it was. Errors:
  // ErrInvalidPolicyFormat (not the wire form, bad args, misplaced operator, operands left
  // over, a null component), ErrInvalidRuleType (component type or rule), and the errors of
  // RuleOperand::Validate and OperatorType::Validate.
  base::Error UnmarshalJSON(std::string_view text);

  // The wire form: {"components":[{"type":...,"args":{...}},...]}, {"components":null} when
  // empty.
  base::Result<std::string> MarshalJSON() const;

  // Whether the file is selected. The empty policy selects every file. Ages are counted to
  // `clock`'s now, read once per call. Errors only for a policy built with AddOperand /
  // AddOperator from components that do not validate: the first evaluation error, or
  // ErrInvalidPolicyFormat when the postfix order does not leave exactly one value.
  base::Result<bool> Evaluate(const FileMetaData& facts) const;
  base::Result<bool> Evaluate(const FileMetaData& facts, base::Clock& clock) const;

  // The folders of the "directoryPath" rules, criteria as written, in policy order:
  // - no "or" and no exclude: folderOnly when at least one include, with the includes: every
  //   selected file lies in each of them;
  // - no "or" but excludes: the excludes alone: no selected file lies in any of them;
  // - any "or": nothing, as neither kind bounds what an "or" may select.
  FolderCriteria PreCheckForFolderCriteria() const;

  // Append one component as given, without validation (for policies built in code).
  base::Error AddOperand(const RuleOperand& operand);
  base::Error AddOperator(const RuleOperator& op);

  const std::vector<RuleComponent>& Components() const { return components_; }

 private:
  void Compile();

  std::vector<RuleComponent> components_;
  std::shared_ptr<const internal::Program> program_;  // immutable, shared by copies
};

}  // namespace policyrules
