#!/usr/bin/env bash
# Builds the gob decoder's fuzz target with AFL++ (GCC with its assembler instrumentation, AddressSanitizer on; its GCC plugin does not load into Debian 12's g++),
# seeds it with streams that Go's own encoding/gob wrote, fuzzes for a short, fixed time and
# fails if any input crashed or hung the decoder.
#   run_gob_fuzz.sh <source root> <gopeer binary> <work folder> [seconds]
set -euo pipefail
src=$1 gopeer=$2 work=$3 seconds=${4:-45}
if ! command -v afl-g++ >/dev/null; then
  echo "skipped: afl-g++ not installed"; exit 0
fi
rm -rf "$work" && mkdir -p "$work/seeds"

# Seeds: one Go-written stream per value of the reference table.
n=0
for c in report_ab report_empty report_127 report_128 report_200 bool int uint float string bytes \
         strings grid triple job resp_zero resp_json resp_fixed16 stopinfo runinfo cbvremove \
         agtkivinfo chunks iface_string iface_inner iface_map iface_nil opaque empty_struct; do
  if hex=$("$gopeer" golden "$c" 2>/dev/null); then
    echo "$hex" | xxd -r -p >"$work/seeds/$c"; n=$((n + 1))
  fi
done
[ "$n" -gt 0 ] || { echo "no seeds from $gopeer"; exit 1; }

export AFL_USE_ASAN=1 AFL_QUIET=1
sources=()
for f in "$src"/src/base/*.cpp "$src"/src/base/gob/*.cpp; do
  case $f in *_test.cpp) ;; *) sources+=("$f") ;; esac
done
afl-g++ -std=c++23 -O1 -g -DKIV_FUZZ_STDIN_MAIN -I"$src/src" "${sources[@]}" "$src/tests/fuzz/gob_fuzz.cpp" \
  -o "$work/gob_fuzz" 2>"$work/build.log" || { cat "$work/build.log"; exit 1; }

AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 \
  ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0 \
  timeout $((seconds + 60)) afl-fuzz -V "$seconds" -m none -t 2000 -i "$work/seeds" -o "$work/out" \
  -- "$work/gob_fuzz" >"$work/afl.log" 2>&1 || { tail -20 "$work/afl.log"; exit 1; }

execs=$(awk -F: '/^execs_done/ {gsub(/ /, "", $2); print $2}' "$work/out/default/fuzzer_stats")
crashes=$(find "$work/out/default/crashes" -type f ! -name README.txt | wc -l)
hangs=$(find "$work/out/default/hangs" -type f | wc -l)
echo "gob decoder fuzzed for ${seconds}s from $n Go-written seeds: $execs executions, $crashes crashes, $hangs hangs"
[ "$crashes" = 0 ] && [ "$hangs" = 0 ]
