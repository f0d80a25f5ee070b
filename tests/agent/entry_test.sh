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
-njob 0|2|invalid value "0" for flag -njob: must be at least 1
-nfile=-3|2|invalid value "-3" for flag -nfile: must be at least 1
--nchunk=0x0|2|invalid value "0x0" for flag -nchunk: must be at least 1
-npxtjob 0 -npxtfile 5|2|invalid value "0" for flag -npxtjob: must be at least 1
-npxtfile=-1|2|invalid value "-1" for flag -npxtfile: must be at least 1
-nttl 0|2|invalid value "0" for flag -nttl: must be at least 1
-ndir=-10000|2|invalid value "-10000" for flag -ndir: must be at least 1
-chunksize 0|2|invalid value "0" for flag -chunksize: must be at least 1
-chunksize=-4096|2|invalid value "-4096" for flag -chunksize: must be at least 1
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

# Counts of 1 are accepted, and what follows the first word that is not a flag is ignored,
# refused values included: these starts get past the flags and end at the HTTPS client.
for args in "-njob 1 -nfile=1 -nchunk 1 -npxtjob=1 -npxtfile 1 -nttl 1 -ndir 1 -chunksize 1" \
            "-njob 1 stray -njob 0" "-- -chunksize=0"; do
  # shellcheck disable=SC2086
  status=$(run $args)
  check "'$args' is accepted (got $status)" test "$status" = 1
  check "'$args' shows no usage" bash -c "! grep -q -- '-two-pass-migration' '$root/err'"
done

# Every failed start says why on standard error (the service's journal), in one dated line
# naming the file and the reason, beside the unchanged line in the log.
certs=$root/etc/ssl/servercerts
ca=$root/etc/opt/tolvar/certs
pki=$root/pki
mkdir -p "$pki"
selfsigned() {  # selfsigned <name>: <name>.pem and <name>.key in $pki
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$1" \
    -keyout "$pki/$1.key" -out "$pki/$1.pem" 2>/dev/null
}
selfsigned server && selfsigned other
install_certs() {
  rm -rf "$certs" "$ca"
  mkdir -p "$certs" "$ca"
  cp "$pki/server.pem" "$ca/ca.pem"
  cp "$pki/server.pem" "$certs/servercert.pem"
  cp "$pki/server.key" "$certs/serverkey.pem"
}
while IFS='|' read -r name spoil want; do
  install_certs
  eval "$spoil"
  : >"$log"
  status=$(run)
  check "$name: exits 1 (got $status)" test "$status" = 1
  check "$name: one line on standard error" test "$(wc -l <"$root/err")" = 1
  want=${want//@/$root}
  check "$name: the line says why" grep -qxE "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Error while setting the client parameters: $want" "$root/err" \
    || cat "$root/err"
  check "$name: the log keeps its line" grep -qF 'level=error msg="[Error while setting the client parameters\n]"' "$log"
  check "$name: nothing on standard output" test ! -s "$root/out"
done <<'CASES'
no CA folder|rm -rf "$ca"|open @/etc/opt/tolvar/certs/: no such file or directory
no client certificate|rm "$certs/servercert.pem"|open @/etc/ssl/servercerts/servercert.pem: no such file or directory
a certificate that is no PEM|echo junk >"$certs/servercert.pem"|@/etc/ssl/servercerts/servercert.pem: .+
no key|rm "$certs/serverkey.pem"|open @/etc/ssl/servercerts/serverkey.pem: no such file or directory
the key of another certificate|cp "$pki/other.key" "$certs/serverkey.pem"|@/etc/ssl/servercerts/servercert.pem and @/etc/ssl/servercerts/serverkey.pem: tls: private key does not match public key
CASES

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
