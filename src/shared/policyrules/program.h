// policyrules/program.h: a policy compiled for evaluation.
//
// Each component becomes one step. A component that validates gets a step with its criteria
// prepared once (folder cleaned, name patterns split and escaped, numbers parsed), so that
// evaluating a file costs no allocation and no parsing; any other component keeps its own
// Evaluate, errors and log lines included. Values are kept on a bit stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "shared/policyrules/policyrules.h"

namespace policyrules::internal {

class Program {
 public:
  explicit Program(const std::vector<RuleComponent>& components);

  // The policy's result for one file; `components` are those the program was built from.
  base::Result<bool> Run(const std::vector<RuleComponent>& components, const FileMetaData& facts,
                         base::Clock& clock) const;

 private:
  enum class Op : std::uint8_t {
    kPathIncludes, kPathExcludes,
    kNameMatch, kNameNoMatch,
    kSizeAtLeast, kSizeAtMost,
    kAccessAtLeast, kAccessAtMost,
    kModifiedAtLeast, kModifiedAtMost,
    kAnd, kOr,
    kOperand,   // not validated: the component's own Evaluate
    kOperator,  // not validated: the component's own Evaluate
  };

  struct Step {
    Op op;
    std::size_t component = 0;          // index in the policy
    std::uint64_t number = 0;           // size limit in bytes, or days
    std::string folder{};                 // cleaned path criteria
    std::vector<std::string> patterns{};  // escaped name patterns; none matches every name
  };

  static Step CompileOperand(const RuleOperand& operand, std::size_t index);

  std::vector<Step> steps_;
  std::size_t max_depth_ = 0;  // the deepest the value stack can grow
};

}  // namespace policyrules::internal
