#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it as an
# administrator would meet it: contents, the program run from the unpacked
# tree, lintian, the unit, the log rotation and the manual page.
# Usage: check_package.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
tmp=$(mktemp -d /tmp/qxa_package_XXXXXX)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$tmp/out/qx-agent_${version}_amd64.deb
[ -f "$deb" ] || { ls "$tmp/out"; fail "no $(basename "$deb")"; }

listing=$(dpkg-deb -c "$deb")
for path in ./opt/qx_agent/qx_agent ./opt/qx_agent/qxa-pack ./opt/qx_agent/lib/update.so ./opt/qx_agent/lib/libqxa_core.so \
    ./opt/qx_agent/qxa_core/qx_agent.qxe ./opt/qx_agent/qxa_core/qxa.qxe \
    ./opt/qx_agent/include/hcengine/hcengine.h ./opt/qx_agent/include/copyquery.h \
    ./lib/systemd/system/qx_agent.service ./etc/logrotate.d/qx_agent ./etc/qx_agent.conf \
    ./usr/share/man/man8/qx_agent.8.gz ./usr/share/doc/qx-agent/copyright \
    ./usr/share/doc/qx-agent/changelog.gz; do
  grep -q " $path\$" <<<"$listing" || fail "$path not in the package"
done
# Only what users include: no private header of the libraries.
if grep -E '/include/.*(internal|hc_)' <<<"$listing"; then fail "private header installed"; fi
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
for conf in /etc/qx_agent.conf /etc/logrotate.d/qx_agent; do
  grep -qx "$conf" <<<"$conffiles" || fail "$conf is not a conffile"
done

root=$tmp/root
dpkg-deb -x "$deb" "$root"
zcat "$root/usr/share/doc/qx-agent/changelog.gz" | head -1 | grep -q "^qx-agent ($version) " ||
  fail "the changelog's last entry is not $version"
# The shipped configuration is all comments: it changes nothing.
if grep -Ev '^[[:space:]]*([#;]|$)' "$root/etc/qx_agent.conf"; then fail "active line in qx_agent.conf"; fi
# No run path leads out of the tree.
while IFS= read -r elf; do
  if readelf -d "$elf" | grep -E 'R(UN)?PATH' | grep -v '\[\$ORIGIN[^]]*\]$'; then
    fail "$elf has a run path outside \$ORIGIN"
  fi
done < <(find "$root/opt" -type f \( -name '*.so' -o -name qx_agent \))

# The installed headers stand on their own, in C and in C++, without a warning.
for header in hcengine/hcengine.h copyquery.h; do
  for lang in c c++; do
    echo "#include <$header>" | g++ -fsyntax-only -Wall -Wextra -Werror -x "$lang" -I"$root/opt/qx_agent/include" - ||
      fail "$header does not compile alone as $lang"
  done
done

exe=$root/opt/qx_agent/qx_agent
[ "$(env -u LD_LIBRARY_PATH "$exe" --version)" = "qx_agent $version" ] || fail "--version"
# The installed packing tool runs on its own.
env -u LD_LIBRARY_PATH "$root/opt/qx_agent/qxa-pack" --help | grep -q "^usage: qxa-pack" || fail "qxa-pack --help"
# The sample application loads update.so and downloads from the sample
# source; the loader's trace shows where each library came from.
env -u LD_LIBRARY_PATH LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/ld" \
  "$exe" -w "$tmp/work" -- hello world >"$tmp/run.out" 2>"$tmp/run.err" ||
  { cat "$tmp/run.out" "$tmp/run.err"; fail "the unpacked agent failed"; }
grep -q "update demo: source $root/opt/qx_agent/samples/update_source" "$tmp/run.out" ||
  { cat "$tmp/run.out"; fail "the update module did not load"; }
grep -q "arg\[2\] = world" "$tmp/run.out" || fail "script parameters"
[ -n "$(ls "$tmp/work/repository/packages")" ] || fail "nothing downloaded"
for lib in libqxa_core.so libslb.so update.so libnimrelay.so; do
  grep -h "calling init: " "$tmp"/ld.* | grep -q "calling init: $root/opt/qx_agent/lib/$lib\$" ||
    fail "$lib not loaded from the unpacked tree"
done

lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$tmp/lintian.out" 2>&1 ||
  { cat "$tmp/lintian.out"; fail "lintian"; }

# Verified inside the unpacked tree (which must find the program and the
# manual page there), with the host's own units and the host commands the
# unit runs beside it.
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
for cmd in /usr/bin/install /bin/sh; do
  mkdir -p "$root$(dirname "$cmd")"
  cp -L "$cmd" "$root$cmd"
done
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" qx_agent.service ||
  fail "systemd-analyze verify"

logrotate -d -s "$tmp/logrotate.state" "$root/etc/logrotate.d/qx_agent" >"$tmp/logrotate.out" 2>&1 ||
  { cat "$tmp/logrotate.out"; fail "logrotate"; }
if grep -i '^error' "$tmp/logrotate.out"; then fail "logrotate reported an error"; fi
# A real rotation of the run's files: the next run writes a new log and
# leaves the rotated one alone, without any signal.
sed "s|/var/opt/qx_agent/|$tmp/work/|g" "$root/etc/logrotate.d/qx_agent" >"$tmp/rotate.conf"
logrotate -f -s "$tmp/logrotate.state" "$tmp/rotate.conf" || fail "logrotate -f"
[ -s "$tmp/work/qx_agent.log.1" ] && [ ! -e "$tmp/work/qx_agent.log" ] || fail "the log was not rotated"
rotated=$(md5sum <"$tmp/work/qx_agent.log.1")
env -u LD_LIBRARY_PATH "$exe" -w "$tmp/work" >/dev/null 2>&1 || fail "second run"
[ -s "$tmp/work/qx_agent.log" ] || fail "no new log after the rotation"
[ "$(md5sum <"$tmp/work/qx_agent.log.1")" = "$rotated" ] || fail "the rotated log was written"

man_err=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man8/qx_agent.8.gz" 2>&1 >"$tmp/man.txt")
[ -z "$man_err" ] || fail "man: $man_err"
grep -q "SIGTERM" "$tmp/man.txt" && grep -q "EXIT STATUS" "$tmp/man.txt" || fail "manual page incomplete"
echo "package $(basename "$deb") checked"
