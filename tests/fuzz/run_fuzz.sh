#!/usr/bin/env bash
# Fuzzes each target for a fixed time in AFL++'s persistent mode, without a network, and
# prints its executions, run length and executions per second. Fails when afl-fuzz is
# missing, when a target was not built, or when any input crashed or hung a target; the
# inputs that did are kept under <work folder>/crashes.
#   run_fuzz.sh <folder of the fuzz_* binaries> <seeds folder> <work folder> [seconds per target]
set -euo pipefail
bin=$1 seeds=$2 work=$3 seconds=${4:-20}
command -v afl-fuzz >/dev/null || { echo "afl-fuzz is not installed (scripts/install-deps installs afl++)" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work/crashes" "$work/root"

field() { awk -F: -v k="$1" '$1 ~ "^"k" *$" {gsub(/ /, "", $2); print $2}' "$2"; }
status=0
for dir in "$seeds"/*/; do
  name=$(basename "$dir")
  target=$bin/fuzz_$name
  if [ ! -x "$target" ]; then
    echo "$name: fuzz target $target was not built" >&2; status=1; continue
  fi
  out=$work/$name
  if ! AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 KIV_ROOT=$work/root \
       ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1 \
       timeout $((seconds + 120)) unshare -n afl-fuzz -V "$seconds" -m none -t 1000 -i "$dir" -o "$out" -- "$target" \
       >"$work/$name.log" 2>&1; then
    echo "$name: afl-fuzz failed"; tail -25 "$work/$name.log"; status=1; continue
  fi
  stats=$out/default/fuzzer_stats
  execs=$(field execs_done "$stats")
  secs=$(field run_time "$stats")
  crashes=$(find "$out/default/crashes" -type f ! -name README.txt | wc -l)
  hangs=$(find "$out/default/hangs" -type f | wc -l)
  printf '%-13s %9d executions in %3d s: %6d/s, %5s paths, %d crashes, %d hangs\n' \
    "$name" "$execs" "$secs" $((execs / (secs > 0 ? secs : 1))) "$(field corpus_count "$stats")" "$crashes" "$hangs"
  for f in "$out"/default/crashes/id* "$out"/default/hangs/id*; do
    [ -e "$f" ] && cp "$f" "$work/crashes/$name-$(basename "$f" | cut -c1-9)"
  done
  [ "$crashes" = 0 ] && [ "$hangs" = 0 ] || status=1
done
exit $status
