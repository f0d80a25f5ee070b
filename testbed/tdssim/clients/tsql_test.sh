#!/usr/bin/env bash
# tdssim against FreeTDS's tsql: logins without encryption, with the login alone encrypted
# and with the whole connection encrypted (the server certificate checked against the test
# CA), each running two of kivutil's statements; a certificate from another CA is refused.
# Usage: tsql_test.sh MARIADB_BED_SCRIPT TDSSIM_PROGRAM [MARIADB_BED_CACHE]
set -euo pipefail
bed=$1 tdssim=$2
cache_args=()
[ -z "${3:-}" ] || cache_args=(-c "$3")
dir=$(mktemp -d "${TMPDIR:-/tmp}/tdssim-tsql-XXXXXX")
tds_pid=""
cleanup() {
  [ -z "$tds_pid" ] || kill "$tds_pid" 2>/dev/null || true
  "$bed" stop "$dir/db" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

"$bed" start "$dir/db" -p 'tsql;pass}word' -w $$ "${cache_args[@]}" >/dev/null
. "$dir/db/env.sh"
# tdssim stops when its standard input (this script's end of the pipe) closes.
coproc TDS { TDSSIM_PASSWORD="$MARIADB_PASSWORD" exec "$tdssim" -socket "$MARIADB_SOCKET" -user "$MARIADB_USER" \
  -cert "$MARIADB_CERTS/server.pem" -key "$MARIADB_CERTS/server.key" -stdin-control; }
tds_pid=$TDS_PID
read -r -t 30 line <&"${TDS[0]}"
port=$(sed -n 's/^{"addr":"127\.0\.0\.1:\([0-9]*\)"}$/\1/p' <<<"$line")
[ -n "$port" ] || { echo "tdssim did not start: $line"; exit 1; }

queries="SELECT TOP 1 fileid from core_metadata_journal where parentid= '00000000-0000-0000-0000-00000000b003' and isfile=1 and name='report.txt' ORDER BY time DESC
go
SELECT fileid, name, metadata,isfile FROM core_metadata_journal WHERE parentid = '00000000-0000-0000-0000-00000000b001' AND fileid NOT IN (select fileid from file_status_monitor) ORDER by fileid ASC OFFSET 2000 ROWS FETCH NEXT 1000 ROWS ONLY
go
exit
"

# run ENCRYPTION CA: runs the queries through a freetds.conf section; prints tsql's output.
run() {
  cat >"$dir/freetds.conf" <<CONF
[tdssim]
	host = 127.0.0.1
	port = $port
	tds version = 7.4
	encryption = $1
	ca file = $MARIADB_CERTS/$2
	check certificate hostname = yes
CONF
  FREETDSCONF="$dir/freetds.conf" timeout 60 tsql -S tdssim -U "$MARIADB_USER" -P "$MARIADB_PASSWORD" -D KIVCore \
    <<<"$queries" 2>&1 || true
}

passed=0 failed=0
check() { # name, then a command that succeeds when the case holds
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok   $name"; else failed=$((failed + 1)); echo "FAIL $name"; return 1; fi
}
answers() { # output
  grep -q '^30000000-0000-0000-0000-000000000002$' <<<"$1" &&
    grep -q '(1 row affected)' <<<"$1" &&
    grep -q '(500 rows affected)' <<<"$1" &&
    grep -q '^10000000-0000-0000-0000-000000002503	file2503.dat	{".cbvsig":"' <<<"$1"
}
refused() { # output
  ! grep -q 'rows\? affected' <<<"$1" && grep -q -i 'connection failed' <<<"$1"
}

for mode in off request require; do
  out=$(run "$mode" ca.pem)
  check "encryption $mode: login and two statements" answers "$out" || echo "$out" | tail -20
done
out=$(run require otherca.pem)
check "encryption require: a server certificate of another CA is refused" refused "$out" || echo "$out" | tail -20

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
