# shellcheck shell=bash
# testbed/harness/harness.sh: the harness functions of the test bed's shell scripts (the shell
# side of testbed_harness; certificates are made by certlib.sh beside it).
#
#   tb_poll SECONDS COMMAND...   runs COMMAND every 50 ms until it succeeds; 1 when SECONDS pass
#   tb_alive PID                 the process runs (a zombie waiting to be reaped does not)
#   tb_port_open PORT            something accepts connections on 127.0.0.1:PORT
#   tb_stop PID [SECONDS]        SIGTERM, then waits at most SECONDS (default 20) for it to end;
#                                SIGKILL and 1 when it did not. A child is still to be reaped
#                                with `wait` by its parent.

tb_poll() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

tb_alive() {
  local _pid _comm state
  [ -n "$1" ] && read -r _pid _comm state _ 2>/dev/null <"/proc/$1/stat" && [ "$state" != Z ]
}

tb_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

tb_ended() { ! tb_alive "$1"; }

tb_stop() {
  local pid=$1 seconds=${2:-20}
  kill -TERM "$pid" 2>/dev/null || return 0
  tb_poll "$seconds" tb_ended "$pid" && return 0
  kill -KILL "$pid" 2>/dev/null
  return 1
}
