#!/usr/bin/env bash
# Crash rounds of migration and recall (run by e2eenv, inside its private network namespace).
#
# Each kill hits kivagents with SIGKILL at one point of a run (the table below, taken in turn),
# checks what the kill left, lets a writer change some files and restarts the agent; each round
# of kills ends with a migration, a recall of everything and a recall again, checked after each.
# The kill points are found from outside: lmqsim holds the requests of one service (its
# request log shows them as they arrive), stubs appear on the secondary, primaries go.
#
# After every step each file is either whole on the primary with its newest content, owner,
# group, mode and modification time, or a valid stub (same size, owner, group and mode; its
# .cbvsig names a file that lmqsim has committed, with a journal entry, whose chunks hold the
# file's newest bytes). After a run (not after a kill) no stub stands beside a primary; after a
# recall of everything no stub and no temporary ".download" file is left (a recall cut short
# leaves its temporary file to the next recall of that file).
#
#   CRASH_ROUNDS  rounds to run (default: one per kill point)
#   <argument>    the crash_check program
#   CRASH_SEED    seed of the choices (target file, kill moment, writer's changes)
#   CRASH_FIRST   the kill point of the first round (from 0; the rounds go down the table)
#   CRASH_KILLS   kills per round (default 1): each kill is followed by the writer and a restart
#   CRASH_KEEP    a folder to keep the agent log in when something was found wrong
#
# Prints one line per round and a total; exits 1 when anything was found wrong.
set -uo pipefail
checker=$1  # crash_check
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../testbed/e2e/env.sh
source "$here/../../testbed/e2e/env.sh"
trap e2e_cleanup EXIT

# --- kill points: name | run | held service (path) | hold (ms) | what is waited for -----
# "requests:N" N requests to the held path have arrived; "stub" the target's stub exists;
# "gone" the target's primary is gone.
POINTS=(
  "between-chunks|migrate|/api/v1/objects/upload_chunk|150|requests"
  "after-commit|migrate|/api/v1/objects/put_metadata|400|requests"
  "after-stub|migrate|/api/v1/objects/upload_chunk|100|stub"
  "mid-recall|recall|/api/v1/objects/download_chunk|400|requests"
  "after-delete|migrate|/api/v1/objects/upload_chunk|100|gone"
  "recall-server-delete|recall|/api/v1/objects/delete|400|requests"
)
rounds=${CRASH_ROUNDS:-${#POINTS[@]}}
RANDOM=${CRASH_SEED:-1}

chunk_kib=16
primary=$E2E_PRIMARY secondary=$E2E_SECONDARY
model=$KIV_ROOT/crash-model
mkdir -p "$model"
# shellcheck source=lib.sh
source "$here/lib.sh"

long=$(printf 'L%.0s' $(seq 246)).bin  # 250 bytes: "<name>.download" would not fit a folder entry
# name | size | owner:group | mode
FILES=(
  "empty.txt|0|0:0|644"
  "a/one-byte|1|0:0|644"
  "a/one-chunk.bin|$cs|0:0|644"
  "a/b/chunk-and-a-bit.bin|$((cs + 1))|0:0|644"
  "a/b/five.bin|$((5 * cs - 7))|0:0|644"
  "many/sixty.bin|$((60 * cs + 3))|0:0|644"
  "many/$long|$((3 * cs))|0:0|644"
  "owned/private.bin|$((2 * cs))|4321:4321|600"
  "owned/setgid.bin|$((cs / 2))|4321:5432|2750"
  "c/d/e/deep.txt|100|0:0|644"
)
N=${#FILES[@]}
name_of() { echo "${FILES[$1]%%|*}"; }

kills=0 late=0 changes=0

# The writer's record of file i: its bytes and "mode uid gid mtime".
remember() {
  local p
  p=$primary/$(name_of "$1")
  cp "$p" "$model/$1.bin"
  stat -c '%a %u %g %.9Y' "$p" >"$model/$1.meta"
}

make_files() {
  local i f name size owner mode
  : >"$model/names"
  for ((i = 0; i < N; i++)); do
    IFS='|' read -r name size owner mode <<<"${FILES[$i]}"
    f=$primary/$name
    echo "$name" >>"$model/names"
    mkdir -p "$(dirname "$f")"
    head -c "$size" /dev/urandom >"$f"
    chown "$owner" "$f" && chmod "$mode" "$f"
    remember "$i"
  done
}

control() { curl -sf -X "$1" "http://$LMQSIM_CONTROL/control/$2" ${3:+-d "$3"} >/dev/null; }
requests_arrived() { [ "$(e2e_requests "$1" | jq length)" -ge "$2" ]; }
reported() { e2e_final_report "$run_id" >/dev/null; }

# Waits for the kill point; true when the agent was killed before its run ended.
kill_at() {  # kill_at WAIT PATH COUNT TARGET
  local deadline=$((SECONDS + 60)) next_report=0 now
  while [ "$SECONDS" -lt "$deadline" ]; do
    case $1 in
      requests) requests_arrived "$2" "$3" && break ;;
      stub) [ -e "$secondary/$4" ] && break ;;
      gone) [ ! -e "$primary/$4" ] && break ;;
    esac
    now=${EPOCHREALTIME/./}
    if [ "$now" -ge "$next_report" ]; then  # the run's end, looked for every 200 ms
      reported && break
      next_report=$((now + 200000))
    fi
  done
  kill -KILL "$AGENT_PID"
  wait "$AGENT_PID" 2>/dev/null
  AGENT_PID=""
  ! reported
}

# The writer between the kill and the restart: changes one to three files, on the primary
# where it is (append, truncate, overwrite in place) or by writing the file anew where only
# a stub is left.
write_some() {
  local n=$((1 + RANDOM % 3)) i p size k
  for ((k = 0; k < n; k++)); do
    i=$((RANDOM % N))
    p=$primary/$(name_of "$i")
    if [ -f "$p" ]; then
      size=$(stat -c %s "$p")
      case $((RANDOM % 3)) in
        0) head -c $((1 + RANDOM % (2 * cs))) /dev/urandom >>"$p" ;;
        1) truncate -s $((size / 2)) "$p" ;;
        2) head -c $((1 + RANDOM % cs)) /dev/urandom | dd of="$p" bs=1 seek=$((size > 0 ? RANDOM % size : 0)) conv=notrunc status=none ;;
      esac
    else
      read -r mode uid gid _ <"$model/$i.meta"
      head -c $((RANDOM % (3 * cs))) /dev/urandom >"$p"
      chown "$uid:$gid" "$p" && chmod "$mode" "$p"
    fi
    remember "$i"
    changes=$((changes + 1))
  done
}

# One kill at the next point of the table: the run is started with lmqsim holding the point's
# service, the agent killed when the point is reached, what it left checked, the writer
# changes files, the agent starts again. Appends what happened to `killed`.
point_no=${CRASH_FIRST:-0}
kill_once() {
  local point kind path hold wait target count j outcome
  IFS="|" read -r point kind path hold wait <<<"${POINTS[$((point_no % ${#POINTS[@]}))]}"
  point_no=$((point_no + 1))
  control DELETE requests
  [ "$kind" = migrate ] || run migrate run  # stubs to recall
  # The target: a file with data on the primary and no stub yet, whose stub or primary is
  # watched; the count of held requests to wait for is drawn over the run.
  j=$((RANDOM % N))
  for ((count = 0; count < N; count++, j = (j + 1) % N)); do
    target=$(name_of "$j")
    [ -s "$primary/$target" ] && [ ! -e "$secondary/$target" ] && break
  done
  case $path in  # one request per file, or per chunk
    */put_metadata | */delete) count=$((1 + RANDOM % 4)) ;;
    *) count=$((1 + RANDOM % 12)) ;;
  esac
  control DELETE requests
  control POST script "{\"path\":\"$path\",\"steps\":[{\"delayMs\":$hold,\"count\":100000}]}"
  submit "$kind" || return 1
  if kill_at "$wait" "$path" "$count" "$target"; then
    kills=$((kills + 1)) outcome=""
  else
    late=$((late + 1)) outcome=", after the run's end"
  fi
  control DELETE script
  check kill
  write_some
  start_agent
  if [ "$wait" = requests ]; then
    killed+=" $point (${path##*/} $count$outcome);"
  else
    killed+=" $point (${wait} ${target:0:16}$outcome);"
  fi
}

# --- rounds ---------------------------------------------------------------------------
per_round=${CRASH_KILLS:-1}
make_files
start_agent
echo "crash rounds: $rounds of $per_round kill(s), $N files (0, 1 and up to 61 chunks of $chunk_kib KiB), seed ${CRASH_SEED:-1}"
for ((r = 1; r <= rounds; r++)); do
  before=$problems killed=""
  for ((k = 0; k < per_round; k++)); do kill_once || break 2; done
  control DELETE requests
  run migrate run
  run recall-all recalled
  run recall recalled
  printf 'round %d: killed at%s %d checks so far, %d problem(s) this round\n' "$r" "$killed" "$checks" $((problems - before))
done
e2e_stop_agent 60
if [ "$problems" != 0 ]; then  # the agent's last complaints, in the output of a failed run
  grep 'level=error' "$E2E_AGENT_LOG" | tail -n 40
fi
if [ "$problems" != 0 ] && [ -n "${CRASH_KEEP:-}" ]; then  # the agent's log, for a look at what went wrong
  mkdir -p "$CRASH_KEEP" && cp "$E2E_AGENT_LOG" "$CRASH_KEEP/agent-seed${CRASH_SEED:-1}.log"
fi
echo "total: $kills kills in runs ($late after their run ended), $((r - 1)) rounds, $runs runs, $changes changes by the writer, $checks file checks, $problems problem(s)"
[ "$problems" = 0 ]
