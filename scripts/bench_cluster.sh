#!/usr/bin/env bash
# The PostgreSQL benchmark run: builds Release with the load driver (in
# build-bench, or $BENCH_BUILD_DIR), starts a PostgreSQL 15 server of its
# own (scripts/postgres.sh, with the durable defaults: fsync and synchronous
# commit on) and the servers on loopback ports, and prints two tables:
#
#   1. one server on PostgreSQL against one on SQLite, taking turns: posting
#      from 1 and 32 clients, the message page at 1k messages on 1 and 64
#      connections, 1000 polling browsers at 10k messages;
#      Then simulated browsers (the load driver's pages mode: tabs of the
#      shipped page, polling the count, the list and presence) against
#      each, 1k messages;
#   2. one, two and three servers on the one PostgreSQL database: posting
#      and message page throughput, each server driven directly by a load
#      driver of its own (48 clients or connections in all, split evenly);
#      and simulated browsers through nginx in front of them (round robin,
#      not sticky, as scripts/cluster.sh runs it);
#   3. the large room: $BENCH_ROOM_SERVERS (5) servers on the database, each
#      holding $BENCH_ROOM_STREAMS (19,500) event streams of browsers that
#      loaded /history (one push driver per server, every browser on an
#      address of its own), 100,000 messages of history, one post a second
#      on each server in turn: the delay from each post to its event at
#      every browser, and the cores the servers and PostgreSQL used.
#
# BENCH_CLUSTER_SECTIONS=room runs the third part alone.
#
# Besides each figure it prints the CPU the servers and PostgreSQL spent
# per request, which docs/scaling.md builds on. Everything runs on this one
# machine: the load drivers, the servers and PostgreSQL share its cores.
# Bounded: the whole run stops itself after $BENCH_TIME_LIMIT seconds
# (default 900); the servers and PostgreSQL are stopped by pid on exit,
# failure or interrupt. The tables are also written to
# $BENCH_BUILD_DIR/bench-cluster-results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BENCH_BUILD_DIR:-$root/build-bench}
limit=${BENCH_TIME_LIMIT:-900}
rounds=${BENCH_ROUNDS:-5}

echo "== build (Release) in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPARLEY_BUILD_BENCH=ON \
  -DPARLEY_BUILD_TESTS=OFF >"$root/.bench-cluster-configure.log" 2>&1 ||
  { cat "$root/.bench-cluster-configure.log"; exit 1; }
rm -f "$root/.bench-cluster-configure.log"
cmake --build "$build" -j"$(nproc)" --target parley load_driver push_driver raw_sqlite \
  >"$build/bench-cluster-build.log" 2>&1 ||
  { grep -E -A5 'error' "$build/bench-cluster-build.log" | head -60; exit 1; }

work=$(mktemp -d /tmp/parley-bench-cluster.XXXXXX)
chmod 755 "$work"  # PostgreSQL's user reaches its data directory inside
server_pids=()
pg_started=0
watchdog_pid=""
cleanup() {
  set +e
  trap - EXIT INT TERM
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ -n "$nginx_pid" ]; then kill -TERM "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
  [ "$pg_started" -eq 0 ] || "$root/scripts/postgres.sh" stop "$work/pg"
  if [ -n "$watchdog_pid" ]; then
    pkill -P "$watchdog_pid" 2>/dev/null  # its sleep
    kill "$watchdog_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 130' INT TERM
( sleep "$limit"; echo "bench: time limit of $limit s reached"; kill -TERM $$ ) &
watchdog_pid=$!
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
nginx_pid=""
drive=("$build/load_driver")
raw=("$build/raw_sqlite")

set +e
url=$("$root/scripts/postgres.sh" start "$work/pg")
status=$?
set -e
if [ "$status" -ne 0 ]; then
  echo "bench_cluster: PostgreSQL did not start (status $status)"
  exit 1
fi
pg_started=1
pg_pid=$(head -n 1 "$work/pg/data/postmaster.pid")
psql_run() { psql -X -q -v ON_ERROR_STOP=1 "$url" "$@"; }

mkdir -p "$work/www"
cp deploy/index.html deploy/root.js deploy/root.css deploy/messages.html "$work/www/"
touch -d '-1 minute' "$work"/www/*

# config NAME PORT [URL]: a server configuration; with URL on PostgreSQL.
config() {
  local file=$work/$1.json
  cat >"$file" <<EOF
{"server": {"ipAddress": "127.0.0.1", "port": $2, "trustedProxies": ["127.0.0.1"]},
 "paths": {"databasePath": "$work/$1.db",
           "databaseUrl": "${3:-}",
           "indexHtmlPath": "$work/www/index.html",
           "indexJsPath": "$work/www/root.js",
           "indexCssPath": "$work/www/root.css",
           "messagesHtmlPath": "$work/www/messages.html"},
 "options": {"nameMaxLength": 32}}
EOF
  echo "$file"
}
# start NAME [URL]: starts a server; sets started_port and started_pid.
start() {
  started_port=$("${drive[@]}" freeport)
  "$build/parley" "$(config "$1" "$started_port" "${2:-}")" >"$work/$1.out" 2>&1 &
  started_pid=$!
  server_pids+=("$started_pid")
  "${drive[@]}" wait --port "$started_port" --seconds 10 ||
    { echo "server $1 did not start"; cat "$work/$1.out"; exit 1; }
}

# The CPU seconds PostgreSQL has used so far: the postmaster, its backends
# and those that have ended.
pg_cpu() {
  local ticks=0 pid f
  for pid in "$pg_pid" $(pgrep -P "$pg_pid"); do
    f=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    f=${f##*) }
    read -r -a fields <<<"$f"
    # utime stime cutime cstime are fields 14-17, here 12-15 from 0.
    ticks=$((ticks + fields[11] + fields[12]))
    [ "$pid" != "$pg_pid" ] || ticks=$((ticks + fields[13] + fields[14]))
  done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }'
}

# The CPU seconds the processes PID... have used so far.
cpu_of() {
  local ticks=0 pid f
  for pid in "$@"; do
    f=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    f=${f##*) }
    read -r -a fields <<<"$f"
    ticks=$((ticks + fields[11] + fields[12]))
  done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }'
}
now_s() { date +%s.%N; }

get() { sed -n "s/^$1=//p" "$2" | head -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
sum() { awk 'BEGIN { s = 0; for (i = 1; i < ARGC; i++) s += ARGV[i]; printf "%.0f", s }' "$@"; }
# us_per CPU_SECONDS REQUESTS: microseconds per request.
us_per() { awk -v c="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.0f", c * 1e6 / n; else print "n/a" }'; }
step() { echo "-- $*" >&2; }
out=$work/out

# fill_sqlite DB N / fill_pg N: N messages from 50 senders, 40 of them with
# a user row, as raw_sqlite fill makes them.
fill_pg() {
  psql_run <<EOF
INSERT INTO users (username, ip_address)
  SELECT convert_to('sender' || g, 'UTF8'), convert_to('127.0.3.' || g, 'UTF8')
  FROM generate_series(1, 40) g
  WHERE NOT EXISTS (SELECT 1 FROM users u
                    WHERE u.ip_address = convert_to('127.0.3.' || g, 'UTF8'));
DELETE FROM messages;
INSERT INTO messages (ip_address, content, created_at)
  SELECT convert_to('127.0.3.' || (i % 50 + 1), 'UTF8'),
         convert_to('Message ' || i || ' of the bench run: <b>bold</b> & ''quoted'' "text", some more words.', 'UTF8'),
         date_trunc('second', now()) + make_interval(secs => i - $1)
  FROM generate_series(0, $1 - 1) i;
VACUUM ANALYZE messages;
VACUUM ANALYZE users;
EOF
}
fill_sqlite() { "${raw[@]}" fill "$2" --db "$1" >/dev/null; }

rows=()
row() { rows+=("| $1 | $2 | $3 | $4 |"); printf '%-40s %-26s %-26s %s\n' "$1" "$2" "$3" "$4"; }

# The large room (part 3). Stops the servers of the parts before it.
room() {
  local n=${BENCH_ROOM_STREAMS:-19500} count=${BENCH_ROOM_SERVERS:-5}
  local pid i
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null; done
  server_pids=()
  echo "== 3. the large room: $count servers x $n event streams, one PostgreSQL"
  local ports=() room_pids=() listeners=()
  for ((i = 0; i < count; i++)); do
    start "room$i" "$url"
    ports+=("$started_port")
    room_pids+=("$started_pid")
  done
  step "fill 100000 messages"
  fill_pg 100000
  # Every server but the first has a driver that only listens; the first
  # one's driver posts, to each server in turn. The drivers connect one
  # after another: a request runs on a thread of its own until its stream
  # is handed over, and this machine allows about 96,000 threads in all.
  step "connecting $((n * (count - 1))) listening browsers"
  for ((i = 1; i < count; i++)); do
    "$build/push_driver" push --post 0 --ready "$work/room$i.ready" \
      --port "${ports[$i]}" --sources "127.$((20 + i)).0.1/20000" \
      --connections "$n" --threads 4 --warmup 0 --seconds 900 \
      >"$out.room$i" 2>&1 &
    listeners+=($!)
    local waited=0
    while [ ! -s "$work/room$i.ready" ] && [ $waited -lt 1800 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
  done
  step "posting, with $n more browsers"
  local pg_before t0 t1 poster
  "$build/push_driver" push --port "${ports[0]}" --ready "$work/room0.ready" \
    --post-ports "$(IFS=,; echo "${ports[*]}")" --sources 127.20.0.1/20000 \
    --connections "$n" --threads 4 --warmup 5 --seconds "${BENCH_ROOM_SECONDS:-20}" \
    --pid "$(IFS=,; echo "${room_pids[*]}")" >"$out.room0" &
  poster=$!
  # PostgreSQL's CPU from the first post on (the browsers' first loads
  # are not counted).
  while [ ! -s "$work/room0.ready" ] && kill -0 "$poster" 2>/dev/null; do sleep 0.05; done
  pg_before=$(pg_cpu)
  t0=$(now_s)
  wait "$poster" || true
  t1=$(now_s)
  local pg_cores
  pg_cores=$(awk -v a="$pg_before" -v b="$(pg_cpu)" -v s="$t0" -v e="$t1" \
    'BEGIN { printf "%.3f", (b - a) / (e - s) }')
  for pid in "${listeners[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${listeners[@]}"; do wait "$pid" 2>/dev/null; done
  local posts connected=0 delivered=0 p99s=() p50s=() f
  posts=$(get posts "$out.room0")
  for ((i = 0; i < count; i++)); do
    f=$out.room$i
    connected=$((connected + $(get connected "$f")))
    delivered=$((delivered + $(get delivered "$f")))
    p99s+=("$(get p99_ms "$f")")
    p50s+=("$(get p50_ms "$f")")
  done
  local worst_p99 worst_max
  worst_p99=$(printf '%s\n' "${p99s[@]}" | sort -g | tail -1)
  worst_max=$(for ((i = 0; i < count; i++)); do get max_ms "$out.room$i"; done | sort -g | tail -1)
  {
    echo "| the large room | figure |"
    echo "|---|---|"
    echo "| servers x streams | $count x $n ($connected connected) |"
    echo "| posts measured (one a second, each server in turn) | $posts |"
    echo "| events delivered / expected | $delivered / $((posts * connected)) |"
    echo "| post to event p50 per server (ms) | ${p50s[*]} |"
    echo "| post to event p99 per server (ms); the worst | ${p99s[*]}; **$worst_p99** |"
    echo "| slowest event (ms) | $worst_max |"
    echo "| servers' CPU, all together (cores) | $(get cpu_cores "$out.room0") |"
    echo "| servers' resident memory, all together (MiB); threads | $(( $(get server_rss_kib "$out.room0") / 1024 )); $(get server_threads "$out.room0") |"
    echo "| PostgreSQL's CPU (cores, from the first post to the end) | $pg_cores |"
  } >"$work/table3"
  cat "$work/table3"
}

if [ "${BENCH_CLUSTER_SECTIONS:-all}" = room ]; then
  room
  { cat "$work/table3"; echo; echo "$(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"; } \
    >"$build/bench-cluster-results.md"
  echo "== table written to $build/bench-cluster-results.md"
  exit 0
fi

echo "== 1. one server: PostgreSQL against SQLite ($(nproc) cores)"
start sqlite
sq_port=$started_port sq_pid=$started_pid
start pg "$url"
pg_port=$started_port pgs_pid=$started_pid
printf '%-40s %-26s %-26s %s\n' workload PostgreSQL SQLite "PostgreSQL/SQLite"

for port in "$sq_port" "$pg_port"; do
  "${drive[@]}" once --port "$port" --sources 127.0.0.2/1 --method PUT \
    --path /username --body '{"username":"viewer"}' >/dev/null
done
"${drive[@]}" once --port "$sq_port" --sources 127.0.2.1/48 --method PUT \
  --path /username --body '{"username":"poster%d"}' >/dev/null
"${drive[@]}" once --port "$pg_port" --sources 127.0.2.1/48 --method PUT \
  --path /username --body '{"username":"poster%d"}' >/dev/null

# measure NAME PORT PID ARGS...: one closed-loop run; leaves its output in
# $out.NAME and the CPU that PostgreSQL spent during it in pg_spent.
measure() {
  local name=$1 port=$2 pid=$3
  shift 3
  local before
  before=$(pg_cpu)
  "${drive[@]}" closed --port "$port" --pid "$pid" "$@" >"$out.$name"
  pg_spent=$(awk -v a="$before" -v b="$(pg_cpu)" 'BEGIN { printf "%.3f", b - a }')
}
# compare LABEL KEY ARGS...: $rounds turns of each server; prints the
# medians of KEY, and the CPU per request of the server and PostgreSQL.
compare() {
  local label=$1 key=$2
  shift 2
  local p=() s=() pcpu=() scpu=() dbcpu=() failed=0
  for round in $(seq "$rounds"); do
    measure pg "$pg_port" "$pgs_pid" "$@"
    p+=("$(get "$key" "$out.pg")")
    pcpu+=("$(us_per "$(awk -v c="$(get cpu_cores "$out.pg")" -v s="$(get seconds "$out.pg")" 'BEGIN { print c * s }')" "$(get requests "$out.pg")")")
    dbcpu+=("$(us_per "$pg_spent" "$(get requests "$out.pg")")")
    failed=$((failed + $(get failed "$out.pg")))
    measure sq "$sq_port" "$sq_pid" "$@"
    s+=("$(get "$key" "$out.sq")")
    scpu+=("$(us_per "$(awk -v c="$(get cpu_cores "$out.sq")" -v s="$(get seconds "$out.sq")" 'BEGIN { print c * s }')" "$(get requests "$out.sq")")")
    failed=$((failed + $(get failed "$out.sq")))
  done
  local pm sm
  pm=$(median "${p[@]}") sm=$(median "${s[@]}")
  row "$label" "$pm" "$sm" \
    "$(awk -v a="$pm" -v b="$sm" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
  cost_rows+=("| $label | $(median "${pcpu[@]}") | $(median "${dbcpu[@]}") | $(median "${scpu[@]}") | $failed |")
}
cost_rows=()

put=(--method PUT --path /messages --body '{"message":"hello from the bench"}' --seconds 1)
step "PUT /messages, 1 client"
compare "PUT /messages, 1 client (req/s)" rps --sources 127.0.2.1/1 "${put[@]}"
step "PUT /messages, 32 clients"
compare "PUT /messages, 32 clients (req/s)" rps --sources 127.0.2.1/32 --connections 32 "${put[@]}"

step "fill 1000 messages"
fill_sqlite "$work/sqlite.db" 1000
fill_pg 1000
page=(--path /messages --sources 127.0.0.2/1)
step "GET /messages, 1k, 1 connection"
compare "GET /messages 1k, 1 conn (p50 ms)" p50_ms "${page[@]}" --seconds 1
step "GET /messages, 1k, 64 connections"
compare "GET /messages 1k, 64 conn (pages/s)" rps "${page[@]}" --connections 64 --threads 4 --seconds 2

step "1000 browsers, 10k messages"
fill_sqlite "$work/sqlite.db" 10000
fill_pg 10000
# browsers PORT PID NAME: 1000 simulated browsers for 15 s; prints "p99 ms,
# the server's CPU in % of a core, PostgreSQL's".
browsers() {
  local before spent
  before=$(pg_cpu)
  "${drive[@]}" browsers --port "$1" --sources 127.0.8.1/1000 --connections 1000 --threads 4 \
    --path /messages/length --period-ms 1000 --path2 /ping --period2-ms 3000 \
    --seconds 15 --pid "$2" >"$out.b$3"
  spent=$(awk -v a="$before" -v b="$(pg_cpu)" 'BEGIN { printf "%.3f", b - a }')
  awk -v p="$(get p99_ms "$out.b$3")" -v c="$(get cpu_cores "$out.b$3")" \
      -v d="$spent" -v f="$(get failed "$out.b$3")" \
    'BEGIN { printf "p99 %.1f ms, %d failed, CPU %.0f%% + db %.0f%%", p, f, c * 100, d / 15 * 100 }'
}
b_pg=$(browsers "$pg_port" "$pgs_pid" pg)
b_sq=$(browsers "$sq_port" "$sq_pid" sq)
row "1000 browsers, 10k msgs" "$b_pg" "${b_sq% + db*}" ""

# sim PORT NAME N PID...: N simulated browsers (a tenth registered, one
# post a second in all) against PORT, 1k messages; prints "p99 ms (p50),
# failed, the servers' CPU and PostgreSQL's in cores" and the p99 by
# request kind.
sim_opts=(--sources 127.1.0.1/20000 --threads 4 --warmup 8 --ramp 5 --seconds 10)
sim() {
  local port=$1 name=$2 n=$3
  shift 3
  local before_db before_srv t0 t1
  before_db=$(pg_cpu) before_srv=$(cpu_of "$@") t0=$(now_s)
  "${drive[@]}" pages --port "$port" "${sim_opts[@]}" --connections "$n" \
    >"$out.sim$name" || true
  t1=$(now_s)
  awk -v p="$(get p99_ms "$out.sim$name")" -v m="$(get p50_ms "$out.sim$name")" \
      -v f="$(( $(get failed "$out.sim$name") + $(get unanswered "$out.sim$name") ))" \
      -v s="$(awk -v a="$before_srv" -v b="$(cpu_of "$@")" 'BEGIN { print b - a }')" \
      -v d="$(awk -v a="$before_db" -v b="$(pg_cpu)" 'BEGIN { print b - a }')" \
      -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
      -v l="$(get messages_p99_ms "$out.sim$name") / $(get length_p99_ms "$out.sim$name") / $(get users_p99_ms "$out.sim$name")" \
      -v r="$(get rps "$out.sim$name")" \
    'BEGIN { printf "p99 %.1f ms (p50 %.2f), %d failed, %.0f req/s, server CPU %.2f + db %.2f cores; list/count/users p99 %s ms", p, m, f, r, s / t, d / t, l }'
}
step "simulated browsers, 1k messages"
fill_sqlite "$work/sqlite.db" 1000
fill_pg 1000
for n in 1000 3000; do
  step "simulated browsers: $n"
  s_pg=$(sim "$pg_port" pg "$n" "$pgs_pid")
  s_sq=$(sim "$sq_port" sq "$n" "$sq_pid")
  row "$n simulated browsers, 1k msgs" "$s_pg" "${s_sq% + db*}${s_sq#* cores}" ""
done

for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; done
server_pids=()

{
  echo "| workload | PostgreSQL | SQLite | PostgreSQL/SQLite |"
  echo "|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "CPU per request (median of the rounds, microseconds):"
  echo
  echo "| workload | server on PostgreSQL | PostgreSQL | server on SQLite | failed |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${cost_rows[@]}"
} >"$work/table1"
echo
sed -n '/CPU per request/,$p' "$work/table1"

echo
echo "== 2. one, two and three servers on one PostgreSQL (48 clients in all)"
step "fill 1000 messages"
fill_pg 1000
ports=() pids=()
for i in 1 2 3; do
  start "multi$i" "$url"
  ports+=("$started_port") pids+=("$started_pid")
done
"${drive[@]}" once --port "${ports[0]}" --sources 127.0.0.2/1 --method PUT \
  --path /username --body '{"username":"viewer"}' >/dev/null || true
rows2=()
printf '%-34s %-16s %-16s %-16s\n' workload "1 server" "2 servers" "3 servers"
# spread LABEL N ARGS...: N drivers at once, one per server, 48/N
# connections each; prints the summed rps (median of the rounds).
spread() {
  local n=$1
  shift
  local per=$((48 / n)) results=() round i
  for round in $(seq "$rounds"); do
    local files=() drivers=()
    for ((i = 0; i < n; i++)); do
      "${drive[@]}" closed --port "${ports[i]}" --connections "$per" \
        --threads "$(( per < 4 ? per : 4 ))" "$@" \
        --sources "127.0.$((4 + i)).1/$per" >"$out.spread$i" &
      drivers+=("$!")
      files+=("$out.spread$i")
    done
    for pid in "${drivers[@]}"; do wait "$pid" || true; done
    local total=0
    for f in "${files[@]}"; do total=$(sum "$total" "$(get rps "$f")"); done
    results+=("$total")
  done
  median "${results[@]}"
}
for i in 0 1 2; do
  "${drive[@]}" once --port "${ports[0]}" --sources "127.0.$((4 + i)).1/48" --method PUT \
    --path /username --body "{\"username\":\"spread${i}_%d\"}" >/dev/null
done
post_line=() page_line=()
for n in 1 2 3; do
  step "posting, $n servers"
  post_line+=("$(spread "$n" --method PUT --path /messages \
    --body '{"message":"hello from the bench"}' --seconds 1)")
done
fill_pg 1000
for n in 1 2 3; do
  step "message page, $n servers"
  page_line+=("$(spread "$n" --path /messages --seconds 2)")
done
# nginx in front of the first N servers: round robin, not sticky, idle
# connections to them kept; sets nginx_port and nginx_pid.
start_nginx() {
  local n=$1 i
  mkdir -p "$work/nginx"
  nginx_port=$("${drive[@]}" freeport)
  {
    echo "worker_processes 4; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;"
    echo "events { worker_connections 16384; }"
    echo "http { access_log off; keepalive_requests 100000000; keepalive_timeout 300s;"
    echo "  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;"
    echo "  fastcgi_temp_path $work/nginx/fastcgi; uwsgi_temp_path $work/nginx/uwsgi;"
    echo "  scgi_temp_path $work/nginx/scgi;"
    echo "  upstream parley {"
    for ((i = 0; i < n; i++)); do echo "    server 127.0.0.1:${ports[i]};"; done
    echo "    keepalive 64; }"
    echo "  server { listen 127.0.0.1:$nginx_port; gzip off; proxy_http_version 1.1;"
    echo "    proxy_set_header Connection \"\"; proxy_set_header Host \$host;"
    echo "    proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;"
    echo "    location / { proxy_pass http://parley; proxy_next_upstream off; } } }"
  } >"$work/nginx/nginx.conf"
  "$nginx_bin" -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    -g 'daemon off;' >"$work/nginx/out" 2>&1 &
  nginx_pid=$!
  "${drive[@]}" wait --port "$nginx_port" --seconds 10 ||
    { echo "nginx did not start"; cat "$work/nginx/error.log"; exit 1; }
}
stop_nginx() {
  kill -TERM "$nginx_pid" 2>/dev/null
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}
sim_line=()
fill_pg 1000
for n in 1 2 3; do
  step "simulated browsers through nginx, $n servers"
  start_nginx "$n"
  sim_line+=("$(sim "$nginx_port" "nginx$n" 3000 "${pids[@]:0:$n}")")
  stop_nginx
done
printf '%s\n' "3000 simulated browsers through nginx:" "${sim_line[@]}"
rows2+=("| PUT /messages, 48 clients (req/s) | ${post_line[0]} | ${post_line[1]} | ${post_line[2]} |")
rows2+=("| GET /messages 1k, 48 conn (pages/s) | ${page_line[0]} | ${page_line[1]} | ${page_line[2]} |")
rows2+=("| 3000 simulated browsers through nginx, 1k msgs | ${sim_line[0]} | ${sim_line[1]} | ${sim_line[2]} |")
printf '%-34s %-16s %-16s %-16s\n' "PUT /messages (req/s)" "${post_line[@]}"
printf '%-34s %-16s %-16s %-16s\n' "GET /messages 1k (pages/s)" "${page_line[@]}"

room
{
  cat "$work/table1"
  echo
  echo "| one PostgreSQL | 1 server | 2 servers | 3 servers |"
  echo "|---|---|---|---|"
  printf '%s\n' "${rows2[@]}"
  echo
  cat "$work/table3"
  echo
  echo "$(nproc) cores, $rounds rounds, $(date -u '+%Y-%m-%d %H:%M UTC')"
} >"$build/bench-cluster-results.md"
echo "== tables written to $build/bench-cluster-results.md"
