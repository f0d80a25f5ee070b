# shellcheck shell=bash
# testbed/e2e/env.sh: shell functions that drive the agent process inside the test bed that
# e2eenv sets up (source it from a script e2eenv runs; every wait is bounded and polls).
#
#   e2e_start_agent [FLAGS...]     starts kivagents (statfs library preloaded); AGENT_PID
#   e2e_wait_registered [SECONDS]  until the RPC port answers and lmqsim has its registration
#   e2e_rpc METHOD JSON            one call of the agent's job-control service
#   e2e_wait_final RUNID [SECONDS] until the run's final status report; prints its body
#   e2e_requests PATH              lmqsim's record of the requests to one path (JSON)
#   e2e_state                      lmqsim's chunks, files, journal (JSON)
#   e2e_stop_agent [SECONDS]       SIGTERM, bounded wait; AGENT_STATUS
#   check NAME COMMAND...          counts COMMAND's success in passed, else says "FAIL: NAME"
#                                  and counts it in failures
#   finish                         says "<passed> passed, <failed> failed" and exits, 0 only
#                                  when nothing failed (a script may define its own)
#
# Failures print a line (and the agent log's tail) and return 1.

# shellcheck source=../harness/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../harness/harness.sh"

AGENT_PID=""
# shellcheck disable=SC2034  # read by the scripts that source this file
AGENT_STATUS=""  # the agent's exit status after e2e_stop_agent
E2E_RPC_PORT=65300

failures=0 passed=0
check() {
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else echo "FAIL: $name"; failures=$((failures + 1)); fi
}
finish() { echo "$passed passed, $failures failed"; [ "$failures" = 0 ]; exit $?; }

e2e_fail() {
  echo "e2e: $*" >&2
  if [ -n "${E2E_AGENT_LOG:-}" ] && [ -s "$E2E_AGENT_LOG" ]; then
    echo "--- last lines of the agent log ---" >&2
    tail -n 20 "$E2E_AGENT_LOG" >&2
  fi
  return 1
}

# Polls `$@` every 50 ms until it succeeds or `seconds` pass (tb_poll).
e2e_poll() { tb_poll "$@"; }

# Alive: running and not yet a zombie waiting to be reaped.
e2e_agent_alive() { tb_alive "$AGENT_PID"; }

e2e_start_agent() {
  # A sanitized agent accepts the (unsanitized) preload library ahead of its runtime.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD=$E2E_PRELOAD \
    "$E2E_KIVAGENTS" "$@" >"$KIV_ROOT/agent.out" 2>&1 &
  AGENT_PID=$!
}

e2e_requests() { curl -sf "http://$LMQSIM_CONTROL/control/requests?path=$1"; }
e2e_state() { curl -sf "http://$LMQSIM_CONTROL/control/state"; }

e2e_registered() {
  e2e_agent_alive || return 0  # ends the poll; the caller tells why
  tb_port_open "$E2E_RPC_PORT" &&
    [ "$(e2e_requests /api/v1/policy/agents/register | jq '[.[] | select(.status == 200)] | length')" -ge 1 ]
}

e2e_wait_registered() {
  local seconds=${1:-60}
  e2e_poll "$seconds" e2e_registered || { e2e_fail "the agent did not register within ${seconds}s"; return 1; }
  e2e_agent_alive || { e2e_fail "the agent ended at start-up: $(cat "$KIV_ROOT/agent.out")"; return 1; }
}

e2e_rpc() { "$E2E_LMQSIM" rpc -addr "127.0.0.1:$E2E_RPC_PORT" "$@"; }

# The status reports of one run, as a JSON list of their bodies.
e2e_reports() {
  e2e_requests /api/v1/policy/jobs/agent_update_job_status |
    jq --argjson run "$1" '[.[] | .body | fromjson | select(.id == $run)]'
}

e2e_final_report() {
  e2e_reports "$1" | jq -e '[.[] | select(.status != "running")] | last // empty' 2>/dev/null
}

e2e_wait_final() {
  local run=$1 seconds=${2:-120}
  e2e_poll "$seconds" e2e_final_report "$run" >/dev/null ||
    { e2e_fail "run $run reported no final status within ${seconds}s"; return 1; }
  e2e_final_report "$run"
}

e2e_agent_ended() { ! e2e_agent_alive; }

e2e_stop_agent() {
  local seconds=${1:-30}
  [ -n "$AGENT_PID" ] || return 0
  if ! tb_stop "$AGENT_PID" "$seconds"; then
    wait "$AGENT_PID" 2>/dev/null
    AGENT_PID=""
    e2e_fail "the agent did not end within ${seconds}s of SIGTERM"
    return 1
  fi
  wait "$AGENT_PID"
  # shellcheck disable=SC2034
  AGENT_STATUS=$?
  AGENT_PID=""
}

# Ends the agent if it still runs (for an EXIT trap).
e2e_cleanup() {
  if e2e_agent_alive; then
    tb_stop "$AGENT_PID" 20
    wait "$AGENT_PID" 2>/dev/null
  fi
  AGENT_PID=""
}
