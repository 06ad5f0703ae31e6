#!/usr/bin/env bash
# Installs the agent's package into a throw-away root and works it as an
# administrator would on a host without systemd: a copy-on-write view of this
# host's root (overlayfs) in private mount and pid namespaces, so nothing
# reaches the real root or its processes, and every process started inside
# ends with the namespace.
# Usage: install_root.sh AGENT_DEB VERSION  (as root)
set -euo pipefail
deb=$1 version=$2
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "FAIL: needs root (mount and pid namespaces)" >&2; exit 1; }
tmp=$(mktemp -d /tmp/qxa_root_XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/upper/stage" "$tmp/work" "$tmp/merged"
cp "$deb" "$tmp/upper/stage/qx-agent.deb"
cp "$here/install_root_steps.sh" "$tmp/upper/stage/steps.sh"

timeout --kill-after=10 400 unshare --mount --pid --fork --kill-child bash -euc '
  mount --make-rprivate /
  m=$1/merged
  mount -t overlay overlay -o "lowerdir=/,upperdir=$1/upper,workdir=$1/work" "$m"
  mount -t proc proc "$m/proc"
  mount --rbind /dev "$m/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$m/run"
  mount -t tmpfs -o mode=1777 tmpfs "$m/tmp"
  chroot "$m" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    bash /stage/steps.sh "$2"
' _ "$tmp" "$version"
