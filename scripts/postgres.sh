#!/usr/bin/env bash
# A PostgreSQL 15 server of its own for tests, benchmarks and the local
# cluster: a fresh data directory, loopback only, stopped by its pid.
#
#   scripts/postgres.sh start DIR [--fast] [--skip-missing]
#       Removes DIR/data, initdb's it anew and starts the server on a free
#       loopback port, with its unix socket (and the socket's lock file) in
#       a directory of its own: DIR/data, or, when that path is too long for
#       a socket, a fresh directory /tmp/parley-pg.XXXXXX (written to
#       DIR/socket_dir, removed by stop). A port that another program holds
#       (another PostgreSQL, a pooler) is skipped, and one taken between
#       the test and the start is replaced by another. Prints the libpq
#       connection string (also written to DIR/url) and returns once the
#       server accepts connections. A server still running from an earlier
#       start in DIR is stopped first.
#       --fast          no fsync and no synchronous commit (tests only: a
#                       crash of the machine may lose or damage the data)
#       --skip-missing  when PostgreSQL 15 is not installed, write the
#                       reason to DIR/unavailable and exit 0
#   scripts/postgres.sh restart DIR   stops the server and starts it again
#                                     on the same data and port
#   scripts/postgres.sh stop DIR [--remove]
#                                     stops the server by its pid (fast
#                                     shutdown), if it runs; --remove then
#                                     deletes its data directory
#
# Only the server started in DIR is ever signalled: a pid in its pid file
# counts when it is a postgres process working in DIR/data, not one that
# another server's process took over after a crash. The PG* variables of
# libpq (PGHOST, PGSERVICE, PGOPTIONS, ...), which on a machine set up for
# another PostgreSQL may point elsewhere or change every session, are
# cleared: the script talks to its own server alone. PARLEY_PG_PORT, when
# set, is the first port tried (the tests' seam for a collision).
#
# PostgreSQL refuses to run as root. As root the server runs as the user
# $PARLEY_PG_USER (default postgres, which Debian's package creates; created
# here as a system user when absent), which must be able to reach DIR.
# Authentication is "trust" on the unix socket and on 127.0.0.1 alone: the
# server is for this machine's own tests. The superuser and the database
# are both named parley.
#
# Exit status: 0 on success, 2 when PostgreSQL 15 is not installed, 1 on
# any other failure (with the server's log on standard error).
set -euo pipefail

bindir=${PARLEY_PG_BINDIR:-/usr/lib/postgresql/15/bin}
run_user=${PARLEY_PG_USER:-postgres}
first_port=${PARLEY_PG_PORT:-}
while read -r name; do
  unset "$name"
done < <(compgen -e | grep '^PG' || true)

usage() {
  echo "usage: scripts/postgres.sh start DIR [--fast] [--skip-missing]" >&2
  echo "       scripts/postgres.sh restart DIR | stop DIR [--remove]" >&2
  exit 1
}

[[ $# -ge 2 ]] || usage
command=$1
dir=$2
shift 2
fast=0
skip_missing=0
remove=0
for option in "$@"; do
  case $option in
    --fast) fast=1 ;;
    --skip-missing) skip_missing=1 ;;
    --remove) remove=1 ;;
    *) usage ;;
  esac
done
case $command in start | restart | stop) ;; *) usage ;; esac

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
data=$dir/data
log=$dir/postgres.log
# The socket directory of the server in DIR, once started.
socket_dir=$data
if [[ -f $dir/socket_dir ]]; then socket_dir=$(cat "$dir/socket_dir"); fi

# Runs a command as the server's user: that user itself when not root.
as_server_user() {
  if [[ $(id -u) -eq 0 ]]; then
    (cd / && runuser -u "$run_user" -- "$@")
  else
    "$@"
  fi
}

# The pid of the server running on $data, or nothing.
server_pid() {
  [[ -f $data/postmaster.pid ]] || return 0
  local pid
  pid=$(head -n 1 "$data/postmaster.pid" 2>/dev/null || true)
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  # Only a postgres process working in $data counts: a stale file may name
  # a pid that another program (another server's postgres) took over.
  if [[ -r /proc/$pid/comm ]] && [[ $(cat "/proc/$pid/comm") == postgres ]] &&
     [[ $(readlink "/proc/$pid/cwd" 2>/dev/null) == "$(readlink -f "$data")" ]]; then
    echo "$pid"
  fi
}

stop_server() {
  local pid
  pid=$(server_pid)
  [[ -n $pid ]] || return 0
  # SIGINT is the fast shutdown: clients are disconnected, then the server
  # checkpoints and exits. SIGQUIT (immediate) if that takes too long.
  kill -INT "$pid" 2>/dev/null || return 0
  local i
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -QUIT "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

url_for() {  # url_for PORT
  echo "host=$socket_dir port=$1 user=parley dbname=parley"
}

# Removes the socket directory of /tmp that start made, if any.
remove_socket_dir() {
  if [[ -f $dir/socket_dir ]]; then
    [[ $socket_dir != /tmp/parley-pg.* ]] || rm -rf "$socket_dir"
    rm -f "$dir/socket_dir"
  fi
  socket_dir=$data
}

# Starts the server on $data at port $1; returns non-zero when it did not
# come up (its log tells why).
launch() {
  local port=$1
  : >"$log"
  [[ $(id -u) -ne 0 ]] || chown "$run_user" "$log"
  local options="-c port=$port -c listen_addresses=127.0.0.1"
  options+=" -c unix_socket_directories=$socket_dir"
  as_server_user "$bindir/pg_ctl" start -w -t 60 -D "$data" -l "$log" \
    -o "$options" >/dev/null 2>&1
}

port_in_use() {
  [[ -n $(ss -Htln "( sport = :$1 )" 2>/dev/null) ]]
}

# Whether the last launch failed because another program held its port.
collided() {
  grep -q -i -e "could not bind" -e "could not create lock file" \
    -e "address already in use" -e "could not create any TCP/IP sockets" "$log"
}

case $command in
  stop)
    stop_server
    remove_socket_dir
    if [[ $remove -eq 1 && -z $(server_pid) ]]; then rm -rf "$data"; fi
    exit 0
    ;;
  restart)
    [[ -f $dir/port && -d $data ]] || { echo "postgres.sh: no server in $dir" >&2; exit 1; }
    stop_server
    port=$(cat "$dir/port")
    mkdir -p "$socket_dir"
    # The clients know the port: while another program holds it, wait for
    # it (up to 30 s) rather than move.
    for ((try = 0; ; try++)); do
      launch "$port" && exit 0
      collided && [[ $try -lt 60 ]] || break
      sleep 0.5
    done
    cat "$log" >&2
    exit 1
    ;;
esac

# start
rm -f "$dir/url" "$dir/unavailable"
if [[ ! -x $bindir/initdb || ! -x $bindir/pg_ctl ]]; then
  reason="PostgreSQL 15 is not installed ($bindir/initdb is missing; apt-get install postgresql)"
  if [[ $skip_missing -eq 1 ]]; then
    echo "$reason" >"$dir/unavailable"
    echo "postgres.sh: $reason"
    exit 0
  fi
  echo "postgres.sh: $reason" >&2
  exit 2
fi

if [[ $(id -u) -eq 0 ]] && ! id -u "$run_user" >/dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$run_user"
fi
stop_server
remove_socket_dir
rm -rf "$data"
mkdir -m 0700 "$data"
# The socket's path, with the name of its lock file, must fit a
# sockaddr_un (107 bytes); a longer DIR gets a short directory of its own.
if [[ $((${#data} + 21)) -gt 107 ]]; then
  socket_dir=$(mktemp -d /tmp/parley-pg.XXXXXX)
  chmod 0755 "$socket_dir"
  [[ $(id -u) -ne 0 ]] || chown "$run_user" "$socket_dir"
  echo "$socket_dir" >"$dir/socket_dir"
fi
if [[ $(id -u) -eq 0 ]]; then
  chown "$run_user" "$data"
  if ! runuser -u "$run_user" -- test -w "$data"; then
    echo "postgres.sh: user $run_user cannot reach $data (a parent directory is closed to it)" >&2
    exit 1
  fi
fi

initdb_options=(-D "$data" -U parley --auth=trust -E UTF8 --locale=C)
[[ $fast -eq 0 ]] || initdb_options+=(--no-sync)
if ! as_server_user "$bindir/initdb" "${initdb_options[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
{
  echo "# Written by scripts/postgres.sh"
  echo "max_connections = 300"
  echo "shared_buffers = 64MB"
  echo "logging_collector = off"
  echo "log_min_messages = warning"
  if [[ $fast -eq 1 ]]; then
    echo "fsync = off"
    echo "synchronous_commit = off"
    echo "full_page_writes = off"
    # Every test makes a database of its own, which is written to the log
    # whole: recycle it early rather than keep a gigabyte of it.
    echo "max_wal_size = 64MB"
    echo "min_wal_size = 32MB"
  fi
} >>"$data/postgresql.conf"

# A port below the range the kernel hands out for outgoing connections and
# for port 0, so that no other program is given it meanwhile.
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null ||
  ephemeral_low=32768
low=10000
[[ $ephemeral_low -gt $((low + 1000)) ]] || { low=1024; ephemeral_low=65536; }
started=0
for ((try = 0; try < 40; try++)); do
  if [[ $try -eq 0 && -n $first_port ]]; then
    port=$first_port
  else
    port=$((low + (RANDOM * 32768 + RANDOM) % (ephemeral_low - low)))
  fi
  port_in_use "$port" && continue
  if launch "$port"; then
    started=1
    break
  fi
  # Another program took the port between the test and the start (or holds
  # it unseen: bound, not listening).
  collided || break
done
if [[ $started -ne 1 ]]; then
  cat "$log" >&2
  remove_socket_dir
  exit 1
fi

if ! as_server_user "$bindir/createdb" -h "$socket_dir" -p "$port" -U parley parley \
    >>"$log" 2>&1; then
  cat "$log" >&2
  stop_server
  remove_socket_dir
  exit 1
fi
echo "$port" >"$dir/port"
url_for "$port" >"$dir/url"
cat "$dir/url"
