#!/usr/bin/env bash
# kivutil against what a real migration left (run by e2eenv): the agent migrates sample
# files, lmqsim's journal is loaded into a private MariaDB (and read again through tdssim as
# SQL Server), kivutil verifies the secondary (clean), three stubs are broken (one removed,
# one with a wrong .cbvsig, one with a truncated one), verify reports the three, the repair
# from the report re-creates them; two older journal rows of another file are given the name
# of one stub, and verify and repair still use the stub's own row; a recall brings every file
# back byte-identical.
#
#   e2eenv -- roundtrip_test.sh KIVUTIL MARIADB_BED TDSSIM
set -uo pipefail
kivutil=$1 bed=$2 tdssim=${3:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../testbed/e2e/env.sh
source "$here/../../testbed/e2e/env.sh"
dbdir=$(mktemp -d)
cleanup() {
  e2e_cleanup
  [ -z "${TDS_PID:-}" ] || kill "$TDS_PID" 2>/dev/null
  "$bed" stop "$dbdir" >/dev/null 2>&1
  rm -rf "$dbdir"
}
trap cleanup EXIT

write() { mkdir -p "$(dirname "$E2E_PRIMARY/$1")"; head -c "$2" /dev/urandom >"$E2E_PRIMARY/$1"; }
sums() { (cd "$E2E_PRIMARY" && find . -path ./._VELMARK -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 sha256sum); }
job() {  # job RUNID POLICYNAME POLICYTYPE RULEGROUP
  jq -cn --argjson run "$1" --arg name "$2" --argjson type "$3" --arg rules "$4" \
    '{RunID: $run, Instance: 1, TierId: 1, PrimaryVolume: "VOL1",
      Policy: {Name: $name, Version: 1, RuleGroup: $rules}, PolicyType: $type}'
}
run_job() {  # run_job RUNID POLICYNAME POLICYTYPE RULEGROUP
  e2e_rpc submit "$(job "$@")" >/dev/null
  local report
  report=$(e2e_wait_final "$1" 120)
  check "run $1 completes (got $report)" test "$(jq -r .status <<<"$report" 2>/dev/null)" = completed
}

# --- a real migration ------------------------------------------------------------------
e2e_start_agent -chunksize 64 -ndir 20
e2e_wait_registered 90 || { failures=$((failures + 1)); finish; }
write a/one.bin $((100 * 1024))
write a/two.bin $((70 * 1024))
write a/three.bin $((150 * 1024 + 5))
write b/c/four.bin $((200 * 1024))
write b/small.txt 10
sums >"$KIV_ROOT/before.sha256"
run_job 1 big-files 0 '{"components":[{"type":"operand","args":{"rule":"fileSize","condition":"greaterThanOrEqualTo","criteria":"64"}}]}'
check "four stubs on the secondary" test "$(find "$E2E_SECONDARY" -path "$E2E_SECONDARY/._VELMARK" -prune -o -type f -print | wc -l)" = 4

# --- the journal in the server's database ------------------------------------------------
"$bed" start "$dbdir" -w $$ >/dev/null || { echo "FAIL: MariaDB did not start"; exit 1; }
# shellcheck source=/dev/null
. "$dbdir/env.sh"
journal=$(curl -sf "http://$LMQSIM_CONTROL/control/journal.sql?source=10")
check "lmqsim gives its journal" test -n "$journal"
"$bed" sql "$dbdir" "INSERT INTO policy_agents VALUES ('agent-kiv', 'CN=kivagent.test');
  INSERT INTO policy_tiers VALUES (10, 'VOL1', 'agent-kiv'); $journal" >/dev/null
check "the journal rows are in the database" \
  test "$("$bed" sql "$dbdir" "SELECT COUNT(*) FROM core_metadata_journal WHERE SOURCE = 10" | tail -n 1)" -ge 7

# --- kivutil: verify, break, verify, repair --------------------------------------------
logdir=$KIV_ROOT/var/opt/tolvar/log/kivagent
mkdir -p "$logdir"
config() {  # config FILE TYPE HOST
  jq -n --arg type "$2" --arg host "$3" --arg user "$MARIADB_USER" --arg pw "$MARIADB_PASSWORD" --arg certs "$MARIADB_CERTS" \
    '{VolumeName: "VOL1", FDN: "CN=kivagent.test",
      Database: {Type: $type, Host: $host, User: $user, Password: $pw, DBTimeout: 10, Secure: "yes",
                 ClientCaPath: "\($certs)/ca.pem", ClientCertPath: "\($certs)/client.pem", ClientKeyPath: "\($certs)/client.key"},
      Options: {RestoreLostFiles: "yes", Worker: 4}}' >"$1"
  "$kivutil" -e -c "$1" >/dev/null
}
hexsig() { getfattr --absolute-names -n .cbvsig -e hex "$1" 2>/dev/null | sed -n 's/^\.cbvsig=0x//p'; }
kv() { "$kivutil" "$@" >"$KIV_ROOT/kv.out" 2>"$KIV_ROOT/kv.err"; echo $?; }

roundtrip() {  # roundtrip NAME CONFIG
  local name=$1 cfg=$2 status report sec=$E2E_SECONDARY
  status=$(kv --verify-volume -c "$cfg")
  check "$name: verify of the migrated volume exits 0 (got $status; $(cat "$KIV_ROOT/kv.err"))" test "$status" = 0
  check "$name: verify finds nothing" grep -q "'0' file(s) are corrupted or missing metadata information." "$KIV_ROOT/kv.out"
  check "$name: no report is written" test ! -s "$KIV_ROOT/kv.err"

  local one_sig
  one_sig=$(hexsig "$sec/a/one.bin")
  check "$name: the stub carries a .cbvsig" test -n "$one_sig"
  rm "$sec/a/one.bin"
  local sig
  sig=$(hexsig "$sec/a/two.bin")
  setfattr -n .cbvsig -v "0x${sig:0:40}ffff${sig:44}" "$sec/a/two.bin"
  sig=$(hexsig "$sec/a/three.bin")
  setfattr -n .cbvsig -v "0x${sig:0:200}" "$sec/a/three.bin"

  status=$(kv --verify-volume -c "$cfg")
  check "$name: verify of the broken volume exits 0 (got $status)" test "$status" = 0
  check "$name: verify counts the three" grep -q "'3' file(s) are corrupted or missing metadata information." "$KIV_ROOT/kv.out"
  report=$(sed -n 's/^kivutil --recover-files -c .* -f \(.*\)$/\1/p' "$KIV_ROOT/kv.err")
  check "$name: the report is named in the hint" test -s "$report"
  for f in one two three; do
    check "$name: $f.bin is logged" grep -q "$sec/a/$f.bin" "$logdir/kivutil.log"
  done

  status=$(kv --recover-files -c "$cfg" -f "$report")
  check "$name: the repair exits 0 (got $status)" test "$status" = 0
  check "$name: the repair re-creates the three" grep -q "'3' file(s) metadata information recovered." "$KIV_ROOT/kv.out"
  check "$name: the re-created stub has the migrated one's .cbvsig" \
    test "$(hexsig "$sec/a/one.bin")" = "$one_sig"
  check "$name: and its size" test "$(stat -c %s "$sec/a/one.bin")" = $((100 * 1024))
  status=$(kv --verify-volume -c "$cfg")
  check "$name: verify after the repair finds nothing" grep -q "'0' file(s) are corrupted" "$KIV_ROOT/kv.out"
  rm -f "$report"
}

config "$KIV_ROOT/maria.json" mysql "127.0.0.1:$MARIADB_PORT"
roundtrip MariaDB "$KIV_ROOT/maria.json"

# --- two journal rows with one name --------------------------------------------------------
# Older rows carrying three.bin's metadata under the name two.bin, one with an id below every
# other and one above: verify stays clean, and a repair with one worker or several re-creates
# two.bin from its own row, once; the recall below brings two.bin back as it was.
"$bed" sql "$dbdir" "INSERT INTO core_metadata_journal (fileid, name, metadata, isfile, parentid, time, SOURCE)
  SELECT ids.id, 'two.bin', j.metadata, 1, j.parentid, 0, 10 FROM core_metadata_journal j,
    (SELECT '00000000-0000-0000-0000-000000000000' AS id UNION SELECT 'ffffffff-ffff-ffff-ffff-ffffffffffff') ids
  WHERE j.name = 'three.bin' AND j.SOURCE = 10" >/dev/null
check "two.bin has three rows" \
  test "$("$bed" sql "$dbdir" "SELECT COUNT(*) FROM core_metadata_journal WHERE name = 'two.bin'" | tail -n 1)" = 3
two_sig=$(hexsig "$E2E_SECONDARY/a/two.bin")
for workers in 1 4; do
  cfg=$KIV_ROOT/maria-$workers.json
  jq -c ".Options.Worker = $workers" "$KIV_ROOT/maria.json" >"$cfg"
  status=$(kv --verify-volume -c "$cfg")
  check "rows of one name, $workers worker(s): verify finds nothing (got $status)" \
    grep -q "'0' file(s) are corrupted or missing metadata information." "$KIV_ROOT/kv.out"
  rm "$E2E_SECONDARY/a/two.bin"
  status=$(kv --recover-volume -c "$cfg")
  check "rows of one name, $workers worker(s): the repair exits 0 (got $status)" test "$status" = 0
  check "rows of one name, $workers worker(s): one stub is re-created" \
    grep -q "'1' file(s) metadata information recovered." "$KIV_ROOT/kv.out"
  check "rows of one name, $workers worker(s): from two.bin's own row" test "$(hexsig "$E2E_SECONDARY/a/two.bin")" = "$two_sig"
  check "rows of one name, $workers worker(s): with its size" test "$(stat -c %s "$E2E_SECONDARY/a/two.bin")" = $((70 * 1024))
  status=$(kv --verify-volume -c "$cfg")
  check "rows of one name, $workers worker(s): verify after the repair finds nothing" \
    grep -q "'0' file(s) are corrupted or missing metadata information." "$KIV_ROOT/kv.out"
done

if [ -n "$tdssim" ] && [ -x "$tdssim" ]; then
  # The same journal read as Microsoft SQL Server: tdssim answers from the same database.
  TDSSIM_PASSWORD=$MARIADB_PASSWORD "$tdssim" -socket "$MARIADB_SOCKET" -user "$MARIADB_USER" \
    -cert "$MARIADB_CERTS/server.pem" -key "$MARIADB_CERTS/server.key" >"$dbdir/tds.out" 2>"$dbdir/tds.log" &
  TDS_PID=$!
  e2e_poll 20 grep -q addr "$dbdir/tds.out"
  tds_addr=$(head -n 1 "$dbdir/tds.out" | jq -r .addr)
  config "$KIV_ROOT/tds.json" mssql "$tds_addr"
  roundtrip tdssim "$KIV_ROOT/tds.json"
fi

# --- the recall brings every file back --------------------------------------------------
run_job 2 ___MASTER_POLICY___ 0 '{"components":[]}'
check "every file is back byte-identical" bash -c "cd '$E2E_PRIMARY' && sha256sum --quiet -c '$KIV_ROOT/before.sha256'"
finish
