#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Parley
# need. Quiet when everything is present. As root it installs what is
# missing with apt-get; otherwise it prints the apt-get line and fails.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libboost1.81-dev libsqlite3-dev zlib1g-dev
  libgtest-dev libbenchmark-dev
  tzdata
  clang libclang-rt-14-dev
  chromium
  # An emoji font, so the browser tests' screenshots show emoji as people see them.
  fonts-noto-color-emoji
  # The Debian package and its checks; the proxy and backup tests.
  dpkg-dev lintian systemd strace curl openssl nginx sqlite3
  # The anchor of the push benchmark: nginx fanning events out to its
  # subscribers.
  libnginx-mod-nchan
  # The unit under a real systemd: a bookworm tree booted in a container.
  systemd-container debootstrap
  # The PostgreSQL store, its tests (a pooler among them) and the local
  # cluster; Redis for the presence benchmark.
  postgresql libpq-dev pgbouncer redis-server libhiredis-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from another package source than Debian's; any node with
# npm will do.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:"
  echo "  sudo apt-get install -y ${missing[*]}"
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The packages are tools for the tests: a service among them (nginx,
# PostgreSQL, Redis) is installed but not started, through the policy layer
# that Debian's maintainer scripts ask before starting anything.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap 'rm -f "$policy"' EXIT
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
fi
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
