#!/usr/bin/env bash
# The flip where other work meets it on the volumes (run by e2eenv, inside its private network
# namespace), with the real kivagents, kivutil, wuqfs and lmqsim:
#
#   1. kivutil repairs killed at each step of a stub's build (wuqfs kills kivutil at that
#      operation on its temporary stub) leave ".kivutil-stub-*" files, some with the row's
#      .cbvsig, beside the shadow pair's stubs; a flip then deletes no server data for them:
#      the stub repaired afterwards recalls whole.
#   2. a flip killed at each step of a move, a writer appending to the shadow files still
#      there, a migration of the primary (which makes stubs of the files the flip had moved or
#      placed), then the flip again: every shadow file is on the primary with its newest bytes
#      after a recall of everything.
#   3. users' files on the shadow volume named like each temporary form reach the primary with
#      their names and bytes; a copy a killed flip left on the primary, whose source was deleted
#      since, is removed by the next flip, while a user's file of that shape of name stays.
#   4. a flip killed between a copy's creation and its mark: the next flip moves the file; a
#      copy a killed flip left in a folder whose whole shadow folder was deleted since is
#      removed by the next flip.
#
#   e2eenv -- meet_test.sh KIVUTIL MARIADB_BED
set -uo pipefail
kivutil=$1 bed=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../testbed/e2e/env.sh
source "$here/../../testbed/e2e/env.sh"
dbdir=$(mktemp -d)
cleanup() {
  e2e_cleanup
  "$bed" stop "$dbdir" >/dev/null 2>&1
  rm -rf "$dbdir"
}
trap cleanup EXIT

finish() {
  e2e_stop_agent 60
  [ "$failures" = 0 ] || grep 'level=error' "$E2E_AGENT_LOG" | tail -n 30
  echo "$passed passed, $failures failed"
  [ "$failures" = 0 ]
  exit $?
}

primary=$E2E_PRIMARY secondary=$E2E_SECONDARY shadow=$E2E_MNT/VOL1_SHADOW
flip_path=/api/v1/policy/jobs/agent_update_pxt_migration_status
run_id=0
wuqfs_control() { printf '%s\n' "$1" >"$E2E_MNT/.wuqfs.ctl"; }
start_agent() {
  e2e_start_agent -chunksize 16 -nfile 4 -nchunk 8 -ndir 20
  e2e_wait_registered 90 || { failures=$((failures + 1)); finish; }
}
run_job() {  # run_job migrate | recall-all: a whole run, checked to complete
  local name=all type=0 rules='{"components":[{"type":"operand","args":{"rule":"fileSize","condition":"greaterThanOrEqualTo","criteria":"0"}}]}'
  [ "$1" = migrate ] || { name=___MASTER_POLICY___ rules='{"components":[]}'; }
  run_id=$((run_id + 1))
  e2e_rpc Handler.RunPolicyHandler "$(jq -cn --argjson run "$run_id" --arg name "$name" --argjson type "$type" --arg rules "$rules" \
    '{RunID: $run, Instance: 1, TierId: 1, PrimaryVolume: "VOL1", Policy: {Name: $name, Version: 1, RuleGroup: $rules}, PolicyType: $type}')" >/dev/null
  local report
  report=$(e2e_wait_final "$run_id" 120)
  check "run $run_id ($1) completes (got $report)" test "$(jq -r .status <<<"$report" 2>/dev/null)" = completed
}
# The shadow pair as a flip finds it: the pxt markers of the primary and the secondary.
pair_shadow() {
  mkdir -p "$shadow"
  echo "VOL1 VOL1_KIV" >"$primary/._VELMARK/.vol.pxt"
  echo "VOL1 VOL1_KIV" >"$secondary/._VELMARK/.sec.pxt"
}
notices() { e2e_requests "$flip_path" | jq length; }
notice_after() { [ "$(notices)" -gt "$1" ]; }
submit_flip() {  # sets `before`, the count of notices before it
  before=$(notices)
  run_id=$((run_id + 1))
  local reply
  reply=$(e2e_rpc Handler.PXTToKIVMigrationHandler "$(jq -cn --arg shadow "$shadow" --argjson run "$run_id" \
    '{PrimaryVolume: "VOL1", ShadowVolume: $shadow, Epoch: "1", RunID: $run, TierID: 1, PolicyID: 1, Schedule: "meet"}')")
  check "flip $run_id is accepted ($reply)" test "$(jq -r .Err <<<"$reply" 2>/dev/null)" = false
}
flip_to_end() {  # flip_to_end NAME: a whole flip; prints its notice
  submit_flip
  e2e_poll 120 notice_after "$before" || { check "$1: flip $run_id sends its notice" false; return; }
  local notice
  notice=$(e2e_requests "$flip_path" | jq -r '.[-1].body')
  check "$1: flip $run_id completes ($notice)" test "$(jq -r .completed <<<"$notice")" = true
  echo "$notice" >"$KIV_ROOT/notice.json"
}
killed_by_wuqfs() {  # killed_by_wuqfs NAME: waits for the agent's end at the kill rule set
  if e2e_poll 60 e2e_agent_ended; then
    wait "$AGENT_PID" 2>/dev/null
    AGENT_PID=""
  else
    check "$1: the agent is killed at its step" false
    e2e_stop_agent 60
  fi
  wuqfs_control clear
}
same() { cmp -s "$1" "$2"; }

start_agent

# --- 1. kivutil killed at each step of a stub's build, then a flip -------------------------
"$bed" start "$dbdir" -w $$ >/dev/null || { echo "FAIL: MariaDB did not start"; exit 1; }
# shellcheck source=/dev/null
. "$dbdir/env.sh"
"$bed" sql "$dbdir" "INSERT INTO policy_agents VALUES ('agent-kiv', 'CN=kivagent.test');
  INSERT INTO policy_tiers VALUES (10, 'VOL1', 'agent-kiv');" >/dev/null
mkdir -p "$KIV_ROOT/var/opt/tolvar/log/kivagent"
cfg=$KIV_ROOT/kivutil.json
jq -n --arg user "$MARIADB_USER" --arg pw "$MARIADB_PASSWORD" --arg certs "$MARIADB_CERTS" --arg host "127.0.0.1:$MARIADB_PORT" \
  '{VolumeName: "VOL1", FDN: "CN=kivagent.test",
    Database: {Type: "mysql", Host: $host, User: $user, Password: $pw, DBTimeout: 10, Secure: "yes",
               ClientCaPath: "\($certs)/ca.pem", ClientCertPath: "\($certs)/client.pem", ClientKeyPath: "\($certs)/client.key"},
    Options: {RestoreLostFiles: "yes", Worker: 1}}' >"$cfg"
"$kivutil" -e -c "$cfg" >/dev/null
repair() { "$kivutil" --recover-volume -c "$cfg" >"$KIV_ROOT/kv.out" 2>"$KIV_ROOT/kv.err"; echo $?; }

# name | operation | options: the operation on the temporary stub at which kivutil is killed
UTIL_STEPS=(
  "created|create|"
  "sized|truncate|"
  "rights written, its signature in place|setxattr|name=velmark.metadata2"
  "migrated bit|setxattr|name=velmark.kbpstat"
  "synced|fsync|"
  "named|rename|"
)
# One migrated file per step (r/<step>/one.bin), and the journal as the server's database holds it.
for ((k = 0; k < ${#UTIL_STEPS[@]}; k++)); do
  mkdir -p "$primary/r/$k"
  head -c $((3 * 16384 + k)) /dev/urandom >"$primary/r/$k/one.bin"
  cp "$primary/r/$k/one.bin" "$KIV_ROOT/one.$k"
done
run_job migrate
"$bed" sql "$dbdir" "$(curl -sf "http://$LMQSIM_CONTROL/control/journal.sql?source=10")" >/dev/null
for ((k = 0; k < ${#UTIL_STEPS[@]}; k++)); do
  IFS='|' read -r name op options <<<"${UTIL_STEPS[$k]}"
  rm "$secondary/r/$k/one.bin"
  wuqfs_control "kill $op /VOL1_KIV/r/$k/.kivutil-stub-* $options count=1"
  status=$(repair)
  wuqfs_control clear
  check "$name: kivutil is killed (status $status)" test "$status" = 137
  left=$(find "$secondary/r" -name '.kivutil-stub-*' | wc -l)
  # The shadow volume holds the files of the stubs in place (their bytes and times: their
  # stubs stay), not the one whose stub kivutil was rebuilding.
  pair_shadow
  rm -rf "$shadow/r"
  for ((j = 0; j < ${#UTIL_STEPS[@]}; j++)); do
    [ "$j" = "$k" ] || { mkdir -p "$shadow/r/$j" && cp "$KIV_ROOT/one.$j" "$shadow/r/$j/one.bin" &&
      touch -r "$secondary/r/$j/one.bin" "$shadow/r/$j/one.bin"; }
  done
  flip_to_end "$name"
  check "$name: the flip leaves kivutil's temporary stubs ($left before)" \
    test "$(find "$secondary/r" -name '.kivutil-stub-*' | wc -l)" = "$left"
  status=$(repair)
  check "$name: the repair after the flip exits 0 (got $status; $(cat "$KIV_ROOT/kv.err"))" test "$status" = 0
  check "$name: the stub is there again" test -f "$secondary/r/$k/one.bin"
  echo "kivutil killed at: $name ($op${options:+ $options}): $left temporary stub(s) on the secondary"
done
rm -rf "$shadow/r"
find "$secondary/r" -name '.kivutil-stub-*' -delete
# Every stub recalls whole: no flip deleted the server's data of a file for a temporary stub.
run_job recall-all
for ((k = 0; k < ${#UTIL_STEPS[@]}; k++)); do
  check "${UTIL_STEPS[$k]%%|*}: r/$k/one.bin is recalled whole" same "$primary/r/$k/one.bin" "$KIV_ROOT/one.$k"
done
rm -rf "$primary/r" "$secondary/r"

# --- 2. a flip killed at each step, a migration of the primary, the flip again ---------------
SHADOW_FILES=("sh/a.bin" "sh/b.bin" "sh/c/d.bin")
FLIP_STEPS=(
  "copying|write|/VOL1/sh/*"
  "copy placed|rename|/VOL1/sh/*"
  "copy placed, its mark not yet taken off|removexattr|/VOL1/sh/* name=.kivflip"
  "source aside|rename|/VOL1_SHADOW/sh/*"
  "source removed|unlink|/VOL1_SHADOW/sh/*"
)
for step in "${FLIP_STEPS[@]}"; do
  IFS='|' read -r name op path <<<"$step"
  pair_shadow
  for ((i = 0; i < ${#SHADOW_FILES[@]}; i++)); do
    mkdir -p "$(dirname "$shadow/${SHADOW_FILES[$i]}")"
    head -c $((16384 * (i + 1) + 3)) /dev/urandom >"$shadow/${SHADOW_FILES[$i]}"
    cp "$shadow/${SHADOW_FILES[$i]}" "$KIV_ROOT/shadow.$i"
  done
  wuqfs_control "kill $op $path count=1 skip=1"
  submit_flip
  killed_by_wuqfs "$name"
  # A writer appends to the shadow files that still have their names: bytes no copy has.
  for ((i = 0; i < ${#SHADOW_FILES[@]}; i++)); do
    rel=${SHADOW_FILES[$i]}
    [ -f "$shadow/$rel" ] || continue
    head -c 777 /dev/urandom >>"$shadow/$rel"
    cp "$shadow/$rel" "$KIV_ROOT/shadow.$i"
  done
  start_agent
  run_job migrate
  flip_to_end "$name"
  run_job recall-all
  for ((i = 0; i < ${#SHADOW_FILES[@]}; i++)); do
    rel=${SHADOW_FILES[$i]}
    check "$name: $rel is on the primary with its newest bytes" same "$primary/$rel" "$KIV_ROOT/shadow.$i"
  done
  echo "flip killed at: $name ($op $path)"
  rm -rf "$primary/sh" "$secondary/sh" "$shadow/sh"
done

# --- 3. users' files named like temporaries; a copy whose source is gone -------------------
USER_NAMES=(".kivflip.report.txt" ".kivflip.notes.txt" ".0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.kivstub" ".kivutil-stub-12-3")
pair_shadow
mkdir -p "$shadow/u"
for n in "${USER_NAMES[@]}"; do echo "the user's $n" >"$shadow/u/$n"; done
head -c 50000 /dev/urandom >"$shadow/u/gone.bin"
# Killed while it copies gone.bin: its marked copy is on the primary.
wuqfs_control "kill write /VOL1/u/.kivflip.gone.bin count=1"
submit_flip
killed_by_wuqfs "copy of gone.bin"
check "a copy of gone.bin is on the primary" test -f "$primary/u/.kivflip.gone.bin"
rm "$shadow/u/gone.bin"
echo "the user's own" >"$primary/u/.kivflip.mine.txt"
start_agent
flip_to_end "users' names"
for n in "${USER_NAMES[@]}"; do
  check "$n reaches the primary under its name" test "$(cat "$primary/u/$n" 2>&1)" = "the user's $n"
  check "$n is gone from the shadow" test ! -e "$shadow/u/$n"
done
check "no file took a temporary's own name" test ! -e "$primary/u/report.txt" -a ! -e "$shadow/u/notes.txt" -a ! -e "$primary/u/notes.txt"
check "the notice names nothing left behind" test "$(jq -r .errorstring "$KIV_ROOT/notice.json")" = ""
check "the copy whose source is gone is removed" test ! -e "$primary/u/.kivflip.gone.bin"
check "a user's file named like a copy stays" test "$(cat "$primary/u/.kivflip.mine.txt" 2>&1)" = "the user's own"
rm -rf "$primary/u" "$shadow/u"

# --- 4. a copy killed before its mark; a copy in a folder the shadow volume no longer has ----
flip_leftovers() { find "$primary/m" "$primary/w" "$primary/._VELMARK" -name '.kivflip*' 2>/dev/null; }
pair_shadow
mkdir -p "$shadow/m"
head -c 40000 /dev/urandom >"$shadow/m/first.bin"
cp "$shadow/m/first.bin" "$KIV_ROOT/first"
wuqfs_control "kill setxattr * name=.kivflip count=1"
submit_flip
killed_by_wuqfs "copy of m/first.bin made, not yet marked"
start_agent
flip_to_end "copy made, not yet marked"
check "m/first.bin reaches the primary whole" same "$primary/m/first.bin" "$KIV_ROOT/first"
check "m/first.bin is gone from the shadow" test ! -e "$shadow/m/first.bin"
check "the notice names nothing left behind ($(jq -r .errorstring "$KIV_ROOT/notice.json"))" \
  test "$(jq -r .errorstring "$KIV_ROOT/notice.json")" = ""
check "nothing of the flip is left on the primary ($(flip_leftovers))" test -z "$(flip_leftovers)"

pair_shadow
mkdir -p "$shadow/w/deep"
head -c 50000 /dev/urandom >"$shadow/w/deep/gone.bin"
wuqfs_control "kill write /VOL1/w/deep/.kivflip.gone.bin count=1"
submit_flip
killed_by_wuqfs "copy of w/deep/gone.bin"
check "a copy of w/deep/gone.bin is on the primary" test -f "$primary/w/deep/.kivflip.gone.bin"
rm -rf "$shadow/w"
start_agent
flip_to_end "a folder gone from the shadow"
check "the copy in a folder the shadow no longer has is removed" test ! -e "$primary/w/deep/.kivflip.gone.bin"
check "nothing of the flip is left on the primary ($(flip_leftovers))" test -z "$(flip_leftovers)"
finish
