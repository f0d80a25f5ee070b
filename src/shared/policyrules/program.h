// policyrules/program.h: a policy compiled for evaluation.
//
// Each component becomes one step. A component that validates gets a step with its criteria
// prepared once (folder cleaned, name patterns split, escaped and sorted into shapes,
// numbers parsed), so that evaluating a file costs no allocation and no parsing; any other
// component keeps its own Evaluate, errors and log lines included.
//
// When every step is prepared, no step can fail and none has effects, so the postfix list
// is turned into a tree and evaluated with short cuts, the cheaper side of each "and" / "or"
// first. Otherwise the steps run in order on a stack of truth values, as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "shared/policyrules/name_match.h"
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
    kOperand,   // not prepared: the component's own Evaluate
    kOperator,  // not prepared: the component's own Evaluate
  };

  struct Step {
    Op op;
    std::size_t component = 0;           // index in the policy
    std::uint64_t number = 0;            // size limit in bytes, or days
    std::string folder{};                // cleaned path criteria
    std::vector<NamePattern> patterns{};  // none matches every name
  };

  // A node of the tree: a prepared operand step, or "and" / "or" of two nodes.
  struct Node {
    Op op;
    std::uint32_t step = 0;          // operand nodes
    std::uint32_t first = 0, second = 0;  // operator nodes: evaluated in this order
    std::uint32_t cost = 0;
  };

  class Facts;  // the file's facts, with its cleaned folder and now worked out once

  static Step Prepare(const RuleOperand& operand, std::size_t index);
  static std::uint32_t Cost(const Step& s);
  void BuildTree();

  bool Leaf(const Step& s, Facts& facts) const;
  bool EvalNode(std::uint32_t node, Facts& facts) const;
  base::Result<bool> RunSteps(const std::vector<RuleComponent>& components, Facts& facts) const;

  std::vector<Step> steps_;
  std::size_t max_depth_ = 0;  // the deepest the value stack can grow
  bool prepared_ = false;      // every step prepared and the order well formed
  std::vector<Node> nodes_;    // the tree, when built; the root is last
};

}  // namespace policyrules::internal
