#!/usr/bin/env bash
# The benchmark run: builds Release with the benchmarks (in build-bench, or
# $BENCH_BUILD_DIR), starts the server and nginx on loopback ports with a
# temporary configuration, runs every workload against both and the raw
# SQLite anchor, and prints each figure beside its anchor with their ratio.
# Then runs the in-process benchmarks (compression cost, message page cost).
# Bounded: every step has its own time limit and the whole run stops itself
# after $BENCH_TIME_LIMIT seconds (default 900). The server and nginx are
# stopped by pid on exit, failure or interrupt. The table is also written
# to $BENCH_BUILD_DIR/bench-results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BENCH_BUILD_DIR:-$root/build-bench}
limit=${BENCH_TIME_LIMIT:-900}
secs=${BENCH_SECONDS:-5}  # length of one throughput measurement

# nginx is the anchor of the page file workloads: install it when missing.
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx >/dev/null
  else
    echo "nginx is missing: sudo apt-get install -y nginx"
    exit 1
  fi
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

echo "== build (Release) in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPARLEY_BUILD_BENCH=ON \
  -DPARLEY_BUILD_TESTS=OFF >"$root/.bench-configure.log" 2>&1 ||
  { cat "$root/.bench-configure.log"; exit 1; }
rm -f "$root/.bench-configure.log"
cmake --build "$build" -j"$(nproc)" --target parley load_driver raw_sqlite \
  gzip_cost_bench message_page_bench >"$build/bench-build.log" 2>&1 ||
  { grep -E -A5 'error' "$build/bench-build.log" | head -60; exit 1; }

work=$(mktemp -d /tmp/parley-bench.XXXXXX)
server_pid=""
nginx_pid=""
watchdog_pid=""
# Stops what this run started, by pid: the server, nginx's master (which
# takes its workers along) and the watchdog.
cleanup() {
  set +e
  trap - EXIT INT TERM
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  if [ -n "$nginx_pid" ]; then kill -TERM "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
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
ulimit -n 65536 2>/dev/null || true

drive=("$build/load_driver")
raw=("$build/raw_sqlite")
db=$work/chat.db

# The page files: the bundled ones, the script padded to 20 KiB.
mkdir -p "$work/www" "$work/nginx"
chmod 755 "$work" "$work/www"  # nginx's workers do not run as root
cp deploy/index.html deploy/root.css deploy/messages.html "$work/www/"
{
  head -c 20000 deploy/root.js
  pad=$((20480 - $(head -c 20000 deploy/root.js | wc -c) - 1))
  printf '\n//%*s' $((pad - 3)) ''
} >"$work/www/root.js"
echo >>"$work/www/root.js"
[ "$(wc -c <"$work/www/root.js")" -eq 20480 ] || { echo "bad script size"; exit 1; }
chmod 644 "$work"/www/*
# As on a deployed server, the files last changed a while ago: the server
# reads a file changed within the last two seconds anew on every request.
touch -d '-1 minute' "$work"/www/*

port=$("${drive[@]}" freeport)
nport=$("${drive[@]}" freeport)
while [ "$nport" = "$port" ]; do nport=$("${drive[@]}" freeport); done

cat >"$work/parley.json" <<EOF
{"server": {"ipAddress": "127.0.0.1", "port": $port},
 "paths": {"databasePath": "$db",
           "indexHtmlPath": "$work/www/index.html",
           "indexJsPath": "$work/www/root.js",
           "indexCssPath": "$work/www/root.css",
           "messagesHtmlPath": "$work/www/messages.html"},
 "options": {"nameMaxLength": 32}}
EOF
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/javascript js; text/html html; text/css css; }
  server { listen 127.0.0.1:$nport; root $work/www; }
}
EOF

"$build/parley" "$work/parley.json" >"$work/parley.out" 2>&1 &
server_pid=$!
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' \
  >"$work/nginx/out" 2>&1 &
nginx_pid=$!
"${drive[@]}" wait --port "$port" --seconds 10 || { echo "server did not start"; cat "$work/parley.out"; exit 1; }
"${drive[@]}" wait --port "$nport" --seconds 10 || { echo "nginx did not start"; cat "$work/nginx/error.log"; exit 1; }

# get KEY FILE: the value of KEY=... in FILE.
get() { sed -n "s/^$1=//p" "$2" | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
rows=()
declare -A m_srv m_anc
row() { rows+=("| $1 | $2 | $3 | $4 | $5 |"); printf '%-46s %-22s %-22s %-7s %s\n' "$1" "$2" "$3" "$4" "$5"; }
out=$work/out
step() { echo "-- $*" >&2; }

echo "== workloads (server on :$port, nginx on :$nport, $(nproc) cores)"
printf '%-46s %-22s %-22s %-7s %s\n' workload server anchor ratio goal

# The viewer of the message page is a registered user (zone America/New_York).
"${drive[@]}" once --port "$port" --sources 127.0.0.2/1 --method PUT \
  --path /username --body '{"username":"viewer"}' >/dev/null

# 1. and 2. GET /root.js: 64 keep-alive connections from 8 client
#    addresses, then one connection. Server and nginx take turns, seven
#    rounds of a second at 64 connections and three at one; each side's
#    median is shown, and the ratio is the median of the rounds' ratios.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# pair_ratio "A1 A2 ..." "B1 B2 ...": the median of the rounds' own ratios
# Ai / Bi. Each round's pair ran within seconds of each other, so what the
# machine's other tenants take hits both sides of a pair alike, while it
# can move the whole level of the next round.
pair_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    n = split(a, x, " "); split(b, y, " "); k = 0
    for (i = 1; i <= n; i++) if (y[i] > 0) r[++k] = x[i] / y[i]
    if (k == 0) { print "n/a"; exit }
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
    printf "%.2f", r[int((k + 1) / 2)] }'
}
js=(--path /root.js --seconds "$(( (secs + 2) / 3 ))")
js64=(--path /root.js --seconds 1)
many=(--connections 64 --threads 8 --sources 127.0.0.2/8)
step "root.js, 64 connections"
"${drive[@]}" closed --port "$port" "${many[@]}" --path /root.js --seconds 1 >/dev/null  # warm-up
"${drive[@]}" closed --port "$nport" "${many[@]}" --path /root.js --seconds 1 >/dev/null
a=() b=()
for round in $(seq 7); do
  "${drive[@]}" closed --port "$port" "${many[@]}" "${js64[@]}" >"$out.js64"
  "${drive[@]}" closed --port "$nport" "${many[@]}" "${js64[@]}" >"$out.njs64"
  a+=("$(get rps "$out.js64")") b+=("$(get rps "$out.njs64")")
done
r=$(pair_ratio "${a[*]}" "${b[*]}")
a=$(median "${a[@]}") b=$(median "${b[@]}")
row "GET /root.js, 64 conn (req/s)" "$a" "nginx $b" "$r" ">= 1.0"

step "root.js, 1 connection"
a=() b=()
for round in 1 2 3; do
  "${drive[@]}" closed --port "$port" "${js[@]}" >"$out.js1"
  "${drive[@]}" closed --port "$nport" "${js[@]}" >"$out.njs1"
  a+=("$(get p50_ms "$out.js1")") b+=("$(get p50_ms "$out.njs1")")
done
r=$(pair_ratio "${a[*]}" "${b[*]}")
a=$(median "${a[@]}") b=$(median "${b[@]}")
row "GET /root.js, 1 conn (p50 ms)" "$a" "nginx $b" "$r" "<= 1.0"

# 3. GET /messages with 1k, 10k, 100k messages, one connection. The server
#    and the raw listing take turns, three or five rounds each, and the
#    median of the rounds' medians is kept: the machine's noise then hits
#    both alike.
for n in 1000 10000 100000; do
  step "messages, $n"
  "${raw[@]}" fill "$n" --db "$db" >/dev/null
  # More, shorter rounds for the small pages: the raw listing's speed
  # moves with the core it lands on, by up to a factor of two.
  if [ "$n" -ge 100000 ]; then s=$secs rounds=3; else s=1 rounds=5; fi
  srv=() anc=() us=()
  for round in $(seq "$rounds"); do
    "${drive[@]}" closed --port "$port" --path /messages --seconds "$s" >"$out.m$n"
    "${raw[@]}" list --db "$db" --seconds "$s" >"$out.rm$n"
    srv+=("$(get p50_ms "$out.m$n")")
    anc+=("$(get median_ms "$out.rm$n")")
  done
  m_srv[$n]=$(median "${srv[@]}")
  m_anc[$n]=$(median "${anc[@]}")
  row "GET /messages, $n msgs (p50 ms)" "${m_srv[$n]}" "raw ${m_anc[$n]}" \
    "$(pair_ratio "${srv[*]}" "${anc[*]}")" "<= 1.5"
done
for n in 1000 10000 100000; do
  row "  per message, $n msgs (us)" \
    "$(awk -v t="${m_srv[$n]}" -v n=$n 'BEGIN { printf "%.2f", t * 1000 / n }')" \
    "raw $(awk -v t="${m_anc[$n]}" -v n=$n 'BEGIN { printf "%.2f", t * 1000 / n }')" "" "flat"
done

# 4. GET /messages/length with 100k messages.
step "messages/length, 100000"
"${drive[@]}" closed --port "$port" --path /messages/length --seconds "$secs" >"$out.len"
"${raw[@]}" count --db "$db" --seconds "$secs" >"$out.rlen"
row "GET /messages/length, 100k (p50 ms)" "$(get p50_ms "$out.len")" "raw $(get median_ms "$out.rlen")" \
  "$(ratio "$(get p50_ms "$out.len")" "$(get median_ms "$out.rlen")")" "<= 1.2"

# 5. GET /messages with 1k messages, 64 connections, against the raw listing
#    on as many threads as cores. They take turns, three rounds each, and
#    the medians are kept: what the machine's other tenants leave of its
#    cores moves from one minute to the next.
step "messages, 1000, 64 connections"
"${raw[@]}" fill 1000 --db "$db" >/dev/null
srv=() anc=()
for round in 1 2 3; do
  "${drive[@]}" closed --port "$port" --connections 64 --threads 4 --sources 127.0.0.2/1 \
    --path /messages --seconds "$(( (secs + 2) / 3 ))" --pid "$server_pid" >"$out.m64"
  "${raw[@]}" list-threads --db "$db" --threads "$(nproc)" --seconds "$(( (secs + 2) / 3 ))" >"$out.rm64"
  srv+=("$(get rps "$out.m64")") anc+=("$(get per_second "$out.rm64")")
done
r=$(pair_ratio "${srv[*]}" "${anc[*]}")
a=$(median "${srv[@]}") b=$(median "${anc[@]}")
row "GET /messages 1k, 64 conn (pages/s)" "$a" "raw $b ($(nproc) thr)" "$r" ">= 0.8"

# 6. GET /users with 200 present, named clients.
step "users, 200 present"
"${drive[@]}" once --port "$port" --sources 127.0.1.1/200 --method PUT --path /username \
  --body '{"username":"guest%d"}' >/dev/null
"${drive[@]}" once --port "$port" --sources 127.0.1.1/200 --path /ping >/dev/null
"${drive[@]}" closed --port "$port" --sources 127.0.1.1/1 --path /users --seconds 3 >"$out.users"
"${raw[@]}" lookups --db "$db" --sources 127.0.1.1/200 --seconds 3 >"$out.rusers"
row "GET /users, 200 present (p50 ms)" "$(get p50_ms "$out.users")" \
  "raw $(get median_ms "$out.rusers") (200 look-ups)" \
  "$(ratio "$(get p50_ms "$out.users")" "$(get median_ms "$out.rusers")")" "<= 2.0"

# 7. PUT /messages from 1 and 32 registered clients, against the raw insert
#    loop on one connection (and, for the record, on 16 at once). All three
#    take turns, five rounds of a second each; each side's median is shown,
#    and the ratios are the medians of the rounds' ratios: the disk's flush
#    rate, which all of them follow, moves from second to second.
step "PUT /messages"
"${drive[@]}" once --port "$port" --sources 127.0.2.1/32 --method PUT --path /username \
  --body '{"username":"poster%d"}' >/dev/null
put=(--method PUT --path /messages --body '{"message":"hello from the bench"}'
     --seconds 1)
rawins=() put1=() put32=() failed1=0 failed32=0
for round in $(seq 5); do
  "${raw[@]}" insert --db "$work/raw.db" --connections 1 --seconds 1 >"$out.rins1"
  "${drive[@]}" closed --port "$port" --sources 127.0.2.1/1 "${put[@]}" >"$out.put1"
  "${drive[@]}" closed --port "$port" --sources 127.0.2.1/32 --connections 32 "${put[@]}" >"$out.put32"
  rawins+=("$(get per_second "$out.rins1")")
  put1+=("$(get rps "$out.put1")") put32+=("$(get rps "$out.put32")")
  failed1=$((failed1 + $(get failed "$out.put1")))
  failed32=$((failed32 + $(get failed "$out.put32")))
done
r1=$(pair_ratio "${put1[*]}" "${rawins[*]}") r32=$(pair_ratio "${put32[*]}" "${rawins[*]}")
rawins=$(median "${rawins[@]}") put1=$(median "${put1[@]}") put32=$(median "${put32[@]}")
"${raw[@]}" insert --db "$work/raw.db" --connections 16 --seconds "$secs" >"$out.rins16"
row "PUT /messages, 1 client (req/s)" "$put1 ($failed1 failed)" "raw $rawins" \
  "$r1" ">= 0.8, 0 failed"
row "PUT /messages, 32 clients (req/s)" "$put32 ($failed32 failed)" "raw $rawins" \
  "$r32" ">= 0.8, 0 failed"
row "  raw, 16 connections at once (inserts/s)" "" \
  "raw $(get per_second "$out.rins16") ($(get failed "$out.rins16") failed)" "" "(reference)"

# 8. 1,000 browsers polling /messages/length every second and /ping every
#    3 s, 10k messages.
step "1000 browsers"
"${raw[@]}" fill 10000 --db "$db" >/dev/null
"${drive[@]}" browsers --port "$port" --sources 127.0.8.1/1000 --connections 1000 --threads 4 \
  --path /messages/length --period-ms 1000 --path2 /ping --period2-ms 3000 \
  --seconds $((secs * 3)) --pid "$server_pid" >"$out.browsers"
row "1000 browsers, 10k msgs (p99 ms)" \
  "$(get p99_ms "$out.browsers") (p50 $(get p50_ms "$out.browsers"), $(get failed "$out.browsers") failed)" \
  "CPU $(awk -v c="$(get cpu_cores "$out.browsers")" 'BEGIN { printf "%.0f%%", c * 100 }') of a core" \
  "" "p99 < 50"

# 9. Resident memory per idle keep-alive connection.
step "idle connections"
"${drive[@]}" idle --port "$port" --sources 127.0.16.1/100 --connections 1000 --threads 4 \
  --path /ping --seconds 20 --pid "$server_pid" >"$out.idle"
row "idle keep-alive conn (KiB RSS each)" "$(get kib_per_connection "$out.idle")" \
  "($(get connections "$out.idle") conns, +$(get threads_added "$out.idle") threads)" "" "<= 64"

{
  echo "| workload | server | anchor | ratio | goal |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "$(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"
} >"$build/bench-results.md"

echo "== in-process: compression cost and message page cost"
"$build/gzip_cost_bench" --benchmark_min_time=0.3
"$build/message_page_bench" --benchmark_min_time=0.5
echo "== table written to $build/bench-results.md"
