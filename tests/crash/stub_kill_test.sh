#!/usr/bin/env bash
# A kill at each step of a stub's creation, then the re-run (run by e2eenv, inside its private
# network namespace).
#
# For each step of the table, wuqfs kills kivagents (SIGKILL) when the agent asks for that
# operation on the stub's folder (or on the primary), during a migration of one file. Then:
# the file must be whole as its primary, or a complete stub stand at its name (also beside
# the primary); the agent starts again, a migration must leave a complete stub and no
# temporary stub, and a recall of everything must give the file back whole.
#
#   <argument>  the crash_check program
#   STUB_STEPS  only the steps whose name holds this text (default: all)
#
# Prints one line per step; exits 1 when anything was found wrong.
set -uo pipefail
checker=$1  # crash_check
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../testbed/e2e/env.sh
source "$here/../../testbed/e2e/env.sh"
trap e2e_cleanup EXIT

# --- the steps: name | operation | path below the mount | options -----------------------
# The stub's folder holds nothing else, so "/VOL1_KIV/k/*" names the stub under whatever name
# it is being built.
STEPS=(
  "folder made|mkdir|/VOL1_KIV/k|"
  "stub created|create|/VOL1_KIV/k/*|"
  "stub sized|truncate|/VOL1_KIV/k/*|"
  "owner given|chown|/VOL1_KIV/k/*|"
  "mode given|chmod|/VOL1_KIV/k/*|"
  "signature written|setxattr|/VOL1_KIV/k/*|name=.cbvsig"
  "rights written|setxattr|/VOL1_KIV/k/*|name=velmark.metadata2"
  "times set|utimens|/VOL1_KIV/k/*|"
  "attribute record written|setxattr|/VOL1_KIV/k/*|name=velmark.kbpstat"
  "stub synced|fsync|/VOL1_KIV/k/*|"
  "stub named|rename|/VOL1_KIV/k/*|"
  "read-only bits given back|setxattr|/VOL1_KIV/k/target.bin|name=velmark.kbpstat"
  "primary's word written|setxattr|/VOL1/k/target.bin|name=velmark.kbpstat"
  "primary deleted|unlink|/VOL1/k/target.bin|"
)

chunk_kib=16
primary=$E2E_PRIMARY secondary=$E2E_SECONDARY
model=$KIV_ROOT/stub-model
mkdir -p "$model" "$primary/k"
# shellcheck source=lib.sh
source "$here/lib.sh"

# The target's attribute word: read-only (a velmark.kbpstat view of version 1 whose masks name
# the attribute word and its read-only bit).
read_only() {
  setfattr -n velmark.kbpstat -v "0xfffe010000000000$(printf '0100000000000000%.0s' 1 2 3)$(printf '%0160d' 0)" "$1"
}

# The target: three chunks and a bit, of an owner and mode of its own, read-only.
echo "k/target.bin" >"$model/names"
head -c $((3 * cs + 5)) /dev/urandom >"$primary/k/target.bin"
chown 4321:4321 "$primary/k/target.bin" && chmod 640 "$primary/k/target.bin"
cp "$primary/k/target.bin" "$model/0.bin"
stat -c '%a %u %g %.9Y' "$primary/k/target.bin" >"$model/0.meta"

start_agent
for step in "${STEPS[@]}"; do
  IFS='|' read -r name op path options <<<"$step"
  [[ $name == *"${STUB_STEPS:-}"* ]] || continue
  before=$problems
  rmdir "$secondary/k" 2>/dev/null  # left empty by the last recall; made again by the stub
  read_only "$primary/k/target.bin" || problem "$name: the target could not be made read-only"
  wuqfs_control "kill $op $path $options count=1"
  submit migrate || break
  if ! e2e_poll 60 agent_ended; then
    problem "$name: the agent was not killed at \"$op $path $options\""
    stop_agent 60
  else
    kill_agent
  fi
  wuqfs_control clear
  check step
  left=$(find "$secondary" -name '.*.kivstub' | wc -l)
  start_agent
  run migrate run
  leftovers=$(find "$secondary" -name '.*.kivstub' | wc -l)
  [ "$leftovers" = 0 ] || problem "$name: $leftovers temporary stub(s) left after the re-run: $(find "$secondary" -name '.*.kivstub')"
  [ -e "$secondary/k/target.bin" ] || problem "$name: the re-run left no stub"
  run recall-all recalled
  printf 'killed at: %s (%s %s%s): %d temporary stub(s) left by the kill, %d problem(s)\n' "$name" "$op" "$path" \
    "${options:+ $options}" "$left" $((problems - before))
done
stop_agent 60
if [ "$problems" != 0 ]; then
  grep 'level=error' "$E2E_AGENT_LOG" | tail -n 40
fi
echo "total: ${#STEPS[@]} steps, $run_id runs, $checks file checks, $problems problem(s)"
[ "$problems" = 0 ]
