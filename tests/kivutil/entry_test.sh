#!/usr/bin/env bash
# Runs kivutil as a process under a temporary KIV_ROOT and checks what an administrator sees:
# exact standard output and error, exit statuses, the log file, and the configuration file
# that --encrypt-config writes, decrypted by openssl. Runs in a network namespace of its own
# so that the diagnostics listener's fixed port never clashes.
set -uo pipefail
kivutil=$1
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${KIVUTIL_NETNS:-}" ]; then
  exec unshare -n env KIVUTIL_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/opt/tolvar/log/kivagent" "$root/data"
export KIV_ROOT=$root
unset KIVUTIL_KEY
failures=0 passed=0

check() {  # check <name> <condition...>
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else echo "FAIL: $name"; failures=$((failures + 1)); fi
}
run() { "$kivutil" "$@" >"$root/out" 2>"$root/err"; echo $?; }
same() { cmp -s "$1" "$2" || { echo "--- want"; cat -A "$2"; echo "--- got"; cat -A "$1"; false; }; }

cfg=$root/cfg.json
echo '{"VolumeName":"VOL1","Database":{"Type":"mysql","Password":"x"}}' >"$cfg"
printf 'not json' >"$root/bad.json"
: >"$root/report.log"

# Flag lists as the flag sets print them.
list_c=$'  -c string\n    \tSpecify the configuration file. {Required}\n'
list_kivcheck=$'  -kivcheck\n    \tTo do the acitivity only for cbvsig\n'
list_d_req=$'  -d string\n    \tSpecify the Absolute path for the Directory. {Required}\n'
list_d_opt=$'  -d string\n    \tSpecify the Absolute path for the Directory\n'
list_f=$'  -f string\n    \tSpecify the Absolute path for the Metadata Log file. {Required}\n'

# General options: usage text or version on standard output. No action or an unknown one is
# a usage error: status 2 and why on standard error.
while IFS='|' read -r args want_status want_out want_err; do
  # shellcheck disable=SC2086
  status=$(run $args)
  check "'$args' exits $want_status (got $status)" test "$status" = "$want_status"
  if [ "$want_out" = usage ]; then
    check "'$args' prints the usage text" same "$root/out" "$here/usage.txt"
  else
    printf '%s\n' "$want_out" >"$root/want"
    check "'$args' prints: $want_out" same "$root/out" "$root/want"
  fi
  if [ -z "$want_err" ]; then
    check "'$args' writes nothing on standard error" test ! -s "$root/err"
  else
    printf '%s\n' "$want_err" >"$root/want"
    check "'$args' says on standard error: $want_err" same "$root/err" "$root/want"
  fi
done <<'CASES'
|2|usage|No action given.
-h|0|usage|
--help|0|usage|
-v|0|kivutil version 1.0|
--version|0|kivutil version 1.0|
--verify|2|usage|Unknown action: --verify
--bogus -c x|2|usage|Unknown action: --bogus
-c|2|usage|Unknown action: -c
CASES

# Argument checks: exact standard error, nothing on standard output. A command line that
# lacks what its action needs shows the action's usage, status 2; a file that is not there
# or not of its kind fails the run, status 1.
expect() {  # expect <status> <stderr> <args...>
  local want_status=$1 want_err=$2; shift 2
  local status
  status=$(run "$@")
  check "'$*' exits $want_status (got $status)" test "$status" = "$want_status"
  printf '%s' "$want_err" >"$root/want"
  check "'$*' standard error" same "$root/err" "$root/want"
  check "'$*' writes nothing on standard output" test ! -s "$root/out"
}
expect 2 "Usage: kivutil --encrypt-config -c <config_file>"$'\n'"$list_c" -e
expect 1 "Config file not found."$'\n'"Usage: kivutil --encrypt-config -c <config_file>"$'\n'"$list_c" --encrypt-config -c "$root/none.json"
expect 2 "Usage: kivutil --recover-volume -c <config_file> -kivcheck=<true/false>"$'\n'"$list_c$list_kivcheck" --recover-volume
expect 2 "Usage: kivutil --verify-volume -c <config_file> -kivcheck=<true/false>"$'\n'"$list_c$list_kivcheck" --verify-volume -kivcheck
expect 1 $'Config file not found.\n' --verify-volume -c "$root/none.json"
expect 1 $'KIVUtils configuration is invalid.\ninvalid JSON at line 1, column 2\n' --recover-volume -c "$root/bad.json"
expect 2 "Usage: kivutil --recover-directory -c <config_file> -d <directory> -kivcheck=<true/false>"$'\n'"$list_c$list_d_req$list_kivcheck" --recover-directory -c "$root/none.json"
expect 1 $'Config file not found.\n' --recover-directory -c "$root/none.json" -d "$root/data"
expect 1 $'Directory not found.\n' --recover-directory -c "$cfg" -d "$root/nodir"
expect 1 $'The Directory path provided is not a directory.\n' --verify-directory -c "$cfg" -d "$cfg"
expect 1 $'Config file not found.\n' --verify-directory -c "$root/none.json"
expect 2 "Usage: kivutil --verify-directory -c <config_file> -d <directory> -kivcheck=<true/false>"$'\n'"$list_c$list_d_req$list_kivcheck" --verify-directory -c "$cfg"
expect 2 "kivutil --recover-files -c <config_file> -f <verify-logs-file> -kivcheck=<true/false>"$'\n'"$list_c$list_f$list_kivcheck" --recover-files
expect 2 "kivutil --recover-files -c <config_file> -f <verify-logs-file>"$'\n'"$list_c$list_f$list_kivcheck" --recover-files -c "$cfg"
expect 1 $'Metadata file not found.\n' --recover-files -c "$cfg" -f "$root/none.log"
expect 1 $'The File Path provided is not a regular file.\n' --recover-files -c "$cfg" -f "$root/data"
expect 2 "kivutil --recover-primary -c <config_file>"$'\n'"$list_c" --recover-primary
expect 2 "kivutil --verify-cbvsig -c <config_file>"$'\n'"$list_c$list_d_opt" --verify-cbvsig
expect 1 "Directory path not found. $root/nodir"$'\n' --verify-cbvsig -c "$cfg" -d "$root/nodir"
# Flag parser: its error, "Usage of <set>:" and the list, status 2; -h among the flags: status 0.
expect 2 "flag provided but not defined: -x"$'\nUsage of verify-volume:\n'"$list_c$list_kivcheck" --verify-volume -x
expect 2 "invalid boolean value \"maybe\" for -kivcheck: parse error"$'\nUsage of recover-files:\n'"$list_c$list_f$list_kivcheck" --recover-files -kivcheck=maybe
expect 2 "flag needs an argument: -c"$'\nUsage of recover-primary:\n'"$list_c" --recover-primary -c
expect 0 $'Usage of verify-cbvsig:\n'"$list_c$list_d_opt" --verify-cbvsig -h
# Every action runs its processor; VOL1 is not mounted here, so each fails in its set-up:
# the scanning lines, no Done text, status 1, the reason in the log and, on a line of its
# own, on standard error.
log=$root/var/opt/tolvar/log/kivagent/kivutil.log
mkdir -p "$root/etc"
echo 'VOL2 /media/VOL2 wuqfs rw 0 0' >"$root/etc/mtab"
while IFS='|' read -r action why; do
  status=$(run "$action" -c "$cfg")
  check "'$action' with an unmounted volume exits 1 (got $status)" test "$status" = 1
  printf "Scanning volume 'VOL1'\nLog file location '%s'" "$log" >"$root/want"
  check "'$action' prints the scanning lines only" same "$root/out" "$root/want"
  printf '\n%s\n' "$why" >"$root/want"
  check "'$action' says why on standard error" same "$root/err" "$root/want"
  check "'$action' logs why" grep -q "Failed to fetch the .*Mount Path for the Volume: VOL1" "$log"
done <<'CASES'
--recover-volume|Failed to fetch the Mount Path for the Volume: VOL1: "VOL1" is not a valid WUQ volume
--verify-volume|Failed to fetch the Mount Path for the Volume: VOL1: "VOL1" is not a valid WUQ volume
--recover-primary|Failed to fetch the Mount Path for the Volume: VOL1: "VOL1" is not a valid WUQ volume
--verify-cbvsig|Failed to fetch the Secondary volume Mount Path for the Volume: VOL1: "VOL1" is not a valid WUQ volume
CASES
rm "$root/etc/mtab"
status=$(run --recover-files -c "$cfg" -f "$root/report.log" -kivcheck=false)
check "--recover-files with a report that is not one exits 1 (got $status)" test "$status" = 1
check "--recover-files: the load failure is logged" grep -q "Failed to load metadata log file: " "$log"
check "--recover-files: and said on standard error" grep -qx "Failed to load metadata log file: .\+" "$root/err"

# A worker count that no machine can start (more than the largest pid space) is refused
# before the action runs: one line on standard error, nothing on standard output, status 1.
echo '{"VolumeName":"VOL1","Database":{"Type":"mysql","Password":"x"},"Options":{"Worker":10000000}}' >"$root/workers.json"
for action in --recover-volume --verify-volume --recover-primary; do
  status=$(run "$action" -c "$root/workers.json")
  check "'$action' with 10000000 workers exits 1 (got $status)" test "$status" = 1
  check "'$action' with 10000000 workers says why" grep -qxE \
    'The configuration asks for 10000000 workers \("Worker"\); this machine can start at most [0-9]+ more threads\.' "$root/err"
  check "'$action' with 10000000 workers runs nothing" test ! -s "$root/out"
done
status=$(run --recover-directory -c "$root/workers.json" -d "$root/data")
check "'--recover-directory' with 10000000 workers exits 1 (got $status)" test "$status" = 1
check "'--recover-directory' with 10000000 workers says why" grep -q 'asks for 10000000 workers' "$root/err"

# A missing log folder: one line on standard error, status 1.
status=$(KIV_ROOT=$root/missing run --verify-volume -c "$cfg")
check "missing log folder exits 1 (got $status)" test "$status" = 1
printf 'Failed to open log file. open %s/missing/var/opt/tolvar/log/kivagent/kivutil.log: no such file or directory\n' "$root" >"$root/want"
check "missing log folder: the line" same "$root/err" "$root/want"
check "the log was created 0644 under umask 022" test "$(umask 022; stat -c %a "$root/var/opt/tolvar/log/kivagent/kivutil.log")" = 644

# --encrypt-config, decrypted by openssl: URL-safe base64 of the vector and the cipher text.
key=0123456789abcdefghijklmnopqrstuv
export KIVUTIL_KEY=$key
keyhex=$(printf '%s' "$key" | od -An -tx1 | tr -d ' \n')
decrypt() {  # decrypt <EncryptedDbPassword>: the plain text, by openssl
  local raw=$root/raw
  printf '%s' "$1" | tr -- '-_' '+/' | base64 -d >"$raw"
  openssl enc -d -aes-256-cfb -K "$keyhex" -iv "$(head -c 16 "$raw" | od -An -tx1 | tr -d ' \n')" \
    -in <(tail -c +17 "$raw")
}
password='pa;ss}w{ord='
printf '{"VolumeName":"VOL1","Database":{"Type":"mssql","Host":"db:1433","Password":"%s","DBTimeout":5},"Options":{"LoadAvg":30.0}}' \
  "$password" >"$cfg"
chmod 0666 "$cfg"
cp "$cfg" "$root/plain.json"
status=$(run -e -c "$cfg")
check "encrypt-config exits 0 (got $status)" test "$status" = 0
check "encrypt-config says so" same "$root/out" <(printf 'Datasource credentials encrypted successfully.\n')
check "the file is 0640" test "$(stat -c %a "$cfg")" = 640
check "the file is one line" test "$(wc -l <"$cfg")" = 1
sealed=$(jq -r .Database.Password "$cfg")
check "openssl decrypts the password" test "$(decrypt "$sealed")" = "$password"
check "every field written, 30.0 as 30" grep -q '"Options":{"RestoreLostFiles":"","LoadAvg":30,"Sleep":0,"Worker":0}}$' "$cfg"
check "no password in the clear" bash -c "! grep -qF -- '$password' '$cfg'"

# A failed save (no room to write) keeps the old file whole and leaves nothing beside it.
plain=$root/plain.json
cp "$plain" "$root/before"
# (Standard error goes through a pipe: the file-size limit would stop it too.)
bash -c 'trap "" XFSZ; ulimit -f 0; exec "$0" -e -c "$1"' "$kivutil" "$plain" 2>&1 >/dev/null | cat >"$root/err"
status=${PIPESTATUS[0]}
check "failed save exits 1 (got $status)" test "$status" = 1
check "failed save says why" grep -q "^Failed to save the configuration file. write $plain: file too large$" "$root/err"
check "failed save keeps the old file" cmp -s "$plain" "$root/before"
check "failed save leaves no temporary file" test "$(ls -A "$root" | grep -c kivutil-config)" = 0

# A second run finds the password encrypted already and leaves the file as it is (content,
# mode and time).
chmod 0600 "$cfg"
touch -d '2020-01-02 03:04:05' "$cfg"
cp -p "$cfg" "$root/before"
status=$(run --encrypt-config -c "$cfg")
check "second run exits 1 (got $status)" test "$status" = 1
check "second run says why" same "$root/err" \
  <(printf 'Failed to encrypt credentials in the configuration file. the password is already encrypted\n')
check "second run prints nothing on standard output" test ! -s "$root/out"
check "second run leaves the file whole" cmp -s "$cfg" "$root/before"
check "second run leaves its mode and time" test "$(stat -c '%a %Y' "$cfg")" = "$(stat -c '%a %Y' "$root/before")"
check "the password still decrypts in one layer" test "$(decrypt "$(jq -r .Database.Password "$cfg")")" = "$password"

# A file without credentials to encrypt (no "Database" section, or a null one) is refused and
# left as it is: bytes, inode, mode, times. A section spelt in another letter case is one.
while IFS='|' read -r name text; do
  file=$root/nodb.json
  printf '%s' "$text" >"$file"
  chmod 0644 "$file"
  touch -d '2020-01-02 03:04:05' "$file"
  cp -p "$file" "$root/before"
  sleep 0.01  # a rewrite now would show in the change time
  was=$(stat -c '%i %a %Y %Z' "$file")
  status=$(run -e -c "$file")
  check "$name: exits 1 (got $status)" test "$status" = 1
  check "$name: says why" same "$root/err" \
    <(printf 'Failed to encrypt credentials in the configuration file. the file has no "Database" section\n')
  check "$name: prints nothing on standard output" test ! -s "$root/out"
  check "$name: the file is whole" cmp -s "$file" "$root/before"
  check "$name: same inode, mode and times" test "$(stat -c '%i %a %Y %Z' "$file")" = "$was"
  check "$name: nothing beside it" test "$(ls -A "$root" | grep -c kivutil-config)" = 0
done <<'CASES'
no Database section|{"VolumeName":"VOL1","FDN":"CN=fs1","Options":{"Worker":4}}
a null Database section|{"VolumeName":"VOL1","Database":null}
an empty object|{}
CASES
printf '{"VolumeName":"VOL1","database":{"Password":"pw"}}' >"$root/lower.json"
status=$(run -e -c "$root/lower.json")
check "a lower-case database section is encrypted (got $status)" test "$status" = 0
check "its password is sealed" test "$(decrypt "$(jq -r .Database.Password "$root/lower.json")")" = pw

# A configuration that is not JSON: the parse error on standard error (the log is not open).
status=$(run -e -c "$root/bad.json")
check "encrypting a broken file exits 1 (got $status)" test "$status" = 1
check "broken file: the logger's line, then the action's" \
  grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Can.t decode config JSON:  ' "$root/err"
check "broken file: the action's message" grep -q '^Failed to parse the configuration file. ' "$root/err"
# A syntax error inside the password: where it is, never what was read there, neither on
# standard error (-e) nor in the log (the other actions).
secret='Sup3r\q-s3cret'
printf '{"VolumeName":"VOL1",\n "Database":{"Type":"mysql",\n  "Password":"%s"}}' "$secret" >"$root/leak.json"
status=$(run -e -c "$root/leak.json")
check "a broken password: -e exits 1 (got $status)" test "$status" = 1
check "a broken password: -e names line and column" \
  grep -q '^Failed to parse the configuration file. invalid JSON at line 3, column 21$' "$root/err"
check "a broken password: not on standard error" bash -c "! grep -qF 'Sup3r' '$root/err'"
status=$(run --verify-volume -c "$root/leak.json")
check "a broken password: an action exits 1 (got $status)" test "$status" = 1
check "a broken password: the log names line and column" grep -q 'Can.t decode config JSON:  invalid JSON at line 3, column 21$' "$log"
check "a broken password: not in the log" bash -c "! grep -qF 'Sup3r' '$log'"
KIVUTIL_KEY=short status=$(KIVUTIL_KEY=short run -e -c "$cfg")
check "a key of the wrong length is refused (got $status)" grep -qx 'Failed to encrypt credentials in the configuration file. KIVUTIL_KEY must hold exactly 32 characters' "$root/err"

# The diagnostics listener, while an action waits for its configuration (a named pipe):
# pprof pages on 127.0.0.1:6611, on loopback only.
unset KIVUTIL_KEY
mkfifo "$root/cfg.fifo"
"$kivutil" -e -c "$root/cfg.fifo" >"$root/out" 2>"$root/err" &
pid=$!
# A sanitized build on a busy machine may take a while to get there: up to a minute.
for _ in $(seq 1200); do ss -ltnH 'sport = :6611' | grep -q . && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
ss -ltnH 'sport = :6611' | awk '{print $4}' >"$root/listen"
check "the listener is on loopback only" grep -qxE '(\[::ffff:)?127\.0\.0\.1\]?:6611' "$root/listen"
check "and nowhere else" test "$(wc -l <"$root/listen")" = 1
check "the listener serves the command line" \
  test "$(curl -s http://127.0.0.1:6611/debug/pprof/cmdline | tr '\0' ' ')" = "$kivutil -e -c $root/cfg.fifo"
echo '{"Database":{"Password":"x"}}' >"$root/cfg.fifo"
wait "$pid"
check "the action goes on (its save replaces the pipe: status $?)" grep -qx 'Datasource credentials encrypted successfully.' "$root/out"

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
