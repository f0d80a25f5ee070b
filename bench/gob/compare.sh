#!/usr/bin/env bash
# Runs the C++ gob benchmark and Go's own (testbed/gopeer bench) on the same values and
# prints ns/op of each and the ratio Go / C++.
#   bench/gob/compare.sh <build dir>     (a Release build gives the meaningful numbers)
set -euo pipefail
build=${1:?usage: compare.sh <build dir>}
cpp=$(find "$build" -name gob_benchmark -type f -perm -u+x | head -1)
go=$(find "$build" -name gopeer-bin -type f | head -1)
declare -A c g
while read -r name ns; do c[$name]=$ns; done < <("$cpp" --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"BM_/ {gsub(/"|BM_/, "", $1); print $1, $3}')
while read -r name ns; do g[$name]=$ns; done < <("$go" bench)
printf '%-10s %10s %10s %8s\n' value "C++ ns/op" "Go ns/op" "Go/C++"
for name in Job RPCResp4K; do
  awk -v n="$name" -v c="${c[$name]}" -v g="${g[$name]}" 'BEGIN { printf "%-10s %10.1f %10.1f %8.2f\n", n, c, g, g / c }'
done
