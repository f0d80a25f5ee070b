#!/usr/bin/env bash
# The service as systemd would run it, by hand, inside the whole test bed (run by e2eenv; this
# machine runs no systemd):
#
#   e2eenv -- packaging/service_test.sh BUILD_DIR
#
# builds the package from BUILD_DIR, unpacks it, and starts its kivagents the way its unit
# jex-kiv-agent.service says: the ExecStart line with KIVAGENTS_FLAGS from the settings file
# (EnvironmentFile, edited as an administrator would), that file's environment, the unit's
# open-file limit, standard output and error into a journal file. The agent registers with
# lmqsim, answers a migration job, and the unit's KillSignal ends it with status 0 well within
# TimeoutStopSec. The exit statuses the unit's restart rules are built on are checked too.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../testbed/e2e/env.sh
source "$here/../testbed/e2e/env.sh"
trap e2e_cleanup EXIT
build=$1

pkg=$KIV_ROOT/package
deb=$("$here/make-deb" "$build" "$KIV_ROOT") || { echo "FAIL: make-deb"; exit 1; }
dpkg-deb -x "$deb" "$pkg"
unit=$pkg/lib/systemd/system/jex-kiv-agent.service
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
seconds_of() {  # a systemd time span of minutes or seconds ("6min", "30s", "90")
  case $1 in
    *min) echo $((${1%min} * 60)) ;;
    *s) echo "${1%s}" ;;
    *) echo "$1" ;;
  esac
}

# The administrator's settings: flags that keep the test bed small, and a log level.
settings=$pkg$(unit_value EnvironmentFile | sed 's/^-//')
sed -i 's/^KIVAGENTS_FLAGS=.*/KIVAGENTS_FLAGS="-chunksize 64 -ndir 100"/' "$settings"
echo LOGLEVEL=info >>"$settings"

# ExecStart with the unpacked program's path; an unquoted $NAME word is the variable's value
# split at blanks, as systemd does.
read -ra exec_start <<<"$(unit_value ExecStart)"
command=("$pkg${exec_start[0]}")
for word in "${exec_start[@]:1}"; do
  if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    # shellcheck disable=SC2206  # split at blanks, as systemd does
    command+=($(set -a; . "$settings"; eval "printf '%s' \"\${${BASH_REMATCH[1]}:-}\""))
  else
    command+=("$word")
  fi
done
nofile=$(unit_value LimitNOFILE)
# systemd, with every capability, sets it; a process without CAP_SYS_RESOURCE may only go up
# to its own hard limit.
if ! prlimit --nofile="$nofile:$nofile" true 2>/dev/null; then
  echo "this machine lets no process raise its open-file limit above $(ulimit -Hn): that is used instead of $nofile"
  nofile=$(ulimit -Hn)
fi
stop_signal=$(unit_value KillSignal)
stop_limit=$(seconds_of "$(unit_value TimeoutStopSec)")
echo "ExecStart by hand: ${command[*]} (LimitNOFILE=$nofile, KillSignal=$stop_signal, TimeoutStopSec=${stop_limit}s)"

# --- the exit statuses behind Restart=on-failure and RestartPreventExitStatus=2 ------------
"${command[0]}" -nosuchflag 2>/dev/null
check "a malformed flag ends kivagents with status 2, which the unit does not restart (got $?)" test $? = 2
KIV_ROOT=$KIV_ROOT/nowhere "${command[0]}" 2>"$KIV_ROOT/nolog.err"
status=$?
check "a missing log folder ends it with status 1, which the unit restarts (got $status)" test "$status" = 1
check "... and says so on standard error, which goes to the journal" grep -q 'Error while initializing qlog' "$KIV_ROOT/nolog.err"

# --- the service ------------------------------------------------------------------------
journal=$KIV_ROOT/journal
(
  set -a
  # shellcheck source=/dev/null
  . "$settings"
  set +a
  exec prlimit --nofile="$nofile:$nofile" env LD_PRELOAD="$E2E_PRELOAD" "${command[@]}"
) >"$journal" 2>&1 &
AGENT_PID=$!
e2e_wait_registered 90 || { failures=$((failures + 1)); finish; }
check "the unit's open-file limit applies" grep -Eq "^Max open files +$nofile +$nofile " "/proc/$AGENT_PID/limits"
cmdline() { tr '\0' ' ' <"/proc/$AGENT_PID/cmdline"; }
check "the flags from the settings file apply (got $(cmdline))" grep -q -- ' -chunksize 64 -ndir 100 $' <<<"$(cmdline)"
check "the settings file's LOGLEVEL applies" grep -q 'level=info msg="Starting RPC server in port no 65300"' "$E2E_AGENT_LOG"

mkdir -p "$E2E_PRIMARY/a"
head -c $((200 * 1024)) /dev/urandom >"$E2E_PRIMARY/a/big.bin"
job=$(jq -cn '{RunID: 1, Instance: 1, TierId: 1, PrimaryVolume: "VOL1",
  Policy: {Name: "big", Version: 1, RuleGroup: "{\"components\":[{\"type\":\"operand\",\"args\":{\"rule\":\"fileSize\",\"condition\":\"greaterThanOrEqualTo\",\"criteria\":\"64\"}}]}"},
  PolicyType: 0}')
reply=$(e2e_rpc Handler.RunPolicyHandler "$job")
check "the job is accepted (got $reply)" test "$(jq -r .Err <<<"$reply")" = false
report=$(e2e_wait_final 1 60)
check "the job completes (got $report)" test "$(jq -r .status <<<"$report" 2>/dev/null)" = completed
check "its file is a stub now, 4 chunks of 64 KiB on lmqsim" test "$(e2e_state | jq '.chunks | length')" = 4

# --- stopped as systemctl stop would ------------------------------------------------------
check "the unit stops with SIGTERM" test "$stop_signal" = SIGTERM
start=$SECONDS
e2e_stop_agent "$stop_limit"
elapsed=$((SECONDS - start))
echo "stopped by $stop_signal in ${elapsed}s (TimeoutStopSec ${stop_limit}s), status $AGENT_STATUS"
check "it ends with status 0, which the unit does not restart (got $AGENT_STATUS)" test "$AGENT_STATUS" = 0
check "within TimeoutStopSec" test "$elapsed" -lt "$stop_limit"
check "its log shows the shutdown" grep -q 'msg="Received signal, stopping agent\\n"' "$E2E_AGENT_LOG"
echo "the journal (standard output and error) holds $(wc -l <"$journal") lines:"
head -n 5 "$journal"
finish
