#!/usr/bin/env bash
# Tier pairs through the agent process inside the whole test bed (run by e2eenv), driven by
# Go's own net/rpc client (lmqsim rpc): a create with a suffix makes VOL1SEC, records all ten
# steps, writes the markers and tells the file-sharing and CIFS sockets, byte for byte; the
# volume list in both views; a migration onto the new pair; the delete.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../testbed/e2e/env.sh
source "$here/../../testbed/e2e/env.sh"
trap e2e_cleanup EXIT

failures=0 passed=0
check() {  # check <name> <condition...>
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else echo "FAIL: $name"; failures=$((failures + 1)); fi
}
finish() { echo "$passed passed, $failures failed"; [ "$failures" = 0 ]; exit $?; }

# Little-endian u32 and a zero-filled text field, as the socket records hold them.
# shellcheck disable=SC2059  # the format is the escaped bytes themselves
le32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
field() { printf '%s' "$1"; head -c $(($2 - ${#1})) /dev/zero; }
same_bytes() { cmp -s "$1" "$2"; }
json_of() { jq -r .JsonBytes <<<"$1"; }

sec_mount=$E2E_MNT/VOL1SEC
expected=$KIV_ROOT/expected
mkdir -p "$expected"
{ le32 0xFEDCBA98; le32 0xDACABACA; le32 8332; le32 1; le32 1; le32 8320
  field VOL1 64; field VOL1SEC 64; field "$sec_mount" 4096; field "$sec_mount" 4096; } >"$expected/kbp-add.bin"
{ le32 0xFEDCBA98; le32 0xFADEBAD1; le32 8336; le32 16; le32 1; le32 8324; le32 0
  field VOL1 64; field VOL1SEC 64; field "$sec_mount" 4096; field "$sec_mount" 4096; } >"$expected/cifs-add.bin"
{ le32 0xFEDCBA98; le32 0xDACABACA; le32 4244; le32 2; le32 1; le32 4232
  printf '\001\000\000\000'; field VOL1 64; field VOL1SEC 64; le32 ${#sec_mount}; field "$sec_mount" 4096; } \
  >"$expected/kbp-remove.bin"
{ le32 0xFEDCBA98; le32 0xFADEBAD1; le32 8336; le32 16; le32 1; le32 8324; le32 1
  field VOL1 64; field VOL1SEC 64; head -c 8192 /dev/zero; } >"$expected/cifs-remove.bin"

e2e_start_agent -chunksize 64 -ndir 100
e2e_wait_registered 90 || { failures=$((failures + 1)); finish; }

# --- create with a suffix ----------------------------------------------------------------
reply=$(e2e_rpc tier '{"Primary":"VOL1","Suffix":"sec"}')
echo "create: $reply"
check "the create succeeds with the all-zero reply" \
  test "$(jq -c '[.Err, .HttpErrorCode, .HttpErrorMessage, .HttpRespCode]' <<<"$reply")" = '[false,"","",0]'
check "its JSON names the new secondary" test "$(json_of "$reply")" = '{"volumeExists":true,"secVolName":"VOL1SEC"}'
check "the secondary volume is mounted" grep -q "^VOL1SEC $sec_mount wuqvol" "$KIV_ROOT/etc/mtab"
printf '%s\n' VOL_UNTIERED VOL_CREATE_STARTED VOL_CREATE_COMPLETED PAIRING_STARTED PAIRING_COMPLETED \
  KBP_PAIR_STARTED KBP_PAIR_COMPLETED CIFS_PAIR_STARTED CIFS_PAIR_COMPLETED VOL_TIERED >"$expected/state"
check "the state file lists all ten steps" same_bytes "$E2E_PRIMARY/._VELMARK/.vol.kiv.state" "$expected/state"
printf 'VOL1 VOL1SEC' >"$expected/marker"
for m in "$E2E_PRIMARY/._VELMARK/.vol.kiv" "$sec_mount/._VELMARK/.sec.kiv"; do
  check "marker $m holds the pair" same_bytes "$m" "$expected/marker"
  check "marker $m has mode 0000" test "$(stat -c %a "$m")" = 0
done
check "the file-sharing server got one add request" test "$(ls "$E2E_KBP_PEER"/*.bin | wc -l)" = 1
check "... byte for byte" same_bytes "$E2E_KBP_PEER/0001.bin" "$expected/kbp-add.bin"
check "the CIFS server got one add request" test "$(ls "$E2E_CIFS_PEER"/*.bin | wc -l)" = 1
check "... byte for byte" same_bytes "$E2E_CIFS_PEER/0001.bin" "$expected/cifs-add.bin"

# --- the volume list -----------------------------------------------------------------------
echo "VOL1SEC (null)" >>"$KIV_ROOT/testbed/kbpcon.conf"
reply=$(e2e_rpc listvolumes '{"AgentName":"localhost"}')
echo "list: $(json_of "$reply")"
check "this server's volumes, tiered or not" test "$(json_of "$reply")" = \
  '{"volumes":[{"volname":"VOL1","tierExists":true,"shadowvolume":""},{"volname":"VOL1SEC","tierExists":true,"shadowvolume":""},{"volname":"VOL1_KIV","tierExists":false,"shadowvolume":""}]}'
check "the list answers 200" test "$(jq .HttpRespCode <<<"$reply")" = 200
reply=$(e2e_rpc listvolumes '{"AgentName":"localhost","PXTPair":true}')
check "no volume has a shadow" test "$(json_of "$reply")" = '{"volumes":null}'
reply=$(e2e_rpc listvolumes '{"AgentName":"elsewhere"}')
check "an unknown server has no volumes" test "$(json_of "$reply")" = '{"volumes":null}'
reply=$(e2e_rpc listvolumes '{"AgentName":""}')
check "an empty name is refused (got $reply)" \
  test "$(jq -c '[.Err, .HttpErrorCode, .HttpRespCode]' <<<"$reply")" = '[true,"ErrQmvAgentServerNotSpecified",400]'

# --- a migration onto the new pair ----------------------------------------------------------
mkdir -p "$E2E_PRIMARY/a"
head -c $((200 * 1024)) /dev/urandom >"$E2E_PRIMARY/a/big.bin"
rules='{"components":[{"type":"operand","args":{"rule":"fileSize","condition":"greaterThanOrEqualTo","criteria":"64"}}]}'
job=$(jq -cn --arg rules "$rules" '{RunID: 7, Instance: 1, TierId: 1, PrimaryVolume: "VOL1",
  Policy: {Name: "big-files", Version: 1, RuleGroup: $rules}, PolicyType: 0}')
e2e_rpc submit "$job" >/dev/null
report=$(e2e_wait_final 7 60)
check "the migration completes (got $report)" test "$(jq -r .status <<<"$report" 2>/dev/null)" = completed
check "its stub stands on the new secondary" test "$(stat -c %s "$sec_mount/a/big.bin" 2>/dev/null)" = 204800
check "its primary is gone" test ! -e "$E2E_PRIMARY/a/big.bin"

# --- delete -----------------------------------------------------------------------------------
reply=$(e2e_rpc tier '{"Primary":"VOL1","IsDelete":true}')
echo "delete: $reply"
check "the delete succeeds" test "$(jq -c '[.Err, .HttpRespCode]' <<<"$reply")" = '[false,0]'
check "the file-sharing server got the remove request" same_bytes "$E2E_KBP_PEER/0002.bin" "$expected/kbp-remove.bin"
check "the CIFS server got the remove request" same_bytes "$E2E_CIFS_PEER/0002.bin" "$expected/cifs-remove.bin"
check "the secondary made by the agent is gone" bash -c "! grep -q '^VOL1SEC ' '$KIV_ROOT/etc/mtab'"
check "the primary's marker is gone" test ! -e "$E2E_PRIMARY/._VELMARK/.vol.kiv"
check "the state file is gone" test ! -e "$E2E_PRIMARY/._VELMARK/.vol.kiv.state"
e2e_stop_agent 30
check "the agent stops with status 0" test "$AGENT_STATUS" = 0
finish
