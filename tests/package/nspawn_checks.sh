#!/usr/bin/env bash
# Run by nspawn_test.sh inside the booted container, as root: installs
# /root/parley.deb and checks the service under its systemd. Prints one
# "ok:" or "FAIL:" line per check and the figures; exits 1 on any failure.
set -uo pipefail

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

base=http://127.0.0.1:8080
db=/var/lib/parley/parley.db
config=/etc/parley/parley.json
work="$(mktemp -d)"

status_of() {  # status_of METHOD PATH [BODY]
  curl -s -o /dev/null -w '%{http_code}' -X "$1" ${3:+--data "$3"} "$base$2" || true
}
# wait_until SECONDS COMMAND...: whether COMMAND succeeded within SECONDS.
wait_until() {
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
pings() { [ "$(status_of GET /ping)" = 200 ]; }
main_pid() { systemctl show -p MainPID --value parley; }

# ---- Installed and started ----
if ! DEBIAN_FRONTEND=noninteractive dpkg -i /root/parley.deb >"$work/dpkg" 2>&1; then
  cat "$work/dpkg"
  fail "dpkg -i parley.deb"
  exit 1
fi
if wait_until 20 pings && [ "$(systemctl is-active parley)" = active ]; then
  pass "installed: parley.service is $(systemctl is-active parley) ($(systemctl show -p Type --value parley)), /ping answers 200"
else
  systemctl status parley --no-pager
  fail "the service is not active or does not answer /ping"
fi
[ "$(status_of GET /ready)" = 200 ] || fail "/ready does not answer 200"
if journalctl -u parley -o cat --no-pager | grep -q '^<[0-9]>'; then
  fail "the journal holds lines with a level prefix left in them"
fi
journalctl -u parley -o cat --no-pager | grep -qx 'Config loaded' ||
  fail "the journal lacks 'Config loaded'"

# ---- The exposure score ----
echo "systemd-analyze security: $(systemd-analyze security parley --no-pager 2>/dev/null |
  sed -n 's/.*Overall exposure level for parley.service: //p')"

# ---- kill -9 of the main process ----
before="$(main_pid)"
restarts_before="$(systemctl show -p NRestarts --value parley)"
kill -9 "$before"
start=$(date +%s%N)
back() {
  local now
  now="$(main_pid)"
  [ "$now" != 0 ] && [ "$now" != "$before" ] &&
    [ "$(systemctl is-active parley)" = active ] && pings
}
if wait_until 30 back; then
  pass "kill -9 of pid $before: restarted as pid $(main_pid) and answering after $(( ($(date +%s%N) - start) / 1000000 )) ms (NRestarts $restarts_before -> $(systemctl show -p NRestarts --value parley))"
else
  systemctl status parley --no-pager
  fail "no restart after kill -9"
fi

# ---- systemctl stop during a burst of posts ----
[ "$(status_of PUT /username '{"username":"burst"}')" = 200 ] || fail "PUT /username"
poster() {  # poster N: posts until the server stops answering
  local i=0 code
  : >"$work/answered.$1"
  while [ $i -lt 2000 ]; do
    code="$(status_of PUT /messages "{\"message\":\"w$1-$i\"}")"
    [ "$code" = 200 ] && echo "w$1-$i" >>"$work/answered.$1"
    [ "$code" = 000 ] && break
    i=$((i + 1))
  done
}
pids=()
for w in 1 2 3 4; do poster "$w" & pids+=($!); done
going() { [ "$(cat "$work"/answered.* 2>/dev/null | wc -l)" -ge 200 ]; }
wait_until 20 going || fail "the burst did not get going"
systemctl stop parley
stopped="$(systemctl is-active parley || true)"
for pid in "${pids[@]}"; do wait "$pid"; done
sort "$work"/answered.* >"$work/answered"
sqlite3 "$db" "SELECT content FROM messages WHERE content LIKE 'w%'" | sort >"$work/stored"
lost="$(comm -23 "$work/answered" "$work/stored" | wc -l)"
echo "systemctl stop during a burst of 4 posters: $(wc -l <"$work/answered") posts answered, $(wc -l <"$work/stored") stored, $lost answered but not stored; the service is $stopped"
[ "$lost" -eq 0 ] || fail "$lost answered posts are not in the database"
[ "$stopped" = inactive ] || fail "after systemctl stop the service is $stopped"
systemctl start parley && wait_until 20 pings || fail "no start after the stop"

# ---- parley --backup of the service's database ----
if out="$(parley --backup /root/copy.db)" &&
   [ "$(sqlite3 /root/copy.db 'PRAGMA integrity_check')" = ok ] &&
   [ "$(sqlite3 /root/copy.db 'SELECT count(*) FROM messages')" = "$(sqlite3 "$db" 'SELECT count(*) FROM messages')" ]; then
  pass "parley --backup: $out"
else
  fail "parley --backup: $out"
fi

# ---- A broken configuration ----
cp "$config" "$work/good.json"
echo '{"server": {"port": "8080"' >"$config"
if systemctl restart parley 2>"$work/restart"; then
  fail "systemctl restart succeeded on a broken configuration"
else
  pass "systemctl restart fails on a broken configuration: $(head -1 "$work/restart")"
fi
journalctl -u parley -p err -o cat --no-pager | grep -q 'Error parsing config file' ||
  fail "journalctl -p err lacks the parse error"
cp "$work/good.json" "$config"
systemctl reset-failed parley
if systemctl restart parley && wait_until 20 pings; then
  pass "the good configuration restored: restart succeeds"
else
  fail "no restart on the restored configuration"
fi

# ---- A database failure at level err ----
# Another process holds the database under an exclusive lock for 7 s: a
# post waits out the 5 s busy time-out and fails, and /ready says 503.
( echo "BEGIN EXCLUSIVE;"; sleep 7; echo "ROLLBACK;" ) | sqlite3 "$db" &
holder=$!
sleep 0.5
ready_locked="$(status_of GET /ready)"
post_locked="$(status_of PUT /messages '{"message":"while locked"}')"
wait "$holder"
[ "$ready_locked" = 503 ] || fail "/ready under an exclusive lock answered $ready_locked"
# The registration test cannot read (401), or the insert fails (500).
case "$post_locked" in 401|500) ;; *) fail "a post under an exclusive lock answered $post_locked" ;; esac
journalctl --sync 2>/dev/null || true
errors="$(journalctl -u parley -p err -o cat --no-pager)"
if grep -q 'database is locked' <<<"$errors"; then
  pass "journalctl -p err shows the database failure: $(grep 'database is locked' <<<"$errors" | head -1)"
else
  fail "journalctl -p err lacks 'database is locked': $errors"
fi
if grep -qx 'Config loaded' <<<"$errors"; then fail "journalctl -p err shows information lines"; fi
[ "$(status_of GET /ready)" = 200 ] || fail "/ready after the lock answered $(status_of GET /ready)"

rm -rf "$work"
if [ "$failures" -ne 0 ]; then
  echo "nspawn checks: $failures failures"
  exit 1
fi
echo "nspawn checks: passed"
