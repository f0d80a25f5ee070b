# shellcheck shell=bash
# shellcheck disable=SC2154  # checker, primary, secondary, model, chunk_kib: set by the script that sources it
# tests/crash/lib.sh: what the crash tests share (source it after testbed/e2e/env.sh): runs of
# the agent, the checks of crash_check, the wuqfs controls. The script that sources it sets
# `checker` (crash_check), `primary`, `secondary`, `model` (crash_check's model folder) and
# `chunk_kib`; the counters below are its totals.
problems=0 checks=0 runs=0 run_id=0
cs=$((chunk_kib * 1024))

problem() { echo "  LOST/WRONG: $*"; problems=$((problems + 1)); }

# check WHEN: crash_check's "kill", "step", "run" or "recalled" over every file of the model.
check() {
  local out line
  e2e_state >"$KIV_ROOT/state.json" || { problem "lmqsim's state could not be read"; return; }
  out=$("$checker" "$1" "$primary" "$secondary" "$model" "$KIV_ROOT/state.json" "$cs")
  while IFS= read -r line; do
    case $line in
      "checked "*) line=${line#checked }; checks=$((checks + ${line%% *})) ;;
      *LOST/WRONG*) echo "$line"; problems=$((problems + 1)) ;;
    esac
  done <<<"$out"
}

all_files='{"components":[{"type":"operand","args":{"rule":"fileSize","condition":"greaterThanOrEqualTo","criteria":"0"}}]}'
submit() {  # submit KIND (migrate | recall | recall-all); sets run_id
  local name=all type=0 rules=$all_files
  case $1 in
    recall) type=1 ;;
    recall-all) name=___MASTER_POLICY___ rules='{"components":[]}' ;;
  esac
  run_id=$((run_id + 1))
  local arg reply
  arg=$(jq -cn --argjson run "$run_id" --arg name "$name" --argjson type "$type" --arg rules "$rules" \
    '{RunID: $run, Instance: 1, TierId: 1, PrimaryVolume: "VOL1",
      Policy: {Name: $name, Version: 1, RuleGroup: $rules}, PolicyType: $type}')
  reply=$(e2e_rpc Handler.RunPolicyHandler "$arg")
  [ "$(jq -r .Err <<<"$reply" 2>/dev/null)" = false ] || { problem "run $run_id ($1) refused: $reply"; return 1; }
}
run() {  # run KIND WHEN: a whole run, then the checks
  submit "$1" || return 1
  local report
  report=$(e2e_wait_final "$run_id" 120) || { problem "run $run_id ($1) reported no final status"; return 1; }
  runs=$((runs + 1))
  [ "$(jq -r .status <<<"$report")" = completed ] || problem "run $run_id ($1): $(jq -c . <<<"$report")"
  check "$2"
}

start_agent() {
  e2e_start_agent -chunksize "$chunk_kib" -nfile 4 -nchunk 8 -ndir 20
  agent_start=$(start_time_of "$AGENT_PID")
  e2e_wait_registered 90 || { echo "the agent did not start"; exit 1; }
}

# The agent is known by its pid and the time it started: once it has ended and the shell has
# reaped it, its pid may be given to any other process (pids wrap often on a busy machine, and
# the beds of scripts/crash-rounds share them), which must never be taken for it, let alone killed.
start_time_of() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null; }
agent_ours() { [ -n "$AGENT_PID" ] && [ "$(start_time_of "$AGENT_PID")" = "$agent_start" ]; }
agent_running() { agent_ours && tb_alive "$AGENT_PID"; }
agent_ended() { ! agent_running; }
# Kills the agent (SIGKILL) if it still runs, and reaps it.
kill_agent() {
  if agent_ours; then kill -KILL "$AGENT_PID" 2>/dev/null; fi
  wait "$AGENT_PID" 2>/dev/null
  AGENT_PID=""
}
# Stops the agent at the end (SIGTERM, bounded wait), unless it has ended already.
stop_agent() {
  if agent_ours; then e2e_stop_agent "$@"; else kill_agent; fi
}

# One command to the wuqfs controls (testbed/wuqfs/controls.h).
wuqfs_control() { printf '%s\n' "$1" >"$E2E_MNT/.wuqfs.ctl" || problem "wuqfs refused control \"$1\""; }
