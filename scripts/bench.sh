#!/usr/bin/env bash
# The benchmark run: builds Release with the benchmarks (in build-bench, or
# $BENCH_BUILD_DIR), starts the server and nginx on loopback ports with a
# temporary configuration, runs every workload against both and the raw
# SQLite anchor, and prints each figure beside its anchor with their ratio.
# Then runs the in-process benchmarks (compression cost, message page cost).
# Every workload with a reply body runs plain and with Accept-Encoding: gzip.
#
# Sections ($BENCH_SECTIONS, names separated by spaces; default "all"):
#   files     GET /root.js at 64 and 1 connections against nginx
#   messages  GET /messages at 1k, 10k, 100k messages against the raw listing
#   floor     GET /messages at 1k messages only (a part of messages)
#   count     GET /messages/length at 100k
#   list64    GET /messages 1k at 64 connections against the raw listing
#   users     GET /users with 200 present
#   posts     PUT /messages from 1 and 32 clients against the raw insert loop
#   browsers  1000 clients polling the count and /ping
#   idle      resident memory per idle connection
#   base      the server beside today's ($BENCH_BASE_REF, default 75ea045:
#             main before replies came from memory; built from its own
#             tree in $BENCH_BASE_DIR, default build-base)
#   sim       simulated browsers (the shipped page) against nginx serving
#             the same replies as static precompressed files
#   presence  GET /users and POST /ping with 1k, 5k, 20k present
#   threads   the server's threads, memory, p99 and time waiting for a core
#             under 5k, 10k, 15.6k simulated browsers, whatever their p99
#   push      N simulated browsers, each on its own address, loading
#             /history and holding one /events stream, one post a second
#             with its send time in the content, 100k messages of history:
#             delivery p99, CPU, memory and threads, beside nginx with the
#             nchan module holding N subscribers, one message published a
#             second ($BENCH_PUSH_COUNTS, default "1000 5000 10000 19500")
#   inproc    the in-process benchmarks
#   goals     short for "files floor base sim", the rows of the goals
# The goals table is printed at the end with what the run measured of it.
#
# Bounded: every step has its own time limit and the whole run stops itself
# after $BENCH_TIME_LIMIT seconds (default 2400). $BENCH_SERVER names
# another server binary to measure in place of the one built (an earlier
# commit's, say). The servers and nginx are
# stopped by pid on exit, failure or interrupt. The tables are also written
# to $BENCH_BUILD_DIR/bench-results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BENCH_BUILD_DIR:-$root/build-bench}
limit=${BENCH_TIME_LIMIT:-2400}
secs=${BENCH_SECONDS:-5}  # length of one throughput measurement
sections=" ${BENCH_SECTIONS:-all} "
sections=${sections/ goals / files floor base sim }
# want NAME: whether section NAME runs.
want() { [[ $sections == *" all "* || $sections == *" $1 "* ]]; }
server_bin=${BENCH_SERVER:-$build/parley}
base_dir=${BENCH_BASE_DIR:-$root/build-base}
base_ref=${BENCH_BASE_REF:-75ea045}
# The simulated browsers' counts, searched upwards until p99 reaches 100 ms.
sim_counts=${BENCH_SIM_COUNTS:-1000 2000 5000 10000 15600 19500}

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
cmake --build "$build" -j"$(nproc)" --target parley load_driver push_driver raw_sqlite \
  gzip_cost_bench message_page_bench >"$build/bench-build.log" 2>&1 ||
  { grep -E -A5 'error' "$build/bench-build.log" | head -60; exit 1; }
if want base; then
  # Today's server, from its own tree: the sources of $base_ref.
  scripts/build_commit.sh "$base_ref" "$base_dir"
fi

work=$(mktemp -d /tmp/parley-bench.XXXXXX)
server_pid=""
base_pid=""
nginx_pid=""
nchan_pid=""
watchdog_pid=""
# Stops what this run started, by pid: the servers, nginx's master (which
# takes its workers along) and the watchdog.
cleanup() {
  set +e
  trap - EXIT INT TERM
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  if [ -n "$base_pid" ]; then kill "$base_pid" 2>/dev/null; wait "$base_pid" 2>/dev/null; fi
  if [ -n "$nginx_pid" ]; then kill -TERM "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
  if [ -n "$nchan_pid" ]; then kill -TERM "$nchan_pid" 2>/dev/null; wait "$nchan_pid" 2>/dev/null; fi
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
# The soft descriptor limit raised to the hard one (20,000 on this machine,
# which cannot raise it), for the servers, nginx and the driver alike.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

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

# newport VAR: sets VAR to a free port not given out before in this run.
given=" "
newport() {
  local p
  p=$("${drive[@]}" freeport)
  while [[ $given == *" $p "* ]]; do p=$("${drive[@]}" freeport); done
  given+="$p "
  printf -v "$1" '%s' "$p"
}
newport port
newport bport  # today's server
newport nport  # nginx: the page files, plain or compressed at level 6
newport sport  # nginx: the simulated browsers' replies as static files
proxy=127.0.0.250  # the trusted proxy of the presence rows

for p in "$port" "$bport"; do
  cat >"$work/parley-$p.json" <<EOF
{"server": {"ipAddress": "127.0.0.1", "port": $p, "trustedProxies": ["$proxy"]},
 "paths": {"databasePath": "$db",
           "indexHtmlPath": "$work/www/index.html",
           "indexJsPath": "$work/www/root.js",
           "indexCssPath": "$work/www/root.css",
           "messagesHtmlPath": "$work/www/messages.html"},
 "options": {"nameMaxLength": 32}}
EOF
done
# The anchor of the simulated browsers ($sport): every reply the page asks
# for, as the server gave it, plain and compressed (each .gz beside its
# file, sent by gzip_static: nginx compresses nothing per request); the
# writes answered as the server answers them. The driver rewrites the
# count's files after each post, and the presence list is the server's at
# the same number of browsers.
static=$work/static
mkdir -p "$static/messages" "$static/username"
chmod 755 "$static" "$static/messages" "$static/username"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
worker_rlimit_nofile 20000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 20000; }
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
  # The page files: plain, or compressed for each request (level 6).
  server {
    listen 127.0.0.1:$nport; root $work/www;
    gzip on; gzip_comp_level 6; gzip_types application/javascript text/css;
  }
  server {
    listen 127.0.0.1:$sport; root $static; gzip_static on;
    default_type application/json;
    location = / { try_files /index.html =404; }
    location = /messages {
      if (\$request_method = PUT) {
        return 200 '{"from":"b0","status":"Message received"}\n';
      }
      default_type text/html;
      alias $static/messages.page;
    }
    location = /username { return 200 '{"status":"Username registered"}\n'; }
    location = /timezone { return 200 '{"status":"success"}\n'; }
    location = /ping { return 200 ''; }
  }
}
EOF

"$server_bin" "$work/parley-$port.json" >"$work/parley.out" 2>&1 &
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
goals=()
declare -A m_srv m_anc m_gz
row() { rows+=("| $1 | $2 | $3 | $4 | $5 |"); printf '%-46s %-22s %-22s %-7s %s\n' "$1" "$2" "$3" "$4" "$5"; }
# goal WORKLOAD MEASURED GOAL: a row of the goals table.
goal() { goals+=("| $1 | $2 | $3 |"); }
out=$work/out
step() { echo "-- $*" >&2; }
gz=(--header "Accept-Encoding: gzip, deflate, br")
uptime_at() { echo "$1: $(uptime | sed 's/.*load average/load average/')"; }
loads=("$(uptime_at start)")

echo "== workloads ($server_bin on :$port, nginx on :$nport, $(nproc) cores; sections:$sections)"
printf '%-46s %-22s %-22s %-7s %s\n' workload server anchor ratio goal

# The viewer of the message page is a registered user (zone America/New_York).
"${drive[@]}" once --port "$port" --sources 127.0.0.2/1 --method PUT \
  --path /username --body '{"username":"viewer"}' >/dev/null
"${drive[@]}" once --port "$port" --sources 127.0.0.2/1 --method POST \
  --path /timezone --body '{"timezone":"America/New_York"}' >/dev/null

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

# 1. and 2. GET /root.js: 64 keep-alive connections from 8 client
#    addresses, then one connection, plain and compressed. The server and
#    nginx take turns, seven rounds of a second at 64 connections and three
#    at one; each side's median is shown, and the ratio is the median of
#    the rounds' ratios. nginx compresses each reply at level 6, as
#    deployed; the server's own plain rate is the other anchor of its
#    compressed one.
if want files; then
  js=(--path /root.js --seconds "$(( (secs + 2) / 3 ))")
  js64=(--path /root.js --seconds 1)
  many=(--connections 64 --threads 8 --sources 127.0.0.2/8)
  step "root.js, 64 connections"
  "${drive[@]}" closed --port "$port" "${many[@]}" --path /root.js --seconds 1 >/dev/null  # warm-up
  "${drive[@]}" closed --port "$nport" "${many[@]}" --path /root.js --seconds 1 >/dev/null
  a=() b=() ag=() bg=()
  for round in $(seq 7); do
    "${drive[@]}" closed --port "$port" "${many[@]}" "${js64[@]}" >"$out.js64"
    "${drive[@]}" closed --port "$nport" "${many[@]}" "${js64[@]}" >"$out.njs64"
    "${drive[@]}" closed --port "$port" "${many[@]}" "${js64[@]}" "${gz[@]}" >"$out.gjs64"
    "${drive[@]}" closed --port "$nport" "${many[@]}" "${js64[@]}" "${gz[@]}" >"$out.gnjs64"
    a+=("$(get rps "$out.js64")") b+=("$(get rps "$out.njs64")")
    ag+=("$(get rps "$out.gjs64")") bg+=("$(get rps "$out.gnjs64")")
  done
  r=$(pair_ratio "${a[*]}" "${b[*]}")
  rg=$(pair_ratio "${ag[*]}" "${bg[*]}")
  rown=$(pair_ratio "${ag[*]}" "${a[*]}")
  row "GET /root.js, 64 conn (req/s)" "$(median "${a[@]}")" "nginx $(median "${b[@]}")" "$r" ">= 1.0"
  row "GET /root.js gzip, 64 conn (req/s)" "$(median "${ag[@]}")" \
    "nginx gzip 6 $(median "${bg[@]}")" "$rg" ">= 3"
  row "  gzip against its own plain rate" "$(median "${ag[@]}")" \
    "plain $(median "${a[@]}")" "$rown" ">= 0.9"
  goal "GET /root.js gzip, 64 conn, vs nginx gzip level 6" "$rg" ">= 3×"
  goal "GET /root.js gzip vs the server's own plain rate" "$rown" ">= 0.9×"

  step "root.js, 1 connection"
  for enc in plain gzip; do
    e=(); [ "$enc" = gzip ] && e=("${gz[@]}")
    a=() b=()
    for round in 1 2 3; do
      "${drive[@]}" closed --port "$port" "${js[@]}" ${e[@]+"${e[@]}"} >"$out.js1"
      "${drive[@]}" closed --port "$nport" "${js[@]}" ${e[@]+"${e[@]}"} >"$out.njs1"
      a+=("$(get p50_ms "$out.js1")") b+=("$(get p50_ms "$out.njs1")")
    done
    label="GET /root.js, 1 conn (p50 ms)"; anchor=nginx
    [ "$enc" = gzip ] && label="GET /root.js gzip, 1 conn (p50 ms)" anchor="nginx gzip 6"
    row "$label" "$(median "${a[@]}")" "$anchor $(median "${b[@]}")" \
      "$(pair_ratio "${a[*]}" "${b[*]}")" "<= 1.0"
  done
fi

# 3. GET /messages with 1k, 10k, 100k messages, one connection, plain and
#    compressed. The server and the raw listing take turns, three or five
#    rounds each, and the median of the rounds' medians is kept: the
#    machine's noise then hits both alike. The page is the same state each
#    time: from the second request on, it comes from memory.
counts=""
if want messages; then counts="1000 10000 100000"; elif want floor; then counts=1000; fi
for n in $counts; do
  step "messages, $n"
  "${raw[@]}" fill "$n" --db "$db" >/dev/null
  # More, shorter rounds for the small pages: the raw listing's speed
  # moves with the core it lands on, by up to a factor of two.
  if [ "$n" -ge 100000 ]; then s=$secs rounds=3; else s=1 rounds=5; fi
  srv=() anc=() sgz=()
  for round in $(seq "$rounds"); do
    "${drive[@]}" closed --port "$port" --path /messages --seconds "$s" >"$out.m$n"
    "${drive[@]}" closed --port "$port" --path /messages --seconds "$s" "${gz[@]}" >"$out.gm$n"
    "${raw[@]}" list --db "$db" --seconds "$s" >"$out.rm$n"
    srv+=("$(get p50_ms "$out.m$n")")
    sgz+=("$(get p50_ms "$out.gm$n")")
    anc+=("$(get median_ms "$out.rm$n")")
  done
  m_srv[$n]=$(median "${srv[@]}")
  m_gz[$n]=$(median "${sgz[@]}")
  m_anc[$n]=$(median "${anc[@]}")
  rp=$(pair_ratio "${srv[*]}" "${anc[*]}") rz=$(pair_ratio "${sgz[*]}" "${anc[*]}")
  row "GET /messages, $n msgs (p50 ms)" "${m_srv[$n]}" "raw ${m_anc[$n]}" "$rp" "<= 1.5"
  row "GET /messages gzip, $n msgs (p50 ms)" "${m_gz[$n]}" "raw ${m_anc[$n]}" "$rz" "<= 1.5"
  if [ "$n" -eq 1000 ]; then
    goal "GET /messages 1k msgs, 1 conn, unchanged state, p50 vs the raw floor" \
      "$rp plain, $rz gzip (${m_srv[$n]} / ${m_gz[$n]} against ${m_anc[$n]} ms)" "<= 0.1×"
  fi
done
if want messages; then
  for n in 1000 10000 100000; do
    row "  per message, $n msgs (us)" \
      "$(awk -v t="${m_srv[$n]}" -v n=$n 'BEGIN { printf "%.3f", t * 1000 / n }')" \
      "raw $(awk -v t="${m_anc[$n]}" -v n=$n 'BEGIN { printf "%.2f", t * 1000 / n }')" "" "flat"
  done
fi

# 4. GET /messages/length with 100k messages.
if want count; then
  step "messages/length, 100000"
  "${raw[@]}" fill 100000 --db "$db" >/dev/null
  "${drive[@]}" closed --port "$port" --path /messages/length --seconds "$secs" >"$out.len"
  "${drive[@]}" closed --port "$port" --path /messages/length --seconds "$secs" "${gz[@]}" >"$out.glen"
  "${raw[@]}" count --db "$db" --seconds "$secs" >"$out.rlen"
  row "GET /messages/length, 100k (p50 ms)" "$(get p50_ms "$out.len")" "raw $(get median_ms "$out.rlen")" \
    "$(ratio "$(get p50_ms "$out.len")" "$(get median_ms "$out.rlen")")" "<= 1.2"
  row "GET /messages/length gzip, 100k (p50 ms)" "$(get p50_ms "$out.glen")" "raw $(get median_ms "$out.rlen")" \
    "$(ratio "$(get p50_ms "$out.glen")" "$(get median_ms "$out.rlen")")" "<= 1.2"
fi

# 5. GET /messages with 1k messages, 64 connections, against the raw listing
#    on as many threads as cores. They take turns, three rounds each, and
#    the medians are kept: what the machine's other tenants leave of its
#    cores moves from one minute to the next.
if want list64; then
  step "messages, 1000, 64 connections"
  "${raw[@]}" fill 1000 --db "$db" >/dev/null
  srv=() anc=() sgz=()
  for round in 1 2 3; do
    m64=(--port "$port" --connections 64 --threads 4 --sources 127.0.0.2/1
         --path /messages --seconds "$(( (secs + 2) / 3 ))" --pid "$server_pid")
    "${drive[@]}" closed "${m64[@]}" >"$out.m64"
    "${drive[@]}" closed "${m64[@]}" "${gz[@]}" >"$out.gm64"
    "${raw[@]}" list-threads --db "$db" --threads "$(nproc)" --seconds "$(( (secs + 2) / 3 ))" >"$out.rm64"
    srv+=("$(get rps "$out.m64")") sgz+=("$(get rps "$out.gm64")") anc+=("$(get per_second "$out.rm64")")
  done
  row "GET /messages 1k, 64 conn (pages/s)" "$(median "${srv[@]}")" "raw $(median "${anc[@]}") ($(nproc) thr)" \
    "$(pair_ratio "${srv[*]}" "${anc[*]}")" ">= 0.8"
  row "GET /messages gzip 1k, 64 conn (pages/s)" "$(median "${sgz[@]}")" "raw $(median "${anc[@]}") ($(nproc) thr)" \
    "$(pair_ratio "${sgz[*]}" "${anc[*]}")" ">= 0.8"
fi

# 6. GET /users with 200 present, named clients.
if want users; then
  step "users, 200 present"
  "${drive[@]}" once --port "$port" --sources 127.0.1.1/200 --method PUT --path /username \
    --body '{"username":"guest%d"}' >/dev/null
  "${drive[@]}" once --port "$port" --sources 127.0.1.1/200 --path /ping >/dev/null
  "${drive[@]}" closed --port "$port" --sources 127.0.1.1/1 --path /users --seconds 3 >"$out.users"
  "${drive[@]}" closed --port "$port" --sources 127.0.1.1/1 --path /users --seconds 3 "${gz[@]}" >"$out.gusers"
  "${raw[@]}" lookups --db "$db" --sources 127.0.1.1/200 --seconds 3 >"$out.rusers"
  row "GET /users, 200 present (p50 ms)" "$(get p50_ms "$out.users")" \
    "raw $(get median_ms "$out.rusers") (200 look-ups)" \
    "$(ratio "$(get p50_ms "$out.users")" "$(get median_ms "$out.rusers")")" "<= 2.0"
  row "GET /users gzip, 200 present (p50 ms)" "$(get p50_ms "$out.gusers")" \
    "raw $(get median_ms "$out.rusers") (200 look-ups)" \
    "$(ratio "$(get p50_ms "$out.gusers")" "$(get median_ms "$out.rusers")")" "<= 2.0"
fi

# 7. PUT /messages from 1 and 32 registered clients, plain and compressed
#    replies, against the raw insert loop on one connection (and, for the
#    record, on 16 at once). All take turns, five rounds of a second each;
#    each side's median is shown, and the ratios are the medians of the
#    rounds' ratios: the disk's flush rate, which all of them follow, moves
#    from second to second.
if want posts; then
  step "PUT /messages"
  "${drive[@]}" once --port "$port" --sources 127.0.2.1/32 --method PUT --path /username \
    --body '{"username":"poster%d"}' >/dev/null
  put=(--method PUT --path /messages --body '{"message":"hello from the bench"}'
       --seconds 1)
  declare -A putv putf
  rawins=()
  for round in $(seq 5); do
    "${raw[@]}" insert --db "$work/raw.db" --connections 1 --seconds 1 >"$out.rins1"
    rawins+=("$(get per_second "$out.rins1")")
    for enc in plain gzip; do
      e=(); [ "$enc" = gzip ] && e=("${gz[@]}")
      for c in 1 32; do
        "${drive[@]}" closed --port "$port" --sources "127.0.2.1/$c" --connections "$c" \
          "${put[@]}" ${e[@]+"${e[@]}"} >"$out.put"
        putv[$enc$c]+="$(get rps "$out.put") "
        putf[$enc$c]=$(( ${putf[$enc$c]:-0} + $(get failed "$out.put") ))
      done
    done
  done
  "${raw[@]}" insert --db "$work/raw.db" --connections 16 --seconds "$secs" >"$out.rins16"
  for enc in plain gzip; do
    for c in 1 32; do
      label="PUT /messages"
      [ "$enc" = gzip ] && label+=" gzip"
      label+=", $c client"
      [ "$c" -gt 1 ] && label+="s"
      # shellcheck disable=SC2086
      row "$label (req/s)" "$(median ${putv[$enc$c]}) (${putf[$enc$c]} failed)" \
        "raw $(median "${rawins[@]}")" "$(pair_ratio "${putv[$enc$c]}" "${rawins[*]}")" \
        ">= 0.8, 0 failed"
    done
  done
  row "  raw, 16 connections at once (inserts/s)" "" \
    "raw $(get per_second "$out.rins16") ($(get failed "$out.rins16") failed)" "" "(reference)"
fi

# 8. 1,000 browsers polling /messages/length every second and /ping every
#    3 s, 10k messages.
if want browsers; then
  step "1000 browsers"
  "${raw[@]}" fill 10000 --db "$db" >/dev/null
  for enc in plain gzip; do
    e=(); [ "$enc" = gzip ] && e=("${gz[@]}")
    "${drive[@]}" browsers --port "$port" --sources 127.0.8.1/1000 --connections 1000 --threads 4 \
      --path /messages/length --period-ms 1000 --path2 /ping --period2-ms 3000 \
      --seconds $((secs * 3)) --pid "$server_pid" ${e[@]+"${e[@]}"} >"$out.browsers"
    label="1000 browsers, 10k msgs (p99 ms)"
    [ "$enc" = gzip ] && label="1000 browsers gzip, 10k msgs (p99 ms)"
    row "$label" \
      "$(get p99_ms "$out.browsers") (p50 $(get p50_ms "$out.browsers"), $(get failed "$out.browsers") failed)" \
      "CPU $(awk -v c="$(get cpu_cores "$out.browsers")" 'BEGIN { printf "%.0f%%", c * 100 }') of a core" \
      "" "p99 < 50"
  done
fi

# 9. Resident memory per idle keep-alive connection (no reply body is
#    involved: one row for both).
if want idle; then
  step "idle connections"
  "${drive[@]}" idle --port "$port" --sources 127.0.16.1/100 --connections 1000 --threads 4 \
    --path /ping --seconds 20 --pid "$server_pid" >"$out.idle"
  row "idle keep-alive conn (KiB RSS each)" "$(get kib_per_connection "$out.idle")" \
    "($(get connections "$out.idle") conns, +$(get threads_added "$out.idle") threads)" "" "<= 64"
fi

# 10. Beside today's server (main where this branch left it), on the same
#     files: GET /messages with 10k messages at 64 connections, and the
#     first GET /messages after a change (a post by the viewer, then the
#     page), each plain and compressed. They take turns, five rounds each;
#     the ratio is the median of the rounds' ratios.
if want base; then
  step "beside today's server"
  "$base_dir/out/parley" "$work/parley-$bport.json" >"$work/base.out" 2>&1 &
  base_pid=$!
  "${drive[@]}" wait --port "$bport" --seconds 10 || { echo "today's server did not start"; cat "$work/base.out"; exit 1; }
  "${raw[@]}" fill 10000 --db "$db" >/dev/null
  for enc in plain gzip; do
    e=(); [ "$enc" = gzip ] && e=("${gz[@]}")
    srv=() anc=()
    m64=(--connections 64 --threads 4 --sources 127.0.0.2/1 --path /messages --seconds 2)
    "${drive[@]}" closed --port "$port" "${m64[@]}" ${e[@]+"${e[@]}"} --seconds 1 >/dev/null  # warm-up
    for _ in $(seq 5); do
      "${drive[@]}" closed --port "$port" "${m64[@]}" ${e[@]+"${e[@]}"} >"$out.b64"
      "${drive[@]}" closed --port "$bport" "${m64[@]}" ${e[@]+"${e[@]}"} >"$out.bb64"
      srv+=("$(get rps "$out.b64")") anc+=("$(get rps "$out.bb64")")
    done
    r=$(pair_ratio "${srv[*]}" "${anc[*]}")
    label="GET /messages 10k, 64 conn (pages/s)"
    [ "$enc" = gzip ] && label="GET /messages gzip 10k, 64 conn (pages/s)"
    row "$label" "$(median "${srv[@]}")" "today $(median "${anc[@]}")" "$r" \
      "$([ "$enc" = gzip ] && echo ">= 10" || echo "(reference)")"
    [ "$enc" = gzip ] && goal "GET /messages 10k msgs, 64 conn, gzip, vs today's server" \
      "$r ($(median "${srv[@]}") against $(median "${anc[@]}") pages/s)" ">= 10×"
  done
  declare -A firstv
  for _ in $(seq 5); do
    for enc in plain gzip; do
      e=(); [ "$enc" = gzip ] && e=("${gz[@]}")
      for side in "$port" "$bport"; do
        "${raw[@]}" fill 1000 --db "$db" >/dev/null
        "${drive[@]}" changed --port "$side" --sources 127.0.0.2/1 --path /messages \
          --method PUT --path2 /messages --body '{"message":"a change"}' --seconds 1 \
          ${e[@]+"${e[@]}"} >"$out.first"
        firstv[$enc$side]+="$(get p50_ms "$out.first") "
      done
    done
  done
  first_goal=""
  for enc in plain gzip; do
    # shellcheck disable=SC2086
    r=$(pair_ratio "${firstv[$enc$port]}" "${firstv[$enc$bport]}")
    label="first GET /messages after a post, 1k (p50 ms)"
    [ "$enc" = gzip ] && label="first GET /messages gzip after a post, 1k (p50 ms)"
    # shellcheck disable=SC2086
    row "$label" "$(median ${firstv[$enc$port]})" "today $(median ${firstv[$enc$bport]})" "$r" "<= 1.1"
    first_goal+="$r $enc, "
  done
  goal "first GET /messages after a change, vs today (1k msgs, p50)" "${first_goal%, }" "<= 1.1×"
  kill "$base_pid"; wait "$base_pid" 2>/dev/null || true; base_pid=""
fi

# 11. Simulated browsers that behave as the shipped page does (the
#     driver's pages mode: every browser a visible tab on its own address
#     and keep-alive connection, with gzip; a tenth of them with a name,
#     posting one message per second in all), 1,000 messages stored. The
#     server and nginx with the same replies as static files take turns at
#     each number of browsers, upwards, each until its first step whose p99
#     reaches 100 ms or that has a failed or unanswered request. A step: 8
#     s of arrival and warm-up, 10 s measured.
# fetch PATH FILE: the server's reply to GET PATH, plain into FILE and,
# when the server compresses it, compressed into FILE.gz.
fetch() {
  curl -s --interface 127.0.0.9 -o "$2" "http://127.0.0.1:$port$1"
  rm -f "$2.gz"
  curl -s --interface 127.0.0.9 -H 'Accept-Encoding: gzip, deflate, br' -D "$2.head" \
    -o "$2.gz.tmp" "http://127.0.0.1:$port$1"
  if grep -qi '^content-encoding: gzip' "$2.head"; then mv "$2.gz.tmp" "$2.gz"; else rm -f "$2.gz.tmp"; fi
  rm -f "$2.head"
  chmod 644 "$2" "$2.gz" 2>/dev/null || true
}
if want sim; then
  step "simulated browsers"
  "${drive[@]}" wait --port "$sport" --seconds 10 || { echo "nginx did not start"; cat "$work/nginx/error.log"; exit 1; }
  "${raw[@]}" fill 1000 --db "$db" >/dev/null
  fetch / "$static/index.html"
  fetch /root.js "$static/root.js"
  fetch /root.css "$static/root.css"
  fetch /messages "$static/messages.page"
  fetch /messages/length "$static/messages/length"
  fetch /username/status "$static/username/status"
  # nginx sends the server's bytes: the compressed page as it was fetched.
  for f in messages.page.gz:/messages root.js.gz:/root.js; do
    cmp -s "$static/${f%%:*}" <(curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$sport${f#*:}") ||
      { echo "nginx does not send $static/${f%%:*} for ${f#*:}"; exit 1; }
  done
  cp "$static/messages/length" "$work/length.start"
  cp "$static/messages/length.gz" "$work/length.start.gz" 2>/dev/null || true
  sim=(--sources 127.1.0.1/20000 --threads 4 --warmup 8 --ramp 5 --seconds 10)
  declare -A best sim_cpu
  best[server]=0 best[nginx]=0
  going=" server nginx "
  for n in $sim_counts; do
    for side in server nginx; do
      [[ $going == *" $side "* ]] || continue
      if [ "$side" = server ]; then
        "${raw[@]}" fill 1000 --db "$db" >/dev/null
        "${drive[@]}" pages --port "$port" "${sim[@]}" --connections "$n" \
          --pid "$server_pid" >"$out.sim" || true
        # The presence list as the server gave it to these browsers.
        fetch /users "$static/users"
      else
        cp "$work/length.start" "$static/messages/length"
        [ -f "$work/length.start.gz" ] && cp "$work/length.start.gz" "$static/messages/length.gz"
        if [[ $going != *" server "* ]]; then
          # The server did not take this many: make them present for the list.
          "${drive[@]}" once --port "$port" --sources "127.1.0.1/$n" --method POST \
            --path /ping >/dev/null || true
          fetch /users "$static/users"
        fi
        "${drive[@]}" pages --port "$sport" "${sim[@]}" --connections "$n" \
          --static-dir "$static" --pid "$nginx_pid" >"$out.sim" || true
      fi
      p99=$(get p99_ms "$out.sim")
      bad=$(( $(get failed "$out.sim") + $(get unanswered "$out.sim") ))
      threads=""
      [ "$side" = server ] && threads=", $(get server_threads "$out.sim") threads, $(awk -v k="$(get server_rss_kib "$out.sim")" 'BEGIN { printf "%.0f", k / 1024 }') MiB, run queue $(get server_runqueue_s_per_s "$out.sim") s/s"
      row "sim $side, $n browsers (p99 ms)" \
        "$p99 (p50 $(get p50_ms "$out.sim"), $bad failed or unanswered)" \
        "CPU $(get cpu_cores "$out.sim") s/s$threads" "" "p99 < 100"
      row "  by request: messages / length / users (p99 ms)" \
        "$(get messages_p99_ms "$out.sim") / $(get length_p99_ms "$out.sim") / $(get users_p99_ms "$out.sim")" \
        "$(awk -v r="$(get rps "$out.sim")" 'BEGIN { printf "%.0f req/s", r }')" "" ""
      [ "$n" = 1000 ] && sim_cpu[$side]=$(get cpu_cores "$out.sim")
      if awk -v p="$p99" -v b="$bad" 'BEGIN { exit !(p != "" && p < 100 && b == 0) }'; then
        best[$side]=$n
      else
        going=${going/ $side / }
      fi
    done
  done
  row "simulated browsers at p99 < 100 ms, 1k msgs" "${best[server]}" "nginx ${best[nginx]}" \
    "$(ratio "${best[server]}" "${best[nginx]}")" ">= 0.8"
  goal "simulated browsers at p99 < 100 ms, 1k msgs" \
    "${best[server]} (nginx ${best[nginx]}): $(ratio "${best[server]}" "${best[nginx]}")×" ">= 0.8× what nginx carries (≥ 15,600 here)"
  goal "CPU seconds per second at 1,000 browsers" "${sim_cpu[server]:-n/a} (nginx ${sim_cpu[nginx]:-n/a})" "<= 1"
fi

# 12. Thread per connection under the simulated browsers: at each count,
#     whatever the p99, the server's threads, resident memory, CPU and the
#     time its threads spent ready but waiting for a core (per second and
#     per request), with the driver's own CPU.
if want threads; then
  for n in 5000 10000 15600; do
    step "threads, $n browsers"
    "${raw[@]}" fill 1000 --db "$db" >/dev/null
    "${drive[@]}" pages --port "$port" --sources 127.1.0.1/20000 --threads 4 --warmup 8 \
      --ramp 5 --seconds 10 --connections "$n" --pid "$server_pid" >"$out.thr" || true
    row "threads, $n browsers (p99 ms)" \
      "$(get p99_ms "$out.thr") (p50 $(get p50_ms "$out.thr"), $(( $(get failed "$out.thr") + $(get unanswered "$out.thr") )) failed or unanswered)" \
      "$(get server_threads "$out.thr") threads, $(awk -v k="$(get server_rss_kib "$out.thr")" 'BEGIN { printf "%.0f", k / 1024 }') MiB, CPU $(get cpu_cores "$out.thr") s/s" \
      "" "run queue $(get server_runqueue_s_per_s "$out.thr") s/s, $(get server_runqueue_ms_per_request "$out.thr") ms/req; driver CPU $(get driver_cpu_cores "$out.thr")"
  done
fi

# 13. Presence: N present clients behind one trusted proxy (64 keep-alive
#     connections from it, each client named by X-Forwarded-For), half of
#     them visible tabs asking GET /users every 4 s and half hidden ones
#     sending POST /ping every 5 s; 8 s of warm-up, 10 s measured.
if want presence; then
  for n in 1000 5000 20000; do
    for enc in plain gzip; do
      step "presence, $n present, $enc"
      g=(); [ "$enc" = plain ] && g=(--gzip 0)
      "${drive[@]}" presence --port "$port" --sources "$proxy/1" --connections 64 --threads 4 \
        --forwarded "127.100.0.1/$n" --hidden 0.5 --warmup 8 --seconds 10 \
        --pid "$server_pid" ${g[@]+"${g[@]}"} >"$out.presence" || true
      label="presence $n"; [ "$enc" = gzip ] && label+=" gzip"
      row "$label: /ping / /users (p99 ms)" \
        "$(get ping_p99_ms "$out.presence") / $(get users_p99_ms "$out.presence")" \
        "p50 $(get ping_p50_ms "$out.presence") / $(get users_p50_ms "$out.presence"), $(( $(get failed "$out.presence") + $(get unanswered "$out.presence") )) failed or unanswered" \
        "" "CPU $(get cpu_cores "$out.presence") s/s"
    done
  done
fi

# 14. Push: N browsers on their own addresses, each loading /history and
#     holding one /events stream, one post a second (its send time in the
#     content), with 100k messages of history; beside nginx with the nchan
#     module holding N Server-Sent Events subscribers of one channel, one
#     message published a second. 3 s of warm-up, 10 s measured; the
#     server's resident memory is taken before the streams open and while
#     they are open.
if want push; then
  push=("$build/push_driver")
  nchan_module=/usr/lib/nginx/modules/ngx_nchan_module.so
  if [ ! -f "$nchan_module" ] && [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libnginx-mod-nchan >/dev/null || true
  fi
  newport cport
  if [ -f "$nchan_module" ]; then
    mkdir -p "$work/nchan"
    cat >"$work/nchan/nginx.conf" <<EOF
load_module $nchan_module;
worker_processes 2;
worker_rlimit_nofile 20000;
pid $work/nchan/nginx.pid;
error_log $work/nchan/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $work/nchan/body;
  proxy_temp_path $work/nchan/proxy;
  fastcgi_temp_path $work/nchan/fastcgi;
  uwsgi_temp_path $work/nchan/uwsgi;
  scgi_temp_path $work/nchan/scgi;
  server {
    listen 127.0.0.1:$cport;
    location = /sub { nchan_subscriber eventsource; nchan_channel_id room; }
    location = /pub { nchan_publisher; nchan_channel_id room; }
  }
}
EOF
    "$nginx_bin" -c "$work/nchan/nginx.conf" -p "$work/nchan" -g 'daemon off;' \
      >"$work/nchan/out" 2>&1 &
    nchan_pid=$!
    "${drive[@]}" wait --port "$cport" --seconds 10 ||
      { echo "nginx (nchan) did not start"; cat "$work/nchan/error.log"; nchan_pid=""; }
  else
    echo "libnginx-mod-nchan is missing: the push rows have no anchor"
  fi
  "${raw[@]}" fill 100000 --db "$db" >/dev/null
  for n in ${BENCH_PUSH_COUNTS:-1000 5000 10000 19500}; do
    step "push, $n streams"
    rss0=$(awk '/^VmRSS/ { print $2 }' "/proc/$server_pid/status")
    "${push[@]}" push --port "$port" --sources 127.4.0.1/20000 --connections "$n" \
      --threads 4 --warmup 3 --seconds 10 --pid "$server_pid" >"$out.push" || true
    sleep 3  # the server ends the streams the driver closed
    anchor_text="no anchor" r="" nchan_cpu=n/a
    if [ -n "$nchan_pid" ]; then
      workers=$(pgrep -P "$nchan_pid" | paste -sd, -)
      "${push[@]}" push --anchor 1 --port "$cport" --sources 127.5.0.1/20000 --connections "$n" \
        --threads 4 --warmup 3 --seconds 10 --pid "$workers" >"$out.nchan" || true
      sleep 3
      anchor_text="nchan $(get p99_ms "$out.nchan") ($(get delivered "$out.nchan")/$(get expected "$out.nchan"))"
      r=$(ratio "$(get p99_ms "$out.push")" "$(get p99_ms "$out.nchan")")
      nchan_cpu=$(get cpu_cores "$out.nchan")
    fi
    row "push, $n streams: post to event p99 (ms)" \
      "$(get p99_ms "$out.push") ($(get delivered "$out.push")/$(get expected "$out.push"))" \
      "$anchor_text" "$r" "<= nchan, < 100"
    kib=$(awk -v a="$(get server_rss_kib "$out.push")" -v b="$rss0" -v n="$(get connected "$out.push")" \
      'BEGIN { if (n > 0) printf "%.1f", (a - b) / n; else print "n/a" }')
    row "push, $n streams: CPU s/s; KiB and threads" \
      "$(get cpu_cores "$out.push") s/s; $kib KiB/stream, $(get server_threads "$out.push") threads" \
      "nchan $nchan_cpu s/s" "$(ratio "$(get cpu_cores "$out.push")" "$nchan_cpu")" "<= 1.0, <= 16 KiB"
    goal "post to event p99 at $n open pages" "$(get p99_ms "$out.push") ms (nchan ${anchor_text#nchan })" "<= nchan's, < 100 ms"
  done
fi

loads+=("$(uptime_at end)")
{
  echo "| workload | server | anchor | ratio | goal |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  if [ ${#goals[@]} -gt 0 ]; then
    echo "| goal | measured | goal |"
    echo "|---|---|---|"
    printf '%s\n' "${goals[@]}"
    echo
  fi
  echo "$(nproc) cores, $(date -u "+%Y-%m-%d %H:%M UTC"); sections:$sections; server $server_bin"
  printf '%s\n' "${loads[@]}"
} >"$build/bench-results.md"
if [ ${#goals[@]} -gt 0 ]; then
  echo "== goals"
  printf '%s\n' "${goals[@]}"
fi
printf '%s\n' "${loads[@]}"

if want inproc; then
  echo "== in-process: compression cost and message page cost"
  "$build/gzip_cost_bench" --benchmark_min_time=0.3
  "$build/message_page_bench" --benchmark_min_time=0.5
fi
echo "== table written to $build/bench-results.md"
