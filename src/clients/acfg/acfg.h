// acfg/acfg.h: the agent's configuration: fetched at start-up, applied, kept as the current
// value, and copied into a local file for other programs on the machine.
//
//   discovery::AgtKivInfo cfg = acfg::AgentCfgInit(*client, my_kiv_info);  // may end the process
//   acfg::CheckAndUpdateIPCConf(cfg);
//
// Applying a configuration logs every field's old and new value, sets the lmq server
// addresses and the log level. The current configuration is one immutable value: readers on
// any thread take a consistent snapshot.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "clients/discovery/agt_kiv_info.h"
#include "clients/discovery/discovery.h"
#include "shared/httpclient/client.h"

namespace acfg {

// The local copy: compact JSON on one line, mode 0600.
inline constexpr const char* kAgentConfigIpcFile = "/etc/opt/tolvar/kivagent/.configipc.conf";

// The value before any configuration is applied: Agi version 1, "useinsecure" "no", Asi
// version 1, everything else empty or 0.
discovery::AgtKivInfo DefaultAgentConfig();

// The configuration applied last (a snapshot; safe from any thread).
std::shared_ptr<const discovery::AgtKivInfo> CurrentAgentConfig();
void SetCurrentAgentConfig(discovery::AgtKivInfo cfg);

// One fetch attempt: fills the record or returns why not.
using FetchFn = std::function<base::Error(discovery::AgtKivInfo& record)>;

// Repeats fetch until it succeeds, sleeping on `clock` after each failure: 120 s doubling
// while less than an hour has passed since the start, then hourly up to 24 hours, then daily
// up to 168 hours. Each failure logs "Unable to fetch agent configuration from KIV, going to
// sleep for %d seconds. Error = %v". Returns an error only when more than 168 hours have
// passed after a sleep: the caller gives up then.
base::Error FetchWithBackoff(const FetchFn& fetch, discovery::AgtKivInfo& record, base::Clock& clock);

// The fetch loop of start-up: asks the first configuration server of `info` for the
// configuration of info.ServerName. On give-up logs "Unable to fetch agent configuration
// from KIV. Shutting down." (warning) and ends the process with status 255.
void GetMyConfigfromKiv(const httpclient::Client& client, const discovery::KivInfo& info,
                        discovery::AgtKivInfo& record, base::Clock& clock = base::Clock::Real());

// Fetches (GetMyConfigfromKiv), applies (CompareAndUpdate) and stores the configuration as
// current; returns it. Does not return on give-up.
discovery::AgtKivInfo AgentCfgInit(const httpclient::Client& client, const discovery::KivInfo& info,
                                   base::Clock& clock = base::Clock::Real());

// Applies `cfg` against the current configuration: the field-by-field change line (info),
// the server addresses, the log level (LOGLEVEL, else "loglvl", else "Error", set only when
// it differs from the current "loglvl"). Does not store it as current.
void CompareAndUpdate(const discovery::AgtKivInfo& cfg);

// The change line of CompareAndUpdate: "Agent config update values" then
// "<i>: <Field> = <old> -> <new>, " for every field of Agi, then of Asi.
std::string ChangeLine(const discovery::AgtKivInfo& old_cfg, const discovery::AgtKivInfo& new_cfg);

// Writes the local copy whole (base::WriteWholeFile), mode 0600 less the umask: a failure or a
// kill leaves the old copy as it was, and the next write removes what a killed one left.
base::Error Writeconfigfile(const discovery::AgtKivInfo& cfg);

// Reads and decodes the local copy.
base::Result<discovery::AgtKivInfo> Readconfigfile();

// Rewrites the local copy with `cfg` when it cannot be read or decoded or differs from it
// (field by field, lists included). Returns the write error.
base::Error CheckAndUpdateIPCConf(const discovery::AgtKivInfo& cfg);

// Ten seconds on `clock` from now, on a thread of its own: runs "systemctl stop
// jex-kiv-agent.service" (found through PATH) and waits for it; a failure logs "Failed to
// stop agent %v %s" with the error and the command's standard error. Returns that thread:
// the agent lets it run on its own (the stop ends the process), tests join it.
[[nodiscard]] std::thread StartDelayedSelfStop(base::Clock& clock = base::Clock::Real());

}  // namespace acfg
