/*
 * Evaluates a policy rule held as a postfix list of operands and operators against one file's
 * metadata. The constructor turns each operand that validates into a specialised leaf step and
 * counts stack heights. If every step is specialised and the list is well formed, it also builds a
 * short-circuiting tree that tests cheaper children first. Run uses that tree when it exists and
 * otherwise replays the steps on a bit stack, asking unprepared components to evaluate themselves.
 * Facts caches the cleaned folder and the current time, so each is computed at most once per Run.
 */
#include "shared/policyrules/program.h"

#include <algorithm>
#include <array>

#include "shared/lmqerr/lmqerr.h"
#include "shared/policyrules/path_clean.h"
#include "shared/policyrules/rule_parts.h"

namespace policyrules::internal {
namespace {

// Trees deeper than this are run on the stack instead, so that evaluation never recurses
// deeply.
constexpr std::size_t kMaxTreeDepth = 200;

// A stack of truth values, one bit each, in words on the caller's stack for any policy up
// to kInlineBits deep and in a per-thread buffer beyond.
class BitStack {
 public:
  static constexpr std::size_t kInlineBits = 512;

  // Capacities up to kInlineBits use the inline words; larger ones point words_ at a per-thread
  // vector that only grows, with capacity / 64 + 1 words, e.g. 600 bits gives 10 words. Push and
  // Pop do no bounds checks, so callers must stay within the capacity given here.
  explicit BitStack(std::size_t capacity) {
    if (capacity > kInlineBits) {
      thread_local std::vector<std::uint64_t> spill;
      if (spill.size() < capacity / 64 + 1) spill.resize(capacity / 64 + 1);
      words_ = spill.data();
    }
  }

  std::size_t size() const { return size_; }
  void Push(bool v) {
    std::uint64_t& w = words_[size_ / 64];
    const std::uint64_t bit = std::uint64_t{1} << (size_ % 64);
    // The bit is set or cleared explicitly because reused words still hold bits from earlier
    // pushes.
    w = v ? (w | bit) : (w & ~bit);
    ++size_;
  }
  bool Pop() {
    --size_;
    return (words_[size_ / 64] >> (size_ % 64)) & 1;
  }

 private:
  std::array<std::uint64_t, kInlineBits / 64> inline_{};
  std::uint64_t* words_ = inline_.data();
  std::size_t size_ = 0;
};

base::Error NotEnoughData() {
  return lmqerr::New(lmqerr::ErrInvalidPolicyFormat, "Not enough data result to process operator");
}

}  // namespace

class Program::Facts {
 public:
  Facts(const FileMetaData& facts, base::Clock& clock) : facts_(facts), clock_(clock) {}

  const FileMetaData& Raw() const { return facts_; }
  base::Clock& Clock() const { return clock_; }

  // The folder cleaned, into a buffer on the stack when it fits.
  std::string_view Folder() {
    // Cleaning runs at most once per Facts, and only if a path step asks for the folder.
    if (!have_folder_) {
      have_folder_ = true;
      char* out = buffer_.data();
      // Both the 4096-byte buffer and the spill are sized to the raw path, so this relies on the
      // cleaned form being no longer than the raw one.
      if (facts_.FolderPath.size() > buffer_.size()) {
        spill_.resize(facts_.FolderPath.size());
        out = spill_.data();
      }
      folder_ = std::string_view(out, CleanInto(facts_.FolderPath, out));
    }
    return folder_;
  }

  std::uint64_t AgeInDays(std::uint64_t t) {
    // The clock is read once, so every age test in one Run measures against the same moment.
    if (!have_now_) {
      have_now_ = true;
      now_ = parts::NowSeconds(clock_);
    }
    return parts::AgeInDays(now_, t);
  }

 private:
  const FileMetaData& facts_;
  base::Clock& clock_;
  bool have_folder_ = false;
  bool have_now_ = false;
  std::uint64_t now_ = 0;
  std::string_view folder_;
  std::array<char, 4096> buffer_;
  std::string spill_;
};

Program::Step Program::Prepare(const RuleOperand& operand, std::size_t index) {
  // The step starts as an unprepared operand, and it stays that way when Validate returns a truthy
  // value; RunSteps then calls the component's own Evaluate.
  Step s{.op = Op::kOperand, .component = index};
  if (operand.Validate()) return s;
  const std::string_view rule = operand.Rule;
  const bool at_least = operand.Condition == ConditionGreaterThanOrEqualTo;
  if (rule == RuleTypePath || rule == RuleTypeDirectoryPath) {
    s.op = operand.Condition == ConditionIncludes ? Op::kPathIncludes : Op::kPathExcludes;
    s.folder = Clean(operand.Criteria);
  } else if (rule == RuleTypeFileName) {
    s.op = operand.Condition == ConditionMatch ? Op::kNameMatch : Op::kNameNoMatch;
    s.patterns = parts::NamePatterns(operand.Criteria);
    // Validated criteria hold no "\", so every escaped pattern is well formed; should that
    // ever not hold, the component's own evaluation reports it.
    for (const NamePattern& p : s.patterns) {
      // A bad pattern discards the prepared step and falls back to an unprepared operand.
      if (MatchName(p.Pattern(), "") == MatchResult::kBadPattern) return Step{.op = Op::kOperand, .component = index};
    }
  } else if (rule == RuleTypeFileSize) {
    s.op = at_least ? Op::kSizeAtLeast : Op::kSizeAtMost;
    // The dereferences rely on Validate having accepted the criteria; sizes are given in kilobytes
    // and compared in bytes.
    s.number = *parts::KilobytesToBytes(*parts::ParseUnsigned(operand.Criteria));
  } else if (rule == RuleTypeAccessAge) {
    s.op = at_least ? Op::kAccessAtLeast : Op::kAccessAtMost;
    s.number = *parts::ParseUnsigned(operand.Criteria);
  } else {
    // Any rule type not matched above is treated as a modified-time test.
    s.op = at_least ? Op::kModifiedAtLeast : Op::kModifiedAtMost;
    s.number = *parts::ParseUnsigned(operand.Criteria);
  }
  return s;
}

// A rough relative price of a step, to put cheap tests first.
std::uint32_t Program::Cost(const Step& s) {
  switch (s.op) {
    case Op::kPathIncludes:
    case Op::kPathExcludes:
      return 4;
    case Op::kNameMatch:
    case Op::kNameNoMatch:
      // Each pattern adds 2, so a name test with three patterns costs 10.
      return 4 + 2 * static_cast<std::uint32_t>(s.patterns.size());
    case Op::kAccessAtLeast:
    case Op::kAccessAtMost:
    case Op::kModifiedAtLeast:
    case Op::kModifiedAtMost:
      return 2;
    default:
      return 1;
  }
}

Program::Program(const std::vector<RuleComponent>& components) {
  steps_.reserve(components.size());
  std::size_t depth = 0;
  bool well_formed = true;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (const RuleOperand* operand = components[i].Operand()) {
      steps_.push_back(Prepare(*operand, i));
      // depth tracks the stack height RunSteps will reach, and max_depth_ sizes its BitStack; e.g.
      // A, B, AND gives heights 1, 2, 1 and a maximum of 2.
      max_depth_ = std::max(max_depth_, ++depth);
      continue;
    }
    const RuleOperator& op = *components[i].Operator();
    Op kind = Op::kOperator;
    if (op.Operator == OperatorAnd) kind = Op::kAnd;
    if (op.Operator == OperatorOr) kind = Op::kOr;
    steps_.push_back(Step{.op = kind, .component = i});
    // An operator met with fewer than two values, as in A, AND, marks the list malformed.
    if (depth < 2) well_formed = false;
    depth = depth >= 2 ? depth - 1 : 0;  // an underflow ends the evaluation anyway
  }
  // The tree returns a plain bool, so it is built only when the list leaves exactly one value and
  // no step can fail, meaning no unprepared operand and no operator other than AND or OR.
  prepared_ = well_formed && depth == 1 &&
              std::none_of(steps_.begin(), steps_.end(),
                           [](const Step& s) { return s.op == Op::kOperand || s.op == Op::kOperator; });
  if (prepared_) BuildTree();
}

void Program::BuildTree() {
  std::vector<std::uint32_t> stack;       // node indices
  std::vector<std::size_t> depth_of;      // tree depth of each node
  for (std::uint32_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    if (s.op != Op::kAnd && s.op != Op::kOr) {
      nodes_.push_back(Node{.op = s.op, .step = i, .cost = Cost(s)});
      depth_of.push_back(1);
    } else {
      const std::uint32_t right = stack.back();
      stack.pop_back();
      const std::uint32_t left = stack.back();
      stack.pop_back();
      // Swapping children is allowed because AND and OR are commutative and leaves have no side
      // effects. A tie keeps the left child first. E.g. path (4) AND size (1) tests size first,
      // and the node costs 5.
      const bool right_first = nodes_[right].cost < nodes_[left].cost;
      nodes_.push_back(Node{.op = s.op,
                            .first = right_first ? right : left,
                            .second = right_first ? left : right,
                            .cost = nodes_[left].cost + nodes_[right].cost});
      depth_of.push_back(1 + std::max(depth_of[left], depth_of[right]));
      // Clearing nodes_ makes Run fall back to RunSteps, which keeps EvalNode's recursion within
      // kMaxTreeDepth.
      if (depth_of.back() > kMaxTreeDepth) {
        nodes_.clear();
        return;
      }
    }
    stack.push_back(static_cast<std::uint32_t>(nodes_.size() - 1));
  }
}

bool Program::Leaf(const Step& s, Facts& facts) const {
  const FileMetaData& f = facts.Raw();
  switch (s.op) {
    case Op::kPathIncludes: return parts::InFolderTree(s.folder, facts.Folder());
    case Op::kPathExcludes: return !parts::InFolderTree(s.folder, facts.Folder());
    case Op::kNameMatch:
      // An empty pattern list matches every name, so its negation below never holds.
      return s.patterns.empty() || parts::MatchAny(s.patterns, f.FileName, nullptr) == MatchResult::kMatched;
    case Op::kNameNoMatch:
      return !s.patterns.empty() && parts::MatchAny(s.patterns, f.FileName, nullptr) != MatchResult::kMatched;
    case Op::kSizeAtLeast: return f.FileSize >= s.number;
    case Op::kSizeAtMost: return f.FileSize <= s.number;
    case Op::kAccessAtLeast: return facts.AgeInDays(f.AccessTime) >= s.number;
    case Op::kAccessAtMost: return facts.AgeInDays(f.AccessTime) <= s.number;
    case Op::kModifiedAtLeast: return facts.AgeInDays(f.ModifiedTime) >= s.number;
    case Op::kModifiedAtMost: return facts.AgeInDays(f.ModifiedTime) <= s.number;
    default: return false;  // operators and unprepared steps never reach here
  }
}

bool Program::EvalNode(std::uint32_t node, Facts& facts) const {
  const Node& n = nodes_[node];
  switch (n.op) {
    // The && and || skip the second, costlier child once the first decides the result.
    case Op::kAnd: return EvalNode(n.first, facts) && EvalNode(n.second, facts);
    case Op::kOr: return EvalNode(n.first, facts) || EvalNode(n.second, facts);
    default: return Leaf(steps_[n.step], facts);
  }
}

base::Result<bool> Program::RunSteps(const std::vector<RuleComponent>& components, Facts& facts) const {
  BitStack stack(max_depth_);
  for (const Step& s : steps_) {
    switch (s.op) {
      case Op::kOperand: {
        auto v = components[s.component].Operand()->Evaluate(facts.Raw(), facts.Clock());
        if (!v) return v;
        stack.Push(*v);
        break;
      }
      case Op::kAnd:
      case Op::kOr:
      case Op::kOperator: {
        // The operator is checked for two values before popping, because Pop does not check for an
        // empty stack.
        if (stack.size() < 2) return base::Fail(NotEnoughData());
        const bool right = stack.Pop();
        const bool left = stack.Pop();
        // AND and OR are computed inline; other operators go to their component's Evaluate, whose
        // error ends the run.
        if (s.op == Op::kAnd) {
          stack.Push(left && right);
        } else if (s.op == Op::kOr) {
          stack.Push(left || right);
        } else {
          auto v = components[s.component].Operator()->Evaluate(left, right);
          if (!v) return v;
          stack.Push(*v);
        }
        break;
      }
      default:
        stack.Push(Leaf(s, facts));
        break;
    }
  }
  // A valid list leaves exactly one value, and zero or more than one is reported as a policy
  // format error.
  if (stack.size() == 0) return base::Fail(NotEnoughData());
  const bool result = stack.Pop();
  if (stack.size() != 0) {
    return base::Fail(lmqerr::New(lmqerr::ErrInvalidPolicyFormat,
                                  "Too many parameters for policy enough data result to process operator"));
  }
  return result;
}

base::Result<bool> Program::Run(const std::vector<RuleComponent>& components, const FileMetaData& facts,
                                base::Clock& clock) const {
  // A policy with no components accepts every file.
  if (steps_.empty()) return true;
  Facts f(facts, clock);
  // The tree root is the last node pushed, since postfix order completes the root last.
  if (!nodes_.empty()) return EvalNode(static_cast<std::uint32_t>(nodes_.size() - 1), f);
  return RunSteps(components, f);
}

}  // namespace policyrules::internal
