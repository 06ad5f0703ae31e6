#!/usr/bin/env bash
# Installs what the build and the tests need; does nothing when all is present.
set -euo pipefail
pkgs=(cmake make g++ pkg-config clang libclang-rt-14-dev clang-format-14
      libwxgtk3.2-dev liblua5.2-dev lua5.2 lua-unit lua-filesystem libssl-dev libglib2.0-dev
      libsqlite3-dev libgtest-dev libbenchmark-dev zip unzip procps zlib1g-dev
      dpkg-dev file lintian systemd logrotate man-db
      libcurl4-openssl-dev python3 tinyproxy-bin openssl curl devscripts
      libzstd-dev nginx-light)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update
  # The tests start their own servers (nginx among them): no service is
  # started or enabled by the installation.
  policy=/usr/sbin/policy-rc.d
  made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee "$policy" >/dev/null
    $sudo_cmd chmod 755 "$policy"
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "${missing[@]}"
  if [ -n "$made_policy" ]; then $sudo_cmd rm -f "$policy"; fi
  if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    $sudo_cmd systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
fi
