#!/usr/bin/env bash
# Tier pairs through the agent process inside the whole test bed (run by e2eenv), driven by
# Go's own net/rpc client (lmqsim rpc): a create with a suffix makes VOL1SEC, records all ten
# steps, writes the markers and tells the file-sharing and CIFS sockets, byte for byte; the
# volume list in both views; a migration onto the new pair, whose stubs keep their pair (a
# second create and the delete are refused) until a recall brings every file back; the delete;
# SIGTERM while the file-sharing server holds a request unanswered.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../testbed/e2e/env.sh
source "$here/../../testbed/e2e/env.sh"
trap e2e_cleanup EXIT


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
# The test bed pairs VOL1 with VOL1_KIV by a bare marker (no state file, no stub on VOL1_KIV);
# a paired primary is not paired again, so that marker goes first.
rm -f "$E2E_PRIMARY/._VELMARK/.vol.kiv"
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
mkdir -p "$E2E_PRIMARY/a/b"
for f in a/big.bin a/b/two.bin three.bin; do head -c $((200 * 1024)) /dev/urandom >"$E2E_PRIMARY/$f"; done
(cd "$E2E_PRIMARY" && sha256sum a/big.bin a/b/two.bin three.bin) >"$expected/files.sha256"
rules='{"components":[{"type":"operand","args":{"rule":"fileSize","condition":"greaterThanOrEqualTo","criteria":"64"}}]}'
job=$(jq -cn --arg rules "$rules" '{RunID: 7, Instance: 1, TierId: 1, PrimaryVolume: "VOL1",
  Policy: {Name: "big-files", Version: 1, RuleGroup: $rules}, PolicyType: 0}')
e2e_rpc submit "$job" >/dev/null
report=$(e2e_wait_final 7 60)
check "the migration completes (got $report)" test "$(jq -r .status <<<"$report" 2>/dev/null)" = completed
check "its stub stands on the new secondary" test "$(stat -c %s "$sec_mount/a/big.bin" 2>/dev/null)" = 204800
stubs() { find "$sec_mount" -path "$sec_mount/._VELMARK" -prune -o -type f -print | wc -l; }
primaries() { find "$E2E_PRIMARY" -path "$E2E_PRIMARY/._VELMARK" -prune -o -type f -print | wc -l; }
check "three stubs stand on the new secondary" test "$(stubs)" = 3
check "their primaries are gone" test "$(primaries)" = 0

# --- the stubs hold their pair -----------------------------------------------------------------
# Neither a second create for VOL1 nor a delete may leave the three stubs without a way back.
reply=$(e2e_rpc tier '{"Primary":"VOL1","Suffix":"other"}')
echo "second create: $reply"
check "a second create for the paired VOL1 is refused" \
  test "$(jq -c '[.Err, .HttpErrorCode, .HttpErrorMessage, .HttpRespCode]' <<<"$reply")" = \
  '[true,"ErrQmvAgentSecNameAndSuffixNotSpecified","Volume VOL1 is already paired with VOL1SEC: delete that tier first",400]'
check "... and makes no volume" bash -c "! grep -q '^VOL1OTHER ' '$KIV_ROOT/etc/mtab'"
reply=$(e2e_rpc tier '{"Primary":"VOL1","IsDelete":true}')
echo "delete with stubs: $reply"
check "a delete while the secondary holds the stubs is refused" \
  test "$(jq -c '[.Err, .HttpErrorCode, .HttpRespCode]' <<<"$reply")" = '[true,"ErrQmvAgentTierDeletionFailed",500]'
check "... naming how many and one of them" grep -q \
  "secondary volume VOL1SEC holds 3 stub(s) whose primary file is absent, such as $sec_mount/" <<<"$(jq -r .HttpErrorMessage <<<"$reply")"
for m in "$E2E_PRIMARY/._VELMARK/.vol.kiv" "$sec_mount/._VELMARK/.sec.kiv"; do
  check "marker $m still holds the pair" same_bytes "$m" "$expected/marker"
done
check "the state file is as the create left it" same_bytes "$E2E_PRIMARY/._VELMARK/.vol.kiv.state" "$expected/state"
check "the secondary stays mounted" grep -q "^VOL1SEC $sec_mount wuqvol" "$KIV_ROOT/etc/mtab"
check "the three stubs stay" test "$(stubs)" = 3
check "their primaries are still absent" test "$(primaries)" = 0
check "neither server was told anything" test "$(ls "$E2E_KBP_PEER"/*.bin "$E2E_CIFS_PEER"/*.bin | wc -l)" = 2
job=$(jq -cn '{RunID: 8, Instance: 1, TierId: 1, PrimaryVolume: "VOL1",
  Policy: {Name: "___MASTER_POLICY___", Version: 1, RuleGroup: "{\"components\":[]}"}, PolicyType: 0}')
e2e_rpc submit "$job" >/dev/null
report=$(e2e_wait_final 8 60)
check "the recall of everything completes (got $report)" test "$(jq -r .status <<<"$report" 2>/dev/null)" = completed
check "every file is back on the primary, byte for byte" bash -c "cd '$E2E_PRIMARY' && sha256sum --quiet -c '$expected/files.sha256'"
check "no stub is left" test "$(stubs)" = 0

# --- delete -----------------------------------------------------------------------------------
reply=$(e2e_rpc tier '{"Primary":"VOL1","IsDelete":true}')
echo "delete: $reply"
check "the delete succeeds" test "$(jq -c '[.Err, .HttpRespCode]' <<<"$reply")" = '[false,0]'
check "the file-sharing server got the remove request" same_bytes "$E2E_KBP_PEER/0002.bin" "$expected/kbp-remove.bin"
check "the CIFS server got the remove request" same_bytes "$E2E_CIFS_PEER/0002.bin" "$expected/cifs-remove.bin"
check "the secondary made by the agent is gone" bash -c "! grep -q '^VOL1SEC ' '$KIV_ROOT/etc/mtab'"
check "the primary's marker is gone" test ! -e "$E2E_PRIMARY/._VELMARK/.vol.kiv"
check "the state file is gone" test ! -e "$E2E_PRIMARY/._VELMARK/.vol.kiv.state"

# --- a file-sharing server that takes the request and never answers ----------------------------
echo silent >"$E2E_KBP_PEER/script"
e2e_rpc tier '{"Primary":"VOL1","Secondary":"VOL1_KIV"}' >"$KIV_ROOT/silent-create.out" 2>&1 &
rpc_pid=$!
# shellcheck disable=SC2317  # called through e2e_poll
kbp_has_request() { [ -e "$E2E_KBP_PEER/0003.bin" ]; }
check "the file-sharing server takes the create's request" e2e_poll 30 kbp_has_request
started=$SECONDS
e2e_stop_agent 10
stopped=$?
echo "SIGTERM with the request unanswered: the agent ended after $((SECONDS - started)) s, status $AGENT_STATUS"
check "SIGTERM ends the agent within 10 s while the server does not answer ($((SECONDS - started)) s)" \
  test "$stopped" = 0
check "the agent stops with status 0" test "$AGENT_STATUS" = 0
wait "$rpc_pid"
finish
