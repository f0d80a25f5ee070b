#include "shared/policyrules/program.h"

#include <algorithm>
#include <array>

#include "shared/lmqerr/lmqerr.h"
#include "shared/policyrules/path_clean.h"
#include "shared/policyrules/rule_parts.h"

namespace policyrules::internal {
namespace {

// A stack of truth values, one bit each, in words on the caller's stack for any policy up
// to kInlineBits deep and in a per-thread buffer beyond.
class BitStack {
 public:
  static constexpr std::size_t kInlineBits = 512;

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

// The file's folder, cleaned at most once per evaluation, into a buffer on the stack when it
// fits.
class CleanFolder {
 public:
  explicit CleanFolder(std::string_view folder) : raw_(folder) {}

  std::string_view Get() {
    if (!done_) {
      done_ = true;
      char* out = buffer_.data();
      if (raw_.size() > buffer_.size()) {
        spill_.resize(raw_.size());
        out = spill_.data();
      }
      clean_ = std::string_view(out, CleanInto(raw_, out));
    }
    return clean_;
  }

 private:
  std::string_view raw_;
  bool done_ = false;
  std::string_view clean_;
  std::array<char, 4096> buffer_;
  std::string spill_;
};

base::Error NotEnoughData() {
  return lmqerr::New(lmqerr::ErrInvalidPolicyFormat, "Not enough data result to process operator");
}

}  // namespace

Program::Step Program::CompileOperand(const RuleOperand& operand, std::size_t index) {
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
    // Validated criteria hold no "\", so every escaped pattern is well formed; keep the
    // component's own evaluation should that ever not hold.
    for (const std::string& p : s.patterns) {
      if (MatchName(p, "") == MatchResult::kBadPattern) return Step{.op = Op::kOperand, .component = index};
    }
  } else if (rule == RuleTypeFileSize) {
    s.op = at_least ? Op::kSizeAtLeast : Op::kSizeAtMost;
    s.number = *parts::KilobytesToBytes(*parts::ParseUnsigned(operand.Criteria));
  } else if (rule == RuleTypeAccessAge) {
    s.op = at_least ? Op::kAccessAtLeast : Op::kAccessAtMost;
    s.number = *parts::ParseUnsigned(operand.Criteria);
  } else {
    s.op = at_least ? Op::kModifiedAtLeast : Op::kModifiedAtMost;
    s.number = *parts::ParseUnsigned(operand.Criteria);
  }
  return s;
}

Program::Program(const std::vector<RuleComponent>& components) {
  steps_.reserve(components.size());
  std::size_t depth = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (const RuleOperand* operand = components[i].Operand()) {
      steps_.push_back(CompileOperand(*operand, i));
      max_depth_ = std::max(max_depth_, ++depth);
      continue;
    }
    const RuleOperator& op = *components[i].Operator();
    Op kind = Op::kOperator;
    if (op.Operator == OperatorAnd) kind = Op::kAnd;
    if (op.Operator == OperatorOr) kind = Op::kOr;
    steps_.push_back(Step{.op = kind, .component = i});
    depth = depth >= 2 ? depth - 1 : 0;  // an underflow ends the evaluation anyway
  }
}

base::Result<bool> Program::Run(const std::vector<RuleComponent>& components, const FileMetaData& facts,
                                base::Clock& clock) const {
  if (steps_.empty()) return true;
  BitStack stack(max_depth_);
  CleanFolder folder(facts.FolderPath);
  std::uint64_t now = 0;
  bool have_now = false;
  auto age = [&](std::uint64_t t) {
    if (!have_now) {
      now = parts::NowSeconds(clock);
      have_now = true;
    }
    return parts::AgeInDays(now, t);
  };

  for (const Step& s : steps_) {
    switch (s.op) {
      case Op::kPathIncludes:
        stack.Push(parts::InFolderTree(s.folder, folder.Get()));
        break;
      case Op::kPathExcludes:
        stack.Push(!parts::InFolderTree(s.folder, folder.Get()));
        break;
      case Op::kNameMatch:
        stack.Push(s.patterns.empty() || parts::MatchAny(s.patterns, facts.FileName, nullptr) == MatchResult::kMatched);
        break;
      case Op::kNameNoMatch:
        stack.Push(!s.patterns.empty() && parts::MatchAny(s.patterns, facts.FileName, nullptr) != MatchResult::kMatched);
        break;
      case Op::kSizeAtLeast: stack.Push(facts.FileSize >= s.number); break;
      case Op::kSizeAtMost: stack.Push(facts.FileSize <= s.number); break;
      case Op::kAccessAtLeast: stack.Push(age(facts.AccessTime) >= s.number); break;
      case Op::kAccessAtMost: stack.Push(age(facts.AccessTime) <= s.number); break;
      case Op::kModifiedAtLeast: stack.Push(age(facts.ModifiedTime) >= s.number); break;
      case Op::kModifiedAtMost: stack.Push(age(facts.ModifiedTime) <= s.number); break;
      case Op::kOperand: {
        auto v = components[s.component].Operand()->Evaluate(facts, clock);
        if (!v) return v;
        stack.Push(*v);
        break;
      }
      case Op::kAnd:
      case Op::kOr:
      case Op::kOperator: {
        if (stack.size() < 2) return base::Fail(NotEnoughData());
        const bool right = stack.Pop();
        const bool left = stack.Pop();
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
    }
  }
  if (stack.size() == 0) return base::Fail(NotEnoughData());
  const bool result = stack.Pop();
  if (stack.size() != 0) {
    return base::Fail(lmqerr::New(lmqerr::ErrInvalidPolicyFormat,
                                  "Too many parameters for policy enough data result to process operator"));
  }
  return result;
}

}  // namespace policyrules::internal
