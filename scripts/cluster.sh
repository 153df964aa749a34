#!/usr/bin/env bash
# A local cluster in one command: PostgreSQL 15, three Parley servers on it
# and nginx in front of them, all on loopback ports.
#
#   scripts/cluster.sh [--binary PATH] [--dir DIR] [--servers N] [--fast]
#                      [--dry-run | --smoke]
#
#   --binary PATH  the server binary (default build/parley, built Release
#                  into build/ first when it is missing)
#   --dir DIR      where everything lives (default build/cluster): the
#                  PostgreSQL data directory (fresh on every start), the
#                  servers' configurations and output, nginx's files
#   --servers N    how many servers (default 3)
#   --fast         PostgreSQL without fsync and synchronous commit (tests:
#                  a crash of the machine may lose the data)
#   --dry-run      print the configurations and commands, start nothing
#   --smoke        start everything, send a few requests through nginx,
#                  check them, stop, and exit with their outcome
#
# Without --dry-run or --smoke it prints the URL and runs until interrupted
# (Ctrl-C, or SIGTERM). Whatever way it ends, it stops nginx, the servers
# and PostgreSQL, each by its pid. It exits with 77 when PostgreSQL 15 is
# not installed.
#
# nginx spreads the requests over the servers in turn (round robin, no
# stickiness) on kept-alive connections, and each server trusts the
# X-Forwarded-For header from nginx's address alone. Every reply carries
# the header X-Parley-Upstream, the address of the server that answered.
# A read that fails on one server is passed to the next; a write (PUT,
# DELETE, POST) never is, since it may have been stored before the server
# failed: it answers 502 instead. Each server's configuration names the
# database by paths.databaseUrl, a libpq connection string.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary=$repo/build/parley
dir=$repo/build/cluster
mode=run
servers=3
pg_options=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --binary) binary=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --servers) servers=$2; shift 2 ;;
    --fast) pg_options+=(--fast); shift ;;
    --dry-run) mode=dry-run; shift ;;
    --smoke) mode=smoke; shift ;;
    *) echo "usage: scripts/cluster.sh [--binary PATH] [--dir DIR] [--servers N] [--fast] [--dry-run | --smoke]" >&2
       exit 2 ;;
  esac
done
[[ $servers =~ ^[1-9][0-9]*$ ]] || { echo "cluster.sh: --servers takes a number" >&2; exit 2; }
case $binary in /*) ;; *) binary=$PWD/$binary ;; esac
dir=$(realpath -m "$dir")
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# Picks a free loopback port into the variable named $1, unlike the ports
# picked before: below the range the kernel hands out for outgoing
# connections and for port 0, so that no other program is given it
# meanwhile (a start that finds it taken all the same tries another).
picked=" "
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null ||
  ephemeral_low=32768
pick_port() {
  local candidate try
  for ((try = 0; try < 200; try++)); do
    candidate=$((10000 + RANDOM % (ephemeral_low - 10000)))
    [[ $picked == *" $candidate "* ]] && continue
    [[ -n $(ss -Htln "( sport = :$candidate )" 2>/dev/null) ]] && continue
    picked+="$candidate "
    printf -v "$1" '%s' "$candidate"
    return 0
  done
  echo "cluster.sh: no free port" >&2
  exit 1
}

# Whether process PID listens on loopback port PORT (not another process:
# a port can be taken between the test and the start).
listens() {  # listens PORT PID
  [[ $(ss -Htlnp "( sport = :$1 )" 2>/dev/null) == *"pid=$2,"* ]]
}

# 0 once PID listens on PORT, 1 when PID ended first, 2 after 10 s of
# neither.
wait_for_port() {  # wait_for_port PORT PID
  local i
  for ((i = 0; i < 200; i++)); do
    listens "$1" "$2" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 2
}

json_string() {  # the JSON text of $1 (no control characters expected)
  local s=${1//\\/\\\\}
  printf '"%s"' "${s//\"/\\\"}"
}

server_config() {  # server_config PORT URL
  cat <<EOF
{
  "server": {
    "ipAddress": "127.0.0.1",
    "port": $1,
    "trustedProxies": ["127.0.0.1"]
  },
  "paths": {
    "databaseUrl": $(json_string "$2"),
    "indexJsPath": $(json_string "$repo/deploy/root.js"),
    "indexCssPath": $(json_string "$repo/deploy/root.css"),
    "indexHtmlPath": $(json_string "$repo/deploy/index.html"),
    "messagesHtmlPath": $(json_string "$repo/deploy/messages.html")
  },
  "options": {
    "messageMaxAge": 0,
    "nameMaxLength": 24
  }
}
EOF
}

nginx_config() {  # nginx_config PORT SERVER_PORT...
  local port=$1 p
  shift
  cat <<EOF
worker_processes 2;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log notice;
events { worker_connections 4096; }
http {
  log_format upstream '\$remote_addr "\$request" \$status \$upstream_addr';
  access_log $dir/nginx/access.log upstream;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;

  # Round robin over the servers, no stickiness; idle connections to them
  # kept open, per worker process.
  upstream parley {
EOF
  for p in "$@"; do echo "    server 127.0.0.1:$p;"; done
  cat <<EOF
    keepalive 32;
  }

  server {
    listen 127.0.0.1:$port;
    gzip off;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_set_header Host \$host;
    proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    add_header X-Parley-Upstream \$upstream_addr always;
    location / {
      # nginx sends PUT and DELETE again to the next server after a failure,
      # as it would a GET: a post could then be stored twice. Writes go
      # through @write, which never does.
      error_page 418 = @write;
      if (\$request_method !~ ^(GET|HEAD)\$) { return 418; }
      proxy_pass http://parley;
    }
    location @write {
      proxy_pass http://parley;
      proxy_next_upstream off;
    }
  }
}
EOF
}

pick_port nginx_port
server_ports=()
for ((i = 1; i <= servers; i++)); do
  pick_port port
  server_ports+=("$port")
done

# Starts "$@" with output to $log and waits until it answers on $port;
# when the port was taken meanwhile, picks another into $port (the
# caller's) and tries again. Sets started_pid.
start_on_port() {  # start_on_port WHAT CONFIG_COMMAND -- COMMAND...
  local what=$1 make_config=$2 try
  shift 3
  for ((try = 0; try < 5; try++)); do
    $make_config
    "$@" >"$log" 2>&1 &
    started_pid=$!
    local waited=0
    wait_for_port "$port" "$started_pid" || waited=$?
    [[ $waited -eq 0 ]] && return 0
    if [[ $waited -eq 2 ]]; then
      kill -TERM "$started_pid" 2>/dev/null
      wait "$started_pid" 2>/dev/null || true
      echo "cluster.sh: $what does not answer on port $port" >&2
      exit 1
    fi
    wait "$started_pid" 2>/dev/null || true
    if ! grep -q -i "address already in use" "$log" "$dir/nginx/error.log" 2>/dev/null; then
      echo "cluster.sh: $what ended at start:" >&2
      cat "$log" >&2
      exit 1
    fi
    pick_port port
  done
  echo "cluster.sh: $what found no free port" >&2
  exit 1
}

if [[ $mode == dry-run ]]; then
  echo "# scripts/postgres.sh start $dir/postgres"
  echo "# (prints the connection string; shown below as URL)"
  for ((i = 1; i <= servers; i++)); do
    echo "# $dir/server$i.json, run as: $binary $dir/server$i.json"
    server_config "${server_ports[i - 1]}" URL
  done
  echo "# $dir/nginx/nginx.conf, run as: $nginx_bin -p $dir/nginx -c $dir/nginx/nginx.conf -g 'daemon off;'"
  nginx_config "$nginx_port" "${server_ports[@]}"
  echo "# URL: http://127.0.0.1:$nginx_port/"
  exit 0
fi

if [[ ! -x $binary && $binary == "$repo/build/parley" ]]; then
  echo "cluster.sh: building the server (Release) into build/" >&2
  cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$repo/build" -j"$(nproc)" --target parley >/dev/null
fi
if [[ ! -x $binary ]]; then
  echo "cluster.sh: no server binary at $binary (build it: cmake --build build)" >&2
  exit 1
fi
if [[ ! -x $nginx_bin ]]; then
  echo "cluster.sh: nginx is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

mkdir -p "$dir"
server_pids=()
nginx_pid=""
postgres_started=0
stop_all() {
  set +e
  trap - EXIT INT TERM
  if [[ -n $nginx_pid ]]; then
    kill -TERM "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
  fi
  for pid in "${server_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null; done
  [[ $postgres_started -eq 0 ]] || "$repo/scripts/postgres.sh" stop "$dir/postgres"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

set +e
url=$("$repo/scripts/postgres.sh" start "$dir/postgres" ${pg_options[@]+"${pg_options[@]}"})
status=$?
set -e
if [[ $status -ne 0 ]]; then
  [[ $status -eq 2 ]] && exit 77
  exit 1
fi
postgres_started=1
echo "PostgreSQL: $url"

rm -rf "$dir/nginx"
for ((i = 1; i <= servers; i++)); do
  port=${server_ports[i - 1]}
  log=$dir/server$i.log
  write_server_config() { server_config "$port" "$url" >"$dir/server$i.json"; }
  start_on_port "server $i" write_server_config -- "$binary" "$dir/server$i.json"
  server_pids+=("$started_pid")
  server_ports[i - 1]=$port
  echo "Server $i: http://127.0.0.1:$port/ (pid $started_pid, output in $log)"
done

mkdir -p "$dir/nginx"
port=$nginx_port
log=$dir/nginx/output.log
write_nginx_config() {
  : >"$dir/nginx/error.log"
  nginx_config "$port" "${server_ports[@]}" >"$dir/nginx/nginx.conf"
}
start_on_port nginx write_nginx_config -- "$nginx_bin" -e "$dir/nginx/error.log" \
  -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -g 'daemon off;'
nginx_pid=$started_pid
nginx_port=$port
cluster_url="http://127.0.0.1:$nginx_port/"
echo "nginx: $cluster_url (pid $nginx_pid)"

if [[ $mode == run ]]; then
  echo "Chat at $cluster_url. Ctrl-C stops everything."
  wait "$nginx_pid"
  exit 0
fi

# --smoke: requests through nginx, as three clients.
passed=0
failed=0
check() {  # check WHAT WANT GOT
  if [[ $2 == "$3" ]]; then
    passed=$((passed + 1))
    echo "ok: $1"
  else
    failed=$((failed + 1))
    echo "FAILED: $1: wanted $2, got $3"
  fi
}
request() {  # request CLIENT METHOD PATH [BODY] -> "BODY STATUS", one line
  curl -s -o - -w ' %{http_code}' -X "$2" -H "X-Forwarded-For: $1" \
    ${4:+--data "$4"} "$cluster_url${3#/}" | tr -d '\n'
}
check "the page" 200 "$(curl -s -o /dev/null -w '%{http_code}' "$cluster_url")"
for ((i = 0; i < 6; i++)); do request 203.0.113.1 GET /ping >/dev/null; done
upstreams=$(grep -c '' <(awk '/GET \/ping/ { print $NF }' "$dir/nginx/access.log" | sort -u))
check "pings spread over the servers" "$servers" "$upstreams"
check "registration" '{"status":"Username registered"} 200' \
  "$(request 203.0.113.1 PUT /username '{"username":"smoke"}')"
check "the same name for another client" '{"error": "Username already exists"} 409' \
  "$(request 203.0.113.2 PUT /username '{"username":"smoke"}')"
for ((i = 0; i < servers; i++)); do
  check "the status at the next server" '{"hasUsername":true,"username":"smoke"} 200' \
    "$(request 203.0.113.1 GET /username/status)"
done
check "a post" '{"from":"smoke","status":"Message received"} 200' \
  "$(request 203.0.113.1 PUT /messages '{"message":"hello"}')"
for ((i = 0; i < servers; i++)); do
  check "the count at the next server" '{"length":1} 200' \
    "$(request 203.0.113.3 GET /messages/length)"
done
echo "cluster smoke: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
