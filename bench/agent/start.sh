#!/usr/bin/env bash
# kivagents at its default worker counts inside the test bed (testbed/e2e: wuqfs volumes with
# the statfs library preloaded into the agent, lmqsim, slapd, in a private network namespace),
# started as scripts/demo starts it but with no flags. Per round it prints the time from the
# start until the RPC port accepts a connection and until the process has its first 10,000
# threads (most of them the directory pool, which comes up in the background), the time until
# lmqsim received its registration, and, once registered and settled, the agent's resident
# memory (VmRSS), its peak (VmHWM), its threads, and the anonymous mappings that hold most of
# it, grouped by size.
#
#   bench/agent/start.sh <build dir> [rounds=3] [agent flags...]   (as root; a Release build)
set -uo pipefail

if [ "${1:-}" != --inside ]; then
  build=${1:?usage: start.sh <build dir> [rounds]}
  [ "$(id -u)" -eq 0 ] || { echo "start.sh: run it as root (FUSE mounts, a network namespace)" >&2; exit 1; }
  shift
  rounds=${1:-3}
  shift
  exec "$build/testbed/e2e/e2eenv" -loglvl Info -- "$0" --inside "$rounds" "$@"
fi
rounds=$2
shift 2

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../testbed/e2e/env.sh
source "$here/../../testbed/e2e/env.sh"
trap e2e_cleanup EXIT

status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# The start-up poll starts no program, so that on a busy machine its own forks do not add to
# what it measures: the clock is bash's, the port is tried by a redirection of this shell, the
# thread count is read by `read`, and the 10 ms pause is a timed read of a FIFO nobody writes.
# (results in variables: a command substitution would fork)
elapsed_ms() { local t=${EPOCHREALTIME/./}; printf -v "$1" %d $(((t - start_us) / 1000)); }
port_open_here() {
  local fd
  { exec {fd}<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  exec {fd}>&-
}
threads_here() {
  local key value _
  threads_now=0
  while read -r key value _; do
    [ "$key" = Threads: ] && { threads_now=$value; return; }
  done <"/proc/$1/status"
}
pause_fifo=$KIV_ROOT/start-pause
mkfifo "$pause_fifo"
exec {pause_fd}<>"$pause_fifo"
pause_10ms() { read -rt 0.01 -u "$pause_fd" _ || true; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb * 1024 / 1e6 }'; }
registrations() { e2e_requests /api/v1/policy/agents/register | jq '[.[] | select(.status == 200)] | length'; }

# The anonymous mappings (no file, no [stack]/[heap] name) by size, the sizes holding the most
# resident memory first: count, size and resident MB of each group.
anon_by_size() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { anon = (NF == 5); next }
       /^Size:/ { size = $2; next }
       /^Rss:/ { if (anon) { n[size]++; rss[size] += $2 } }
       END { for (s in rss) printf "%d %d %d\n", rss[s], n[s], s }' "/proc/$1/smaps" |
    sort -rn | head -n 4 |
    awk '{ printf "%s%d x %d KiB: %.1f MB", (NR > 1 ? "; " : ""), $2, $3, $1 * 1024 / 1e6 } END { print "" }'
}

for round in $(seq 1 "$rounds"); do
  before=$(registrations)
  start_us=${EPOCHREALTIME/./}
  e2e_start_agent "$@"
  port_ms="" pools_ms="" threads_before="" steady=0
  for _ in $(seq 1 3000); do  # 10 ms steps, at most 30 s, until the port answers and the pools are up
    e2e_agent_alive || break
    if [ -z "$port_ms" ]; then
      port_open_here "$E2E_RPC_PORT" && elapsed_ms port_ms
    elif threads_here "$AGENT_PID" 2>/dev/null; then  # the pools come after
      [ "$threads_now" -ge 10000 ] && { elapsed_ms pools_ms; break; }
      # Fewer workers asked for (-ndir): done once the count has stood still for a second.
      [ "$threads_now" = "${threads_before:-}" ] && steady=$((steady + 1)) || steady=0
      threads_before=$threads_now
      [ "$steady" -ge 100 ] && break
    fi
    pause_10ms
  done
  [ -n "$port_ms" ] || { e2e_fail "round $round: the RPC port did not open"; exit 1; }
  e2e_poll 60 bash -c "[ \"\$(curl -sf 'http://$LMQSIM_CONTROL/control/requests?path=/api/v1/policy/agents/register' |
    jq '[.[] | select(.status == 200)] | length')\" -gt $before ]" ||
    { e2e_fail "round $round: no registration"; exit 1; }
  # Registered when lmqsim received the registration (its record's time, on the same clock).
  registered_at=$(e2e_requests /api/v1/policy/agents/register | jq -r '[.[] | select(.status == 200)] | .[-1].time')
  registered_ms=$((($(date -d "$registered_at" +%s%6N) - start_us) / 1000))
  # Settled: registration done and every pool's threads up (the count stays put for 0.5 s).
  threads=0
  for _ in $(seq 1 120); do
    sleep 0.5
    now=$(status_kb "$AGENT_PID" Threads)
    [ "$now" = "$threads" ] && break
    threads=$now
  done
  rss=$(status_kb "$AGENT_PID" VmRSS) hwm=$(status_kb "$AGENT_PID" VmHWM) threads=$(status_kb "$AGENT_PID" Threads)
  printf 'round %d: RPC port answers after %d ms (10,000 threads up after %s ms), registered after %d ms; resident %s MB (peak %s MB), %d threads\n' \
    "$round" "$port_ms" "${pools_ms:-?}" "$registered_ms" "$(mb "$rss")" "$(mb "$hwm")" "$threads"
  echo "         anonymous mappings: $(anon_by_size "$AGENT_PID")"
  e2e_stop_agent 30 || exit 1
done
