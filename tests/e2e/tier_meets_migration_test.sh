#!/usr/bin/env bash
# Tier requests that meet a migration of their primary, through the agent process inside the
# whole test bed (run by e2eenv). wuqfs holds the migration of one file at each of its steps
# (the walk, the data step, the signature, the stub's folder, the stub's creation, sync and
# rename, the primary's deletion); while it is held, a tier delete and a tier create of VOL1 are
# refused and change nothing; once it goes on, it ends with a stub on the pair it resolved, and
# a recall of everything brings the file back whole. A secondary unmounted while a stub is
# built takes no stub, nor does one removed before the stub's folder is made (whose mount path
# is not made again): the primary stays whole and the run fails, naming the secondary. A pair
# recorded by its marker only (no state file) is not deleted while its secondary holds a stub
# without its primary, and its delete says that it changed nothing.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../testbed/e2e/env.sh
source "$here/../../testbed/e2e/env.sh"
trap e2e_cleanup EXIT

same_bytes() { cmp -s "$1" "$2"; }
reply_is() { test "$(jq -c "$1" <<<"$2")" = "$3"; }
message_has() { grep -qF -- "$2" <<<"$(jq -r .HttpErrorMessage <<<"$1")"; }

primary=$E2E_PRIMARY
sec_mount=$E2E_MNT/VOL1SEC
expected=$KIV_ROOT/expected
mkdir -p "$expected" "$primary/k"
ctl=$E2E_MNT/.wuqfs.ctl
wuqfs_control() { printf '%s\n' "$1" >"$ctl" || echo "wuqfs refused control \"$1\""; }
held() { grep -q "^held $1\$" "$ctl"; }

run_id=0
submit() {  # submit migrate|recall-all; sets run_id
  local name=all type=0
  local rules='{"components":[{"type":"operand","args":{"rule":"fileSize","condition":"greaterThanOrEqualTo","criteria":"0"}}]}'
  [ "$1" = recall-all ] && { name=___MASTER_POLICY___ rules='{"components":[]}'; }
  run_id=$((run_id + 1))
  e2e_rpc submit "$(jq -cn --argjson run "$run_id" --arg name "$name" --argjson type "$type" --arg rules "$rules" \
    '{RunID: $run, Instance: 1, TierId: 1, PrimaryVolume: "VOL1",
      Policy: {Name: $name, Version: 1, RuleGroup: $rules}, PolicyType: $type}')" >/dev/null
}
final_status() { e2e_wait_final "$run_id" 90 | jq -r '.status + "|" + .ErrorDetails'; }

e2e_start_agent -chunksize 16 -nfile 4 -nchunk 8
e2e_wait_registered 90 || { failures=$((failures + 1)); finish; }

# --- a pair recorded by its marker only ----------------------------------------------------------
# The test bed pairs VOL1 with VOL1_KIV by the primary's marker alone: no state file.
head -c 50000 /dev/urandom >"$primary/k/bare.bin"
cp "$primary/k/bare.bin" "$expected/bare.bin"
submit migrate
check "the migration onto the marker-only pair completes" test "$(final_status)" = "completed|"
check "... leaving its stub on VOL1_KIV" test -f "$E2E_SECONDARY/k/bare.bin" -a ! -e "$primary/k/bare.bin"
reply=$(e2e_rpc tier '{"Primary":"VOL1","IsDelete":true}')
echo "marker-only delete with a stub: $reply"
check "its delete is refused while the stub has no primary" \
  reply_is '[.Err, .HttpErrorCode, .HttpRespCode]' "$reply" '[true,"ErrQmvAgentTierDeletionFailed",500]'
check "... naming the stub" message_has "$reply" "holds 1 stub(s) whose primary file is absent, such as $E2E_SECONDARY/k/bare.bin"
check "... and the marker stays" test -e "$primary/._VELMARK/.vol.kiv"
submit recall-all
check "the recall of everything completes" test "$(final_status)" = "completed|"
check "... and the file is whole" same_bytes "$primary/k/bare.bin" "$expected/bare.bin"
reply=$(e2e_rpc tier '{"Primary":"VOL1","IsDelete":true}')
echo "marker-only delete: $reply"
check "then the delete succeeds" reply_is '[.Err, .HttpErrorCode, .HttpRespCode]' "$reply" '[false,"",0]'
check "... saying that nothing was deleted" message_has "$reply" \
  "No tier state is recorded for VOL1: its pair with VOL1_KIV was left as it is and nothing was deleted"
check "... and the marker stays as it was" test -e "$primary/._VELMARK/.vol.kiv"
rm -f "$primary/k/bare.bin" "$primary/._VELMARK/.vol.kiv"

# --- a pair made by the agent ------------------------------------------------------------------
reply=$(e2e_rpc tier '{"Primary":"VOL1","Suffix":"sec"}')
check "the create of VOL1SEC succeeds (got $reply)" reply_is '.Err' "$reply" false
cp "$primary/._VELMARK/.vol.kiv.state" "$expected/state"
printf 'VOL1 VOL1SEC' >"$expected/marker"

# --- a tier delete and a tier create while a migration is held at each step -------------------
# name | operation | path below the mount | options. The stub's folder holds nothing else, so
# "/VOL1SEC/k/*" names the stub under whatever name it is being built.
STEPS=(
  "walk|readdir|/VOL1/k|"
  "data read|read|/VOL1/k/target.bin|"
  "signature written|setxattr|/VOL1/k/target.bin|name=.cbvsig"
  "folder made|mkdir|/VOL1SEC/k|"
  "stub created|create|/VOL1SEC/k/*|"
  "stub synced|fsync|/VOL1SEC/k/*|"
  "stub named|rename|/VOL1SEC/k/*|"
  "primary deleted|unlink|/VOL1/k/target.bin|"
)
head -c 70000 /dev/urandom >"$expected/target.bin"
gate=0
for step in "${STEPS[@]}"; do
  IFS='|' read -r name op path options <<<"$step"
  gate=$((gate + 1))
  rmdir "$sec_mount/k" 2>/dev/null  # left empty by the last recall
  cp "$expected/target.bin" "$primary/k/target.bin"
  wuqfs_control "hold $op $path g$gate $options"
  submit migrate
  if ! e2e_poll 60 held "g$gate"; then
    check "$name: the migration is held at \"$op $path\"" false
    wuqfs_control clear
    e2e_wait_final "$run_id" 90 >/dev/null
    continue
  fi
  del=$(e2e_rpc tier '{"Primary":"VOL1","IsDelete":true}')
  create=$(e2e_rpc tier '{"Primary":"VOL1","Suffix":"other"}')
  held "g$gate"; still=$?
  wuqfs_control "open g$gate"
  wuqfs_control clear
  echo "$name: delete: $(jq -c '[.Err, .HttpErrorCode, .HttpErrorMessage]' <<<"$del")"
  echo "$name: create: $(jq -c '[.Err, .HttpErrorCode, .HttpErrorMessage]' <<<"$create")"
  check "$name: the migration was held through both requests" test "$still" = 0
  check "$name: the delete is refused" reply_is '[.Err, .HttpErrorCode, .HttpRespCode]' "$del" \
    '[true,"ErrQmvAgentTierDeletionFailed",500]'
  check "$name: ... as the migration runs" message_has "$del" "Cannot delete the tier of VOL1: volume VOL1 has work in progress (1 migration)"
  check "$name: the create is refused" reply_is '[.Err, .HttpErrorCode, .HttpRespCode]' "$create" \
    '[true,"ErrQmvAgentSecNameAndSuffixNotSpecified",400]'
  check "$name: ... as the migration runs" message_has "$create" "Cannot create a tier for VOL1: volume VOL1 has work in progress (1 migration)"
  check "$name: the migration completes" test "$(final_status)" = "completed|"
  check "$name: its stub stands on VOL1SEC" test -f "$sec_mount/k/target.bin" -a ! -e "$primary/k/target.bin"
  check "$name: VOL1SEC stays mounted" grep -q "^VOL1SEC $sec_mount wuqvol" "$KIV_ROOT/etc/mtab"
  check "$name: no other volume was made" bash -c "! grep -q '^VOL1OTHER ' '$KIV_ROOT/etc/mtab'"
  check "$name: the state file is as the create left it" same_bytes "$primary/._VELMARK/.vol.kiv.state" "$expected/state"
  for m in "$primary/._VELMARK/.vol.kiv" "$sec_mount/._VELMARK/.sec.kiv"; do
    check "$name: marker $m holds the pair" same_bytes "$m" "$expected/marker"
  done
  submit recall-all
  check "$name: the recall of everything completes" test "$(final_status)" = "completed|"
  check "$name: the file is back whole" same_bytes "$primary/k/target.bin" "$expected/target.bin"
done

# --- a secondary unmounted while a stub is built ---------------------------------------------------
rmdir "$sec_mount/k" 2>/dev/null
cp "$expected/target.bin" "$primary/k/target.bin"
cp "$KIV_ROOT/etc/mtab" "$expected/mtab"
wuqfs_control "hold fsync /VOL1SEC/k/* gone"
submit migrate
check "the migration is held while its stub is synced" e2e_poll 60 held gone
grep -v '^VOL1SEC ' "$expected/mtab" >"$KIV_ROOT/etc/mtab"
wuqfs_control "open gone"
wuqfs_control clear
report=$(final_status)
echo "secondary unmounted: $report"
check "the run fails, naming the secondary" grep -q "^failed|secondary volume root $sec_mount is no longer mounted" <<<"$report"
check "the primary stays whole" same_bytes "$primary/k/target.bin" "$expected/target.bin"
check "no stub stands at its name" test ! -e "$sec_mount/k/target.bin"
check "no temporary stub is left" test "$(find "$sec_mount" -name '.*.kivstub' | wc -l)" = 0
cp "$expected/mtab" "$KIV_ROOT/etc/mtab"
submit migrate
check "once mounted again the migration completes" test "$(final_status)" = "completed|"
submit recall-all
check "... and the recall of everything too" test "$(final_status)" = "completed|"
check "the file is whole" same_bytes "$primary/k/target.bin" "$expected/target.bin"

# --- a secondary removed before the stub's folder is made ------------------------------------------
# Its mount path must not be made again (in wuqfs a folder made at the top is a new volume).
rmdir "$sec_mount/k" 2>/dev/null
wuqfs_control "hold setxattr /VOL1/k/target.bin removed name=.cbvsig"
submit migrate
check "the migration is held while the file's signature is written" e2e_poll 60 held removed
rm -f "$sec_mount/._VELMARK/.sec.kiv"
rmdir "$sec_mount"
check "the secondary is removed under the migration" test ! -e "$sec_mount"
wuqfs_control "open removed"
wuqfs_control clear
report=$(final_status)
echo "secondary removed: $report"
check "the run fails, naming the secondary" grep -q "^failed|secondary volume root $sec_mount is gone" <<<"$report"
check "its mount path was not made again" test ! -e "$sec_mount"
check "... nor mounted" bash -c "! grep -q '^VOL1SEC ' '$KIV_ROOT/etc/mtab'"
check "the primary stays whole" same_bytes "$primary/k/target.bin" "$expected/target.bin"
mkdir "$sec_mount" && printf 'VOL1 VOL1SEC' >"$sec_mount/._VELMARK/.sec.kiv" && chmod 0 "$sec_mount/._VELMARK/.sec.kiv"

# --- the delete once nothing runs ------------------------------------------------------------------
reply=$(e2e_rpc tier '{"Primary":"VOL1","IsDelete":true}')
check "with nothing running the delete succeeds (got $reply)" reply_is '[.Err, .HttpErrorMessage]' "$reply" '[false,""]'
check "... and VOL1SEC is gone" bash -c "! grep -q '^VOL1SEC ' '$KIV_ROOT/etc/mtab'"
e2e_stop_agent 60
finish
