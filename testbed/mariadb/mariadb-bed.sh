#!/usr/bin/env bash
# A private MariaDB server for tests, with the KIVCore schema and fixture loaded; no system
# service, nothing outside DIR.
#
#   mariadb-bed.sh start DIR [-p PASSWORD] [-w PID] [-c CACHE]
#       Makes fresh certificates in DIR/certs (make-certs.sh), a data folder in DIR/data, and
#       starts mariadbd on 127.0.0.1 at a free port, with TLS (DIR/certs/server.pem, clients
#       verified against ca.pem when they present a certificate), and the unix socket
#       DIR/mysqld.sock for the superuser root (no password; the folder is private). Loads
#       schema.sql and fixture.sql and creates the user kivutil with PASSWORD (default: a
#       random one), allowed from 127.0.0.1 over TCP. With -w, the server is stopped when
#       process PID ends. With -c, the loaded data folder is kept in CACHE and copied from
#       there next time (bootstrapping is the slow part). Prints, and writes to DIR/env.sh, the lines
#         MARIADB_PORT= MARIADB_SOCKET= MARIADB_USER= MARIADB_PASSWORD= MARIADB_CERTS= MARIADB_PID=
#       (values shell-quoted in env.sh only).
#   mariadb-bed.sh stop DIR          stops the server (the folder is left for the caller)
#   mariadb-bed.sh sql DIR QUERY...  runs statements as root in KIVCore, batch output
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../harness/harness.sh
source "$here/../harness/harness.sh"

die() { echo "mariadb-bed: $*" >&2; exit 1; }

client() { # dir, then mariadb client arguments
  local dir=$1; shift
  mariadb --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -u root "$@"
}

served_or_ended() { # dir pid
  client "$1" -e 'SELECT 1' >/dev/null 2>&1 || ! tb_alive "$2"
}

# launch DIR: starts mariadbd on DIR/data at a free port; sets port and pid.
launch() {
  local dir=$1 tries
  pid=""
  # A free port: one that nothing listens on, retried when another process takes it first.
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    [ -z "$(ss -Hltn "sport = :$port" 2>/dev/null)" ] || continue
    : >"$dir/error.log"
    mariadbd --no-defaults "${user_args[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
      --bind-address=127.0.0.1 --port="$port" --skip-name-resolve --skip-log-bin \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=0 \
      --ssl-ca="$dir/certs/ca.pem" --ssl-cert="$dir/certs/server.pem" --ssl-key="$dir/certs/server.key" \
      </dev/null >/dev/null 2>>"$dir/error.log" &
    pid=$!
    # A loaded machine (several test binaries start servers at once) can take a while.
    tb_poll 120 served_or_ended "$dir" "$pid" || { kill "$pid"; die "mariadbd did not start: $(cat "$dir/error.log")"; }
    tb_alive "$pid" && return 0
    pid=""
    grep -q -i "address already in use\|bind on tcp/ip port" "$dir/error.log" || die "mariadbd ended at start: $(cat "$dir/error.log")"
  done
  die "no free port found"
}

start() {
  local dir=$1; shift
  local password="" watch="" cache=""
  while getopts "p:w:c:" o; do
    case $o in
      p) password=$OPTARG ;;
      w) watch=$OPTARG ;;
      c) cache=$OPTARG ;;
      *) die "usage: mariadb-bed.sh start DIR [-p PASSWORD] [-w PID] [-c CACHE]" ;;
    esac
  done
  [ -n "$password" ] || password=$(openssl rand -hex 12)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 0700 "$dir"
  "$here/make-certs.sh" "$dir/certs"
  mkdir -p "$dir/tmp"

  user_args=()
  [ "$(id -u)" -ne 0 ] || user_args=(--user=root)

  # A data folder with the schema and fixture loaded is kept in CACHE under a name that
  # changes with them and with the server's version.
  local key="" seeded=""
  if [ -n "$cache" ]; then
    key=$(cat "$here/schema.sql" "$here/fixture.sql" <(mariadbd --version) | sha256sum | cut -c1-16)
    if [ -d "$cache/$key" ] && cp -a "$cache/$key" "$dir/data" 2>/dev/null; then
      seeded=1
    else
      rm -rf "$dir/data"
    fi
  fi
  if [ -z "$seeded" ]; then
    # Its own temporary folder: bootstraps running at once would meet in /tmp.
    mariadb-install-db --no-defaults "${user_args[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve >"$dir/install.log" 2>&1 ||
      die "mariadb-install-db failed: $(cat "$dir/install.log")"
  fi

  local port pid
  launch "$dir"
  # From here on a failure stops the server it started.
  trap 'kill "$pid" 2>/dev/null || true' ERR
  if [ -z "$seeded" ]; then
    client "$dir" <"$here/schema.sql"
    client "$dir" <"$here/fixture.sql"
    if [ -n "$cache" ]; then
      # Copied while the server is down, then published by one rename (the first one wins).
      mariadb-admin --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -u root shutdown
      tb_poll 120 tb_ended "$pid" || die "mariadbd did not shut down"
      mkdir -p "$cache"
      local tmp
      tmp=$(mktemp -d "$cache/.$key.XXXXXX")
      cp -a "$dir/data/." "$tmp/"
      mv -T "$tmp" "$cache/$key" 2>/dev/null || rm -rf "$tmp"
      launch "$dir"
    fi
  fi

  if [ -n "$watch" ]; then
    ( while kill -0 "$watch" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 1; done
      kill "$pid" 2>/dev/null || true ) </dev/null >/dev/null 2>&1 &
  fi

  local quoted=${password//\\/\\\\}
  quoted=${quoted//\'/\'\'}
  client "$dir" -e "CREATE USER 'kivutil'@'127.0.0.1' IDENTIFIED BY '$quoted';
                    GRANT SELECT, UPDATE ON KIVCore.* TO 'kivutil'@'127.0.0.1';"
  trap - ERR

  local kv=(MARIADB_PORT "$port" MARIADB_SOCKET "$dir/mysqld.sock" MARIADB_USER kivutil
            MARIADB_PASSWORD "$password" MARIADB_CERTS "$dir/certs" MARIADB_PID "$pid")
  : >"$dir/env.sh"
  local i
  for ((i = 0; i < ${#kv[@]}; i += 2)); do
    printf '%s=%s\n' "${kv[i]}" "${kv[i+1]}"
    printf '%s=%q\n' "${kv[i]}" "${kv[i+1]}" >>"$dir/env.sh"
  done
}

stop() {
  local dir=$1 pid
  [ -f "$dir/mysqld.pid" ] || return 0
  pid=$(cat "$dir/mysqld.pid")
  tb_stop "$pid" 60 || true
}

[ $# -ge 2 ] || die "usage: mariadb-bed.sh start|stop|sql DIR ..."
cmd=$1 dir=$2
shift 2
case $cmd in
  start) start "$dir" "$@" ;;
  stop) stop "$dir" ;;
  sql) client "$dir" --batch KIVCore -e "$*" ;;
  *) die "unknown command $cmd" ;;
esac
