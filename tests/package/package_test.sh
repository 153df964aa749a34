#!/usr/bin/env bash
# Builds the Debian package from a Release build directory and checks it:
# its name and control fields, the computed dependencies, its file list and
# conffile, the unit's settings; then unpacks it into a temporary root and
# runs the server from there on the packaged configuration (its absolute
# paths moved under the temporary root, the port made free), under strace
# so that every system call and socket family it uses can be held against
# the unit's filters; then lintian (no errors allowed) and, where the
# machine has systemd-analyze, `systemd-analyze verify` and the unit's
# exposure figure.
#
#   tests/package/package_test.sh BUILD_DIR
#
# The package is left in BUILD_DIR, as `cmake --build BUILD_DIR --target
# package` leaves it.
set -euo pipefail

build="$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

tmp="$(mktemp -d /tmp/parley-package-XXXXXX)"
server_pid=""
tracer_pid=""
cleanup() {
  set +e
  # Under strace the server is the first process in the trace; a tracer
  # that dies leaves its tracee running, so the server goes first.
  if [ -z "$server_pid" ] && [ -n "$tracer_pid" ] && [ -s "$tmp/trace" ]; then
    server_pid="$(awk 'NR == 1 { print $1 }' "$tmp/trace")"
  fi
  [ -n "$server_pid" ] && kill -9 "$server_pid" 2>/dev/null
  [ -n "$tracer_pid" ] && kill -9 "$tracer_pid" 2>/dev/null
  [ -n "$tracer_pid" ] && wait "$tracer_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND"' ERR

for tool in cpack dpkg-deb dpkg-shlibdeps lintian sqlite3 curl perl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh"; exit 1; }
done

# ---- Build ----
version="$(sed -n '1s/^parley (\([^)]*\)).*/\1/p' "$repo/deploy/debian/changelog")"
arch="$(dpkg --print-architecture)"
deb="$build/parley_${version}_${arch}.deb"
rm -f "$deb"
(cd "$build" && cpack -G DEB >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; exit 1; }
[ -f "$deb" ] || { cat "$tmp/cpack.log"; echo "FAIL: no $deb"; exit 1; }
pass "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# ---- Control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = parley ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
depends="$(field Depends)"
echo "Depends: $depends"

# Every shared library the server needs must come from a package that
# Depends names with a version, as dpkg-shlibdeps writes it.
dpkg-deb -x "$deb" "$tmp/root"
root="$tmp/root"
binary="$root/usr/bin/parley"
needed="$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
for soname in $needed; do
  path="$(ldd "$binary" | awk -v so="$soname" '$1 == so { print $3 }')"
  owner="$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1)" ||
    owner=""
  [ -n "$owner" ] || owner="$(dpkg -S "$path" | head -1 | cut -d: -f1)"
  if [[ ", $depends," == *", $owner ("* ]]; then
    pass "$soname: Depends names $owner with a version"
  else
    fail "$soname comes from $owner, which Depends does not name with a version"
  fi
done
for lib in libsqlite3-0 zlib1g libstdc++6; do
  [[ ", $depends," == *", $lib ("* ]] || fail "Depends lacks $lib"
done

# ---- Files ----
dpkg-deb --contents "$deb" >"$tmp/contents"
files="$(awk '$1 !~ /^d/ { print $1, $2, $6 }' "$tmp/contents" | sort)"
want="$(sort <<'EOF'
-rw-r--r-- root/root ./etc/parley/parley.json
-rw-r--r-- root/root ./lib/systemd/system/parley.service
-rwxr-xr-x root/root ./usr/bin/parley
-rw-r--r-- root/root ./usr/share/doc/parley/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/parley/copyright
-rw-r--r-- root/root ./usr/share/doc/parley/examples/nginx-parley.conf
-rw-r--r-- root/root ./usr/share/man/man1/parley.1.gz
-rw-r--r-- root/root ./usr/share/parley/index.html
-rw-r--r-- root/root ./usr/share/parley/messages.html
-rw-r--r-- root/root ./usr/share/parley/root.css
-rw-r--r-- root/root ./usr/share/parley/root.js
EOF
)"
if [ "$files" = "$want" ]; then
  pass "the package holds exactly the expected files, modes and owners"
else
  fail "file list differs:"; diff <(echo "$want") <(echo "$files") || true
fi
for f in index.html root.js root.css messages.html; do
  cmp -s "$repo/deploy/$f" "$root/usr/share/parley/$f" || fail "usr/share/parley/$f differs from deploy/$f"
done
cmp -s "$repo/deploy/debian/parley.service" "$root/lib/systemd/system/parley.service" ||
  fail "the unit differs from deploy/debian/parley.service"
cmp -s "$repo/deploy/nginx/parley.conf" "$root/usr/share/doc/parley/examples/nginx-parley.conf" ||
  fail "the nginx example differs from deploy/nginx/parley.conf"
if readelf -S "$binary" | grep -q '\.symtab'; then fail "usr/bin/parley is not stripped"; fi

# Hardened: built with Debian's hardening flags (the Release build takes
# dpkg-buildflags), so the binary binds every symbol at start into a
# read-only table, and has the stack protector and fortified calls.
readelf -d "$binary" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
  fail "usr/bin/parley is not linked with -z now (no BIND_NOW)"
readelf -lW "$binary" | grep -q 'GNU_RELRO' || fail "usr/bin/parley has no RELRO segment"
dynsyms="$(readelf --dyn-syms -W "$binary")"
grep -q ' __stack_chk_fail' <<<"$dynsyms" || fail "usr/bin/parley calls no __stack_chk_fail"
fortified="$( (grep -oE ' __[a-z0-9_]+_chk(@| |$)' <<<"$dynsyms" || true) | tr -d ' @' | sort -u | tr '\n' ' ')"
[ -n "$fortified" ] || fail "usr/bin/parley calls no fortified function"
pass "hardened binary: BIND_NOW, RELRO, __stack_chk_fail, fortified: $fortified"
[ "$("$binary" --version)" = "parley $version" ] || fail "parley --version says '$("$binary" --version)'"
dpkg-deb -f "$deb" Description | grep -q PostgreSQL || fail "the description does not mention PostgreSQL"

dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /etc/parley/parley.json ] ||
  fail "conffiles is '$(cat "$tmp/control/conffiles")'"

# The packaged configuration: the shipped page files, the state directory,
# port 8080 on every address, history kept.
config="$root/etc/parley/parley.json"
for line in '"databasePath": "/var/lib/parley/parley.db"' \
            '"indexHtmlPath": "/usr/share/parley/index.html"' \
            '"indexJsPath": "/usr/share/parley/root.js"' \
            '"indexCssPath": "/usr/share/parley/root.css"' \
            '"messagesHtmlPath": "/usr/share/parley/messages.html"' \
            '"ipAddress": ""' '"port": 8080' '"messageMaxAge": 0'; do
  grep -qF "$line" "$config" || fail "parley.json lacks $line"
done

# The unit: the settings an administrator relies on, one line each.
unit="$root/lib/systemd/system/parley.service"
for line in 'ExecStart=/usr/bin/parley /etc/parley/parley.json' \
            'Type=notify' 'ProtectProc=invisible' 'ProcSubset=pid' \
            'DynamicUser=yes' 'StateDirectory=parley' 'Restart=on-failure' \
            'LimitNOFILE=65536' 'ProtectSystem=strict' 'ProtectHome=yes' \
            'PrivateTmp=yes' 'NoNewPrivileges=yes' \
            'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' \
            'SystemCallFilter=@system-service' 'MemoryDenyWriteExecute=yes' \
            'CapabilityBoundingSet=' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || fail "parley.service lacks the line $line"
done
# Port 8080 is above 1023: no capability is needed to bind it.
if grep -q 'CAP_NET_BIND_SERVICE' "$unit"; then fail "the unit grants CAP_NET_BIND_SERVICE"; fi
pass "control fields, conffile, configuration and unit settings checked"

# ---- Run the unpacked server ----
# The packaged configuration with its absolute paths moved under the
# temporary root, on a free loopback port; the state directory and the
# working directory are what systemd would make of StateDirectory=.
port="$(perl -MIO::Socket::INET -e \
  'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport')"
mkdir -p "$root/var/lib/parley"
sed -e "s#\"/usr/share/parley/#\"$root/usr/share/parley/#" \
    -e "s#\"/var/lib/parley/#\"$root/var/lib/parley/#" \
    -e "s#\"port\": 8080#\"port\": $port#" \
    -e 's#"ipAddress": ""#"ipAddress": "127.0.0.1"#' \
    "$config" >"$tmp/parley.json"
tracer=()
if command -v strace >/dev/null; then
  tracer=(strace -f -qq -o "$tmp/trace")
else
  echo "skip: strace is not installed; the system calls are not checked"
fi
(cd "$root/var/lib/parley" && exec "${tracer[@]}" "$binary" "$tmp/parley.json") \
  >"$tmp/server.out" 2>&1 &
run_pid=$!
if [ ${#tracer[@]} -gt 0 ]; then
  tracer_pid=$run_pid
  for _ in $(seq 100); do
    server_pid="$(awk 'NR == 1 { print $1 }' "$tmp/trace" 2>/dev/null || true)"
    [ -n "$server_pid" ] && break
    sleep 0.05
  done
else
  server_pid=$run_pid
fi
base="http://127.0.0.1:$port"
for _ in $(seq 200); do
  curl -s -o /dev/null "$base/ping" && break
  sleep 0.05
done

resolved="$(head -5 "$tmp/server.out")"
want_paths="$root/usr/share/parley/index.html
$root/usr/share/parley/root.js
$root/usr/share/parley/root.css
$root/usr/share/parley/messages.html
$root/var/lib/parley/parley.db"
[ "$resolved" = "$want_paths" ] || fail "printed paths: $resolved"

check_reply() {  # check_reply WHAT WANT_STATUS CURL_ARGS...
  local what=$1 want=$2
  shift 2
  local got
  got="$(curl -s -o "$tmp/body" -w '%{http_code}' "$@" || true)"
  [ "$got" = "$want" ] || fail "$what: status $got, body $(cat "$tmp/body")"
}
for f in index.html:/ root.js:/root.js root.css:/root.css; do
  check_reply "GET ${f#*:}" 200 "$base${f#*:}"
  cmp -s "$tmp/body" "$root/usr/share/parley/${f%%:*}" || fail "GET ${f#*:} is not ${f%%:*}"
done
check_reply "PUT /username" 200 -X PUT --data '{"username":"packaged"}' "$base/username"
check_reply "PUT /messages" 200 -X PUT --data '{"message":"hello from the package"}' "$base/messages"
check_reply "GET /messages" 200 "$base/messages"
grep -q 'hello from the package' "$tmp/body" || fail "GET /messages lacks the message: $(cat "$tmp/body")"
grep -q 'packaged' "$tmp/body" || fail "GET /messages lacks the sender"
check_reply "GET /ping" 200 "$base/ping"
stored="$(sqlite3 "$root/var/lib/parley/parley.db" 'SELECT content FROM messages' 2>&1 || true)"
[ "$stored" = "hello from the package" ] || fail "the database holds '$stored'"

# The server handles no signal: TERM ends it at once (and the tracer with it).
kill -TERM "$server_pid"
wait "$run_pid" 2>/dev/null || true
server_pid=""
tracer_pid=""
pass "the unpacked server ran on the packaged configuration: $(sed -n 6,7p "$tmp/server.out" | tr '\n' ' ')"

# ---- System calls against the unit's filters ----
if [ -f "$tmp/trace" ] && command -v systemd-analyze >/dev/null; then
  expand() {  # the system calls of a systemd syscall group, groups expanded
    systemd-analyze syscall-filter "$1" | sed -n 's/^    //p' | grep -v '^#' |
      while read -r entry; do
        case "$entry" in @*) expand "$entry" ;; *) echo "$entry" ;; esac
      done
  }
  expand @system-service | sort -u >"$tmp/allowed"
  sed -E -e '/^[0-9]+ +(\+\+\+|---)/d' \
         -e 's/^[0-9]+ +(<\.\.\. )?([a-z0-9_]+).*/\2/' "$tmp/trace" |
    sort -u >"$tmp/used"
  outside="$(comm -23 "$tmp/used" "$tmp/allowed" | tr '\n' ' ')"
  echo "system calls made: $(wc -l <"$tmp/used"), $(tr '\n' ' ' <"$tmp/used")"
  [ -z "$outside" ] && pass "every system call is in @system-service" ||
    fail "system calls outside @system-service: $outside"
  families="$( (grep -oE '(socket|socketpair)\(AF_[A-Z0-9]+' "$tmp/trace" || true) |
    cut -d'(' -f2 | sort -u | tr '\n' ' ')"
  echo "socket families used: $families"
  for family in $families; do
    case "$family" in AF_INET|AF_INET6|AF_UNIX) ;; *) fail "socket family $family is not allowed" ;; esac
  done
  # ProcSubset=pid leaves the process's own entries of /proc alone.
  if grep -E '^[0-9]+ +(open|openat|stat|newfstatat|statx|access|faccessat2?)\(.*"/proc/' "$tmp/trace" |
     grep -Ev '"/proc/(self|thread-self|[0-9]+)(/|")' >"$tmp/proc"; then
    fail "reads of /proc outside the process's own entries, hidden by ProcSubset=pid:"; cat "$tmp/proc"
  fi
  if grep -E '^[0-9]+ +(mmap|mprotect|pkey_mprotect)\(' "$tmp/trace" |
     grep -E 'mprotect.*PROT_EXEC|PROT_WRITE\|PROT_EXEC' >"$tmp/wx"; then
    fail "writable and executable memory, refused by MemoryDenyWriteExecute:"; cat "$tmp/wx"
  fi
else
  echo "skip: no strace trace or no systemd-analyze; system calls not checked"
fi

# ---- lintian ----
echo "== lintian $(lintian --version | awk '{ print $2 }') --display-info --pedantic"
lintian --display-info --pedantic "$deb" >"$tmp/lintian" 2>&1 || true
sed '/running with root privileges is not recommended/d' "$tmp/lintian"
for tag in hardening-no-bindnow hardening-no-fortify-functions hardening-no-relro; do
  if grep -q "$tag" "$tmp/lintian"; then fail "lintian: $tag"; fi
done
echo "lintian tags: $( (grep -oE '^[EWIPX]: parley[^:]*: [a-z0-9-]+' "$tmp/lintian" || true) |
  awk '{ print $1 $3 }' | sort | uniq -c | awk '{ print $2 "(" $1 ")" }' | tr '\n' ' ')"
if grep -q '^E: ' "$tmp/lintian"; then
  fail "lintian reports errors"
else
  pass "lintian: $(grep -c '^E: ' "$tmp/lintian") errors, $(grep -c '^W: ' "$tmp/lintian") warnings, $(grep -c '^[IP]: ' "$tmp/lintian") notes"
fi

# ---- systemd ----
if command -v systemd-analyze >/dev/null; then
  # The unit as shipped, but starting the unpacked binary and configuration
  # (verify checks that the command exists). Verify exits 0 on unknown keys,
  # so any output is a failure.
  mkdir -p "$tmp/units"
  sed "s#^ExecStart=/usr/bin/parley /etc/parley/parley.json#ExecStart=$binary $config#" \
    "$unit" >"$tmp/units/parley.service"
  if systemd-analyze verify --man=no "$tmp/units/parley.service" >"$tmp/verify" 2>&1 &&
     [ ! -s "$tmp/verify" ]; then
    pass "systemd-analyze verify: no complaint"
  else
    fail "systemd-analyze verify:"; cat "$tmp/verify"
  fi
  if systemd-analyze security --offline=yes "$tmp/units/parley.service" >"$tmp/security" 2>&1; then
    echo "systemd-analyze security: $(grep 'Overall exposure level' "$tmp/security" | sed 's/.*: //')"
  fi
else
  echo "skip: systemd-analyze is not installed (Debian package systemd); the unit is not verified"
fi

echo "== dpkg-deb --contents $(basename "$deb")"
cat "$tmp/contents"
if [ "$failures" -ne 0 ]; then
  echo "package test: $failures failures"
  exit 1
fi
echo "package test: passed"
