#!/usr/bin/env bash
# Runs kivagents as a process under a temporary KIV_ROOT and checks what an administrator and
# a service manager see before the agent reaches its servers: exit statuses, standard error,
# the log file. (Start-up against the whole test bed, and the stop on a signal, are tested
# end to end.)
set -uo pipefail
agent=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/opt/tolvar/log/kivagent"
export KIV_ROOT=$root
log=$root/var/opt/tolvar/log/kivagent/agent.log
failures=0 passed=0

check() {  # check <name> <condition...>
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else echo "FAIL: $name"; failures=$((failures + 1)); fi
}

# Exit status and standard error for flag errors and help.
run() { "$agent" "$@" >"$root/out" 2>"$root/err"; echo $?; }
while IFS='|' read -r args want_status want_err; do
  # shellcheck disable=SC2086
  status=$(run $args)
  check "'$args' exits $want_status (got $status)" test "$status" = "$want_status"
  check "'$args' says: $want_err" grep -qF -- "$want_err" "$root/err"
  check "'$args' prints the usage list" grep -q '^  -two-pass-migration$' "$root/err"
  check "'$args' writes nothing on standard output" test ! -s "$root/out"
done <<'CASES'
-nosuchflag|2|flag provided but not defined: -nosuchflag
--nosuchflag=1|2|flag provided but not defined: -nosuchflag
-njob x|2|invalid value "x" for flag -njob: parse error
-njob=99999999999999999999|2|invalid value "99999999999999999999" for flag -njob: value out of range
-two-pass-migration=maybe|2|invalid boolean value "maybe" for -two-pass-migration: parse error
-chunksize|2|flag needs an argument: -chunksize
---njob=1|2|bad flag syntax: ---njob=1
-h|0|Usage of
-help|0|Usage of
--help|0|Usage of
CASES

# A missing log folder: status 1 and one dated line on standard error.
status=$(KIV_ROOT=$root/missing run)
check "missing log folder exits 1 (got $status)" test "$status" = 1
check "missing log folder: one line" test "$(wc -l <"$root/err")" = 1
check "missing log folder: the line" grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Error while initializing qlog open .*/agent.log: no such file or directory$' "$root/err"

# Without its client certificate the HTTPS client cannot be built: a failed start, status 1,
# with the plain error line in the log.
: >"$log"
status=$(run)
check "no client certificate exits 1 (got $status)" test "$status" = 1
check "no client certificate: the log says why" grep -qF 'level=error msg="[Error while setting the client parameters\n]"' "$log"
check "log lines carry no source at level Error" bash -c "! grep -q source= '$log'"

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
