// agents/jobctl/primary_claims.h: who works on each primary volume now, so that a tier change
// of a primary (its delete, or a create that pairs it) never meets a migration, recall,
// move-on-modify or flip of it.
//
// A run claims its primary before it resolves the primary's secondary and keeps the claim
// until it has reported; a tier request claims the primary for the whole change. A tier
// change is refused while any run of the primary holds a claim, and a run is refused while a
// tier change of its primary holds one: neither waits for the other, so the refused side
// learns at once and may try again. Volume names are compared without case, as the tier
// requests' locks compare them.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agents {

// What works on a primary volume.
enum class PrimaryWork { kMigration, kRecall, kMoveOnModify, kFlip, kTierChange };
// "migration", "recall", "move-on-modify", "flip", "tier change".
const char* PrimaryWorkName(PrimaryWork work);

class PrimaryClaims;

// One claim on a primary: given back when the record goes.
class PrimaryClaim {
 public:
  PrimaryClaim() = default;
  PrimaryClaim(PrimaryClaim&& other) noexcept;
  PrimaryClaim& operator=(PrimaryClaim&& other) noexcept;
  PrimaryClaim(const PrimaryClaim&) = delete;
  PrimaryClaim& operator=(const PrimaryClaim&) = delete;
  ~PrimaryClaim();
  // Gives the claim back now (nothing when it holds none).
  void Release();
  bool Held() const { return owner_ != nullptr; }

 private:
  friend class PrimaryClaims;
  PrimaryClaim(PrimaryClaims* owner, std::string key, PrimaryWork work)
      : owner_(owner), key_(std::move(key)), work_(work) {}
  PrimaryClaims* owner_ = nullptr;
  std::string key_;
  PrimaryWork work_ = PrimaryWork::kMigration;
};

// The claims of one running agent (agent_env.h holds them). Claims must not outlive it.
class PrimaryClaims {
 public:
  // A claim for `work` (not a tier change) on `volume`; nothing while a tier change of that
  // volume holds one.
  std::optional<PrimaryClaim> TryRun(std::string_view volume, PrimaryWork work);
  // A claim for a tier change of `volume`; an error naming what works on it while anything
  // does (another tier change included).
  base::Result<PrimaryClaim> TryChange(std::string_view volume);
  // What holds claims on `volume` now, by kind (tests).
  std::size_t Count(std::string_view volume, PrimaryWork work) const;

 private:
  friend class PrimaryClaim;
  static constexpr std::size_t kKinds = 5;
  static std::string Key(std::string_view volume);
  void Give(const std::string& key, PrimaryWork work);

  mutable std::mutex mu_;
  std::map<std::string, std::array<std::size_t, kKinds>> held_;  // entries with a claim only
};

}  // namespace agents
