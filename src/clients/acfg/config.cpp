// The current configuration and how a new one is applied.
#include <cstdlib>
#include <mutex>

#include "base/gofmt.h"
#include "clients/acfg/acfg.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"

namespace acfg {
namespace {

// Process-wide: the one configuration this process applies, read by every room's calls.
std::mutex g_mu;
// Holds the record every caller shares, so read or replace it only under g_mu. The holder is
// allocated on first call, is never freed, and starts as DefaultAgentConfig.
std::shared_ptr<const discovery::AgtKivInfo>& Current() {
  static auto* current = new std::shared_ptr<const discovery::AgtKivInfo>(
      std::make_shared<const discovery::AgtKivInfo>(DefaultAgentConfig()));
  return *current;
}

// Pairs the two lists by index, so both must come from FieldTexts of the same part type, which
// gives them equal lengths. For example, a Version changing from 1 to 2 appends "0: Version = 1 ->
// 2, ".
void AppendFields(std::string& out, const std::vector<discovery::FieldText>& before,
                  const std::vector<discovery::FieldText>& after) {
  for (std::size_t i = 0; i < before.size(); ++i) {
    base::AppendSprintf(out, "%d: %s = %v -> %v, ", i, before[i].name, before[i].value, after[i].value);
  }
}

}  // namespace

discovery::AgtKivInfo DefaultAgentConfig() {
  discovery::AgtKivInfo cfg;
  cfg.Agi.Version = 1;
  cfg.Agi.AllowDataInSecure = "no";
  cfg.Asi.Version = 1;
  return cfg;
}

// Returns a copy of the shared pointer, so the caller's snapshot stays valid even after
// SetCurrentAgentConfig replaces it.
std::shared_ptr<const discovery::AgtKivInfo> CurrentAgentConfig() {
  std::lock_guard lock(g_mu);
  return Current();
}

// The record is built before the lock is taken, so the lock covers only the pointer swap.
void SetCurrentAgentConfig(discovery::AgtKivInfo cfg) {
  auto next = std::make_shared<const discovery::AgtKivInfo>(std::move(cfg));
  std::lock_guard lock(g_mu);
  Current() = std::move(next);
}

std::string ChangeLine(const discovery::AgtKivInfo& old_cfg, const discovery::AgtKivInfo& new_cfg) {
  std::string line = "Agent config update values";
  AppendFields(line, discovery::FieldTexts(old_cfg.Agi), discovery::FieldTexts(new_cfg.Agi));
  AppendFields(line, discovery::FieldTexts(old_cfg.Asi), discovery::FieldTexts(new_cfg.Asi));
  return line;
}

// Applies cfg's side effects but does not store cfg, so AgentCfgInit calls SetCurrentAgentConfig
// afterwards.
void CompareAndUpdate(const discovery::AgtKivInfo& cfg) {
  const auto old_cfg = CurrentAgentConfig();
  qlog::Infof("%s", ChangeLine(*old_cfg, cfg));

  if (base::Error err = httpclient::SetServers(cfg.Asi.GatewayServers, cfg.Asi.DataServers)) {
    qlog::Errorf("Agent configuration without gateway servers, server addresses left unchanged: %v", err);
  }

  // The level comes from LOGLEVEL, then the new LogLvl, then "Error". If LOGLEVEL is unset and
  // both LogLvl values are empty, the level is "Error". That differs from the old empty LogLvl, so
  // SetLogLevel runs.
  const char* env = std::getenv("LOGLEVEL");
  std::string level = env != nullptr ? env : "";
  if (level.empty()) level = cfg.Asi.LogLvl;
  if (level.empty()) level = "Error";
  if (level != old_cfg->Asi.LogLvl) qlog::SetLogLevel(level);
}

}  // namespace acfg
