/*
 * Counts, per upper-cased volume name, how many claims of each work kind are held, and hands out
 * move-only PrimaryClaim records that give their count back when released, assigned over or
 * destroyed. Runs of any kinds may share a volume with each other but never with a tier change,
 * and a tier change needs every count of its volume at zero. Give drops a volume's map entry once
 * all its counts are back to zero, so held_ keeps only volumes with a claim.
 */
#include "clients/jex/agents/jobctl/primary_claims.h"

#include <cctype>
#include <utility>

#include "base/gofmt.h"

namespace agents {

const char* PrimaryWorkName(PrimaryWork work) {
  switch (work) {
    case PrimaryWork::kMigration: return "migration";
    case PrimaryWork::kRecall: return "recall";
    case PrimaryWork::kMoveOnModify: return "move-on-modify";
    case PrimaryWork::kFlip: return "flip";
    case PrimaryWork::kTierChange: return "tier change";
  }
  // Reached only for a value outside the enum's five kinds.
  return "run";
}

PrimaryClaim::PrimaryClaim(PrimaryClaim&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)), work_(other.work_) {}

// Releases what this record held before taking over the other's claim, so assigning over a held
// claim never leaves its count behind.
PrimaryClaim& PrimaryClaim::operator=(PrimaryClaim&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
    work_ = other.work_;
  }
  return *this;
}

PrimaryClaim::~PrimaryClaim() { Release(); }

void PrimaryClaim::Release() {
  if (owner_ == nullptr) return;
  // owner_ is cleared before Give runs, so a second Release, or the destructor after it, does
  // nothing.
  std::exchange(owner_, nullptr)->Give(key_, work_);
}

std::string PrimaryClaims::Key(std::string_view volume) {
  std::string key(volume);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

std::optional<PrimaryClaim> PrimaryClaims::TryRun(std::string_view volume, PrimaryWork work) {
  // A tier change never comes through here; TryChange is its only path.
  if (work == PrimaryWork::kTierChange) return std::nullopt;
  std::string key = Key(volume);
  std::lock_guard lock(mu_);
  // operator[] creates a zeroed entry when the volume has none; the claim returned below then
  // makes one of its counts nonzero.
  auto& counts = held_[key];
  if (counts[static_cast<std::size_t>(PrimaryWork::kTierChange)] != 0) return std::nullopt;
  ++counts[static_cast<std::size_t>(work)];
  return PrimaryClaim(this, std::move(key), work);
}

base::Result<PrimaryClaim> PrimaryClaims::TryChange(std::string_view volume) {
  std::string key = Key(volume);
  std::lock_guard lock(mu_);
  auto& counts = held_[key];
  std::string busy;
  for (std::size_t k = 0; k < kKinds; ++k) {
    if (counts[k] == 0) continue;
    if (!busy.empty()) busy += ", ";
    // For example two migrations and one recall read "2 migration, 1 recall", listed in enum
    // order.
    busy += base::Sprintf("%d %s", counts[k], PrimaryWorkName(static_cast<PrimaryWork>(k)));
  }
  if (!busy.empty()) {
    return base::Fail(base::Error::New(base::Sprintf("volume %s has work in progress (%s)", volume, busy)));
  }
  ++counts[static_cast<std::size_t>(PrimaryWork::kTierChange)];
  return PrimaryClaim(this, std::move(key), PrimaryWork::kTierChange);
}

std::size_t PrimaryClaims::Count(std::string_view volume, PrimaryWork work) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(Key(volume));
  return it == held_.end() ? 0 : it->second[static_cast<std::size_t>(work)];
}

void PrimaryClaims::Give(const std::string& key, PrimaryWork work) {
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return;
  auto& n = it->second[static_cast<std::size_t>(work)];
  // Guarded so that a count never wraps below zero.
  if (n > 0) --n;
  for (std::size_t c : it->second) {
    if (c != 0) return;
  }
  held_.erase(it);
}

}  // namespace agents
