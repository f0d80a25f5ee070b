#!/usr/bin/env bash
# kivagents as a process inside the whole test bed (run by e2eenv): it discovers lmqsim through
# the directory, applies its configuration and registers; a migration run completes; SIGTERM
# during a running migration ends it with status 0 in bounded time, a second SIGTERM changes
# nothing, the primary keeps its file and the log shows the shutdown line once.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../testbed/e2e/env.sh
source "$here/../../testbed/e2e/env.sh"
trap e2e_cleanup EXIT


job() {  # job RUNID POLICYNAME RULEGROUP
  jq -cn --argjson run "$1" --arg name "$2" --arg rules "$3" \
    '{RunID: $run, Instance: 1, TierId: 1, PrimaryVolume: "VOL1",
      Policy: {Name: $name, Version: 1, RuleGroup: $rules}, PolicyType: 0}'
}
big_files='{"components":[{"type":"operand","args":{"rule":"fileSize","condition":"greaterThanOrEqualTo","criteria":"64"}}]}'
write() { mkdir -p "$(dirname "$E2E_PRIMARY/$1")"; head -c "$2" /dev/urandom >"$E2E_PRIMARY/$1"; }

# --- start-up: discovery, configuration, registration ---------------------------------
# Four chunk workers: a file of many chunks is still being handed to them when SIGTERM comes.
e2e_start_agent -chunksize 64 -ndir 100 -nchunk 4
e2e_wait_registered 90 || { failures=$((failures + 1)); finish; }
body=$(e2e_requests /api/v1/policy/agents/register | jq -r '.[0].body')
check "registers under its directory name" test "$(jq -r .fdn <<<"$body")" = "CN=localhost,OU=sys,O=org"
check "registers its RPC port from the configuration" test "$(jq -r .host <<<"$body")" = "kivagent.test:65300"
check "the configuration is fetched from the discovered server under the certificate's name" \
  test "$(e2e_requests /api/v1/config/srv/getagtconf | jq -r '.[0].body | fromjson | .fdn')" = "kivagent.test"
ipc=$KIV_ROOT/etc/opt/tolvar/kivagent/.configipc.conf
# shellcheck disable=SC2317  # called through e2e_poll; written in the background while the agent serves
ipc_written() { [ "$(stat -c %a "$ipc" 2>/dev/null)" = 600 ]; }
check "the local configuration copy is written, mode 0600" e2e_poll 10 ipc_written
check "the configuration's log level applies" grep -q 'level=info msg="Starting RPC server in port no 65300"' "$E2E_AGENT_LOG"

# --- the debug listener: this machine only --------------------------------------------
# An interface with addresses of its own (a veth pair, in e2eenv's network namespace): the
# job-control port answers there, the debug listener only on loopback.
if ! { ip link add kivdbg0 type veth peer name kivdbg1 && ip addr add 192.0.2.10/24 dev kivdbg0 &&
       ip -6 addr add 2001:db8::10/64 dev kivdbg0 nodad && ip link set kivdbg0 up && ip link set kivdbg1 up; }; then
  e2e_fail "cannot give an interface an address"; failures=$((failures + 1))
fi
# shellcheck disable=SC2317  # called through check
open_at() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
# shellcheck disable=SC2317
refused() { ! open_at "$@"; }
# shellcheck disable=SC2317
answers() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://$1:6061/debug/pprof/")" = 200 ]; }
check "the debug listener answers on 127.0.0.1" answers 127.0.0.1
check "the debug listener answers on ::1" answers '[::1]'
check "the job-control port answers on 192.0.2.10" open_at 192.0.2.10 "$E2E_RPC_PORT"
check "the debug listener refuses a connection to 192.0.2.10" refused 192.0.2.10 6061
check "the debug listener refuses a connection to 2001:db8::10" refused 2001:db8::10 6061

# --- a migration run to "completed" ----------------------------------------------------
write a/big.bin $((200 * 1024))
write a/small.txt 100
e2e_rpc submit "$(job 1 big-files "$big_files")" >/dev/null
report=$(e2e_wait_final 1 60)
check "the run reports completed (got $report)" test "$(jq -r .status <<<"$report" 2>/dev/null)" = completed
check "the big file is committed on lmqsim" test "$(e2e_state | jq '.files | length')" = 1
check "its stub stands on the secondary with its size" test "$(stat -c %s "$E2E_SECONDARY/a/big.bin" 2>/dev/null)" = 204800
check "its primary is gone" test ! -e "$E2E_PRIMARY/a/big.bin"
check "the small file stays" test -f "$E2E_PRIMARY/a/small.txt"

# --- SIGTERM during a running migration -------------------------------------------------
# Every chunk upload is held for 300 ms: 64 chunks on four workers keep the run going for
# seconds after the signal comes.
curl -sf -X POST "http://$LMQSIM_CONTROL/control/script" \
  -d '{"path":"/api/v1/objects/upload_chunk","steps":[{"delayMs":300,"count":1000}]}' >/dev/null
write b/slow.bin $((4 * 1024 * 1024))
slow_sum=$(sha256sum <"$E2E_PRIMARY/b/slow.bin")
e2e_rpc submit "$(job 2 slow-files "$big_files")" >/dev/null
uploading() { [ "$(e2e_requests /api/v1/objects/upload_chunk | jq length)" -ge 2 ]; }
check "the second run starts uploading" e2e_poll 30 uploading
pid=$AGENT_PID
kill -TERM "$pid"
kill -TERM "$pid" 2>/dev/null  # a second signal changes nothing
e2e_stop_agent 30
check "SIGTERM during a run ends the agent with status 0 (got $AGENT_STATUS)" test "$AGENT_STATUS" = 0
check "the log shows the shutdown line once" test "$(grep -c 'msg="Received signal, stopping agent\\n"' "$E2E_AGENT_LOG")" = 1
check "the interrupted file keeps its primary" test "$(sha256sum <"$E2E_PRIMARY/b/slow.bin" 2>/dev/null)" = "$slow_sum"
check "the interrupted file has no stub" test ! -e "$E2E_SECONDARY/b/slow.bin"
check "the migrated file's chunks are still on lmqsim" test "$(e2e_state | jq '.files | length')" = 1
check "the migrated file's bytes are on lmqsim" test "$(e2e_state | jq '[.chunks[].size] | add')" = 204800
finish
