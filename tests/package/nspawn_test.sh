#!/usr/bin/env bash
# The package under a real systemd: boots a minimal Debian bookworm tree
# (made once with debootstrap and kept in BUILD_DIR/nspawn/bookworm) in
# systemd-nspawn, with a throw-away overlay over it and no network but its
# own loopback, installs the package there and runs nspawn_checks.sh inside:
# the service starts and answers, comes back after kill -9, loses no
# answered post when stopped during a burst, fails a restart on a broken
# configuration, and logs a database failure at level err.
#
#   tests/package/nspawn_test.sh BUILD_DIR
#
# Needs root, systemd-nspawn (Debian package systemd-container) and
# debootstrap, and the first time Debian's mirror; where any is missing it
# prints one line "nspawn test skipped: ..." and exits with 77, which ctest
# counts as skipped.
set -euo pipefail

build="$(cd "${1:?usage: nspawn_test.sh BUILD_DIR}" && pwd)"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
mirror="${PARLEY_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

skip() { echo "nspawn test skipped: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "it needs root (systemd-nspawn boots a container)"
for tool in systemd-nspawn debootstrap nsenter cpack; do
  command -v "$tool" >/dev/null ||
    skip "$tool is not installed (scripts/setup.sh installs systemd-container and debootstrap)"
done

tmp="$(mktemp -d /tmp/parley-nspawn-XXXXXX)"
nspawn_pid=""
leader=""
cleanup() {
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -n "$leader" ] && nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# ---- The tree, made once ----
tree="$build/nspawn/bookworm"
if [ ! -x "$tree/lib/systemd/systemd" ]; then
  mkdir -p "$build/nspawn"
  rm -rf "$build/nspawn/tree.partial"
  echo "debootstrap bookworm into $tree (once; kept for later runs)"
  if ! debootstrap --variant=minbase \
      --include=systemd,systemd-sysv,dbus,libsqlite3-0,libpq5,zlib1g,curl,sqlite3 \
      bookworm "$build/nspawn/tree.partial" "$mirror" >"$build/nspawn/debootstrap.log" 2>&1; then
    tail -3 "$build/nspawn/debootstrap.log"
    rm -rf "$build/nspawn/tree.partial"
    skip "debootstrap failed (no Debian mirror?): see $build/nspawn/debootstrap.log"
  fi
  mv "$build/nspawn/tree.partial" "$tree"
fi

# ---- The package ----
version="$(sed -n '1s/^parley (\([^)]*\)).*/\1/p' "$repo/deploy/debian/changelog")"
deb="$build/parley_${version}_$(dpkg --print-architecture).deb"
(cd "$build" && cpack -G DEB >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; exit 1; }
cp "$deb" "$tmp/parley.deb"

# ---- Boot ----
machine="parley-test-$$"
systemd-nspawn -D "$tree" -M "$machine" --boot --register=no --keep-unit \
  --private-network --volatile=overlay --console=passive \
  --bind-ro="$tmp/parley.deb:/root/parley.deb" \
  --bind-ro="$repo/tests/package/nspawn_checks.sh:/root/checks.sh" \
  >"$tmp/console" 2>&1 &
nspawn_pid=$!
for _ in $(seq 150); do
  leader="$( (ps -o pid= --ppid "$nspawn_pid" 2>/dev/null || true) | head -1 | tr -d ' ')"
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
  leader=""
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$leader" ]; then
  cat "$tmp/console"
  skip "systemd-nspawn cannot boot a container here: $(tail -1 "$tmp/console")"
fi
state=""
for _ in $(seq 150); do
  state="$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)"
  case "$state" in running|degraded) break ;; esac
  sleep 0.2
done
case "$state" in
  running|degraded) ;;
  *) cat "$tmp/console"; echo "FAIL: the container's systemd did not come up ($state)"; exit 1 ;;
esac
echo "ok: booted $(nsenter -t "$leader" -a systemctl --version | head -1) in systemd-nspawn ($state)"

# ---- The checks, inside ----
status=0
nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin bash /root/checks.sh || status=$?
exit "$status"
