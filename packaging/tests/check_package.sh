#!/usr/bin/env bash
# Builds the Debian packages from a build tree and checks them as an
# administrator would meet them: contents, versions, the program run from the
# unpacked tree, lintian, hardening, the unit (its system-call filter and
# exposure), the log rotation and the manual pages; then installs them into a
# throw-away root (install_root.sh).
# Usage: check_package.sh BUILD_DIR VERSION SOURCE_DIR
set -euo pipefail
build=$1 version=$2 source=$3
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/qxa_package_XXXXXX)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$tmp/out/qx-agent_${version}_amd64.deb
tools=$tmp/out/qx-agent-tools_${version}_amd64.deb
for d in "$deb" "$tools"; do
  [ -f "$d" ] || { ls "$tmp/out"; fail "no $(basename "$d")"; }
done
[ "$(ls "$tmp/out"/*.deb | wc -l)" -eq 2 ] || { ls "$tmp/out"; fail "packages beyond the two"; }
# The version header decides the control version, and the program says it too.
for d in "$deb" "$tools"; do
  [ "$(dpkg-deb -f "$d" Version)" = "$version" ] || fail "$(basename "$d"): control version"
done

listing=$(dpkg-deb -c "$deb")
for path in ./opt/qx_agent/qx_agent ./opt/qx_agent/qxa-pack ./opt/qx_agent/lib/update.so ./opt/qx_agent/lib/libqxa_core.so \
    ./opt/qx_agent/qxa_core/qxa.qxe ./usr/sbin/qx_agent ./usr/bin/qx-agent-app-package \
    ./usr/lib/qx-agent/background-agents \
    ./usr/share/doc/qx-agent/examples/qx_agent.qxe ./usr/share/doc/qx-agent/examples/sample-app/qx_agent.lua \
    ./usr/share/doc/qx-agent/examples/update_source/catalogue.txt \
    ./opt/qx_agent/include/hcengine/hcengine.h ./opt/qx_agent/include/copyquery.h \
    ./lib/systemd/system/qx_agent.service ./etc/logrotate.d/qx_agent ./etc/qx_agent.conf \
    ./usr/share/man/man8/qx_agent.8.gz ./usr/share/man/man1/qx-agent-app-package.1.gz \
    ./usr/share/doc/qx-agent/copyright ./usr/share/doc/qx-agent/changelog.gz; do
  grep -q " $path\$" <<<"$listing" || fail "$path not in the package"
done
# No application: the package only ever holds the unit-test runner archive.
if grep -E ' \./opt/qx_agent/(qxa_core/qx_agent\.qxe|samples)' <<<"$listing"; then fail "an application in the package"; fi
tools_listing=$(dpkg-deb -c "$tools")
for path in ./usr/bin/relay-publish ./usr/share/man/man1/relay-publish.1.gz \
    ./usr/share/doc/qx-agent-tools/copyright ./usr/share/doc/qx-agent-tools/changelog.gz; do
  grep -q " $path\$" <<<"$tools_listing" || fail "$path not in the tools package"
done
# Only what users include: no private header of the libraries.
if grep -E '/include/.*(internal|hc_)' <<<"$listing"; then fail "private header installed"; fi
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
for conf in /etc/qx_agent.conf /etc/logrotate.d/qx_agent; do
  grep -qx "$conf" <<<"$conffiles" || fail "$conf is not a conffile"
done

root=$tmp/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$tools" "$tmp/tools"
zcat "$root/usr/share/doc/qx-agent/changelog.gz" | head -1 | grep -q "^qx-agent ($version) " ||
  fail "the changelog's last entry is not $version"
zcat "$tmp/tools/usr/share/doc/qx-agent-tools/changelog.gz" | head -1 | grep -q "^qx-agent-tools ($version) " ||
  fail "the tools changelog's last entry is not $version"
# The shipped configuration is all comments: it changes nothing.
if grep -Ev '^[[:space:]]*([#;]|$)' "$root/etc/qx_agent.conf"; then fail "active line in qx_agent.conf"; fi
# No run path leads out of the tree.
while IFS= read -r elf; do
  if readelf -d "$elf" | grep -E 'R(UN)?PATH' | grep -v '\[\$ORIGIN[^]]*\]$'; then
    fail "$elf has a run path outside \$ORIGIN"
  fi
done < <(find "$root/opt" -type f \( -name '*.so' -o -name qx_agent \))

# Every ELF file of both packages carries Debian's hardening. Control-flow
# protection is not among Debian 12's flags; a file whose only fortifiable
# calls are memcpy and memmove of run-time sizes cannot show a protected one.
elves=0
while IFS= read -r file; do
  head -c 4 "$file" | grep -q $'^\x7fELF' || continue
  elves=$((elves + 1))
  if ! report=$(hardening-check --nocfprotection "$file" 2>&1); then
    unprotected=$( (hardening-check --nocfprotection --verbose "$file" 2>&1 || true) | sed -n 's/^\tunprotected: //p' | sort -u | tr '\n' ' ')
    if grep -q 'Fortify Source functions: no, only unprotected functions found' <<<"$report" &&
      [ "$unprotected" = "memcpy memmove " ] && hardening-check --nocfprotection --nofortify "$file" >/dev/null; then
      echo "hardening: $(basename "$file"): fortify accepted (unprotected: $unprotected)"
    else
      echo "$report"
      fail "hardening-check $file"
    fi
  fi
done < <(find "$root" "$tmp/tools" -type f)
[ "$elves" -ge 9 ] || fail "only $elves ELF files checked"
echo "hardening-check: $elves ELF files"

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
(env -u LD_LIBRARY_PATH "$tmp/tools/usr/bin/relay-publish" 2>&1 || true) | grep -q "^usage: relay-publish" || fail "relay-publish usage"
# Without an application the program has nothing to run.
if env -u LD_LIBRARY_PATH "$exe" -w "$tmp/bare" >"$tmp/bare.out" 2>&1; then fail "ran without an application"; fi
grep -q "module 'qx_agent' not found" "$tmp/bare.out" || { cat "$tmp/bare.out"; fail "no application, no message"; }
# The sample application from the examples loads update.so and downloads
# from the sample source; the loader's trace shows where each library came from.
examples=$root/usr/share/doc/qx-agent/examples
env -u LD_LIBRARY_PATH LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/ld" \
  "$exe" -w "$tmp/work" -z "$examples/qx_agent.qxe" -d "sample.source=$examples/update_source" -- hello world \
  >"$tmp/run.out" 2>"$tmp/run.err" ||
  { cat "$tmp/run.out" "$tmp/run.err"; fail "the sample application failed"; }
grep -q "update demo: source $examples/update_source" "$tmp/run.out" ||
  { cat "$tmp/run.out"; fail "the update module did not load"; }
grep -q "arg\[2\] = world" "$tmp/run.out" || fail "script parameters"
[ -n "$(ls "$tmp/work/repository/packages")" ] || fail "nothing downloaded"
for lib in libqxa_core.so libslb.so update.so libnimrelay.so; do
  grep -h "calling init: " "$tmp"/ld.* | grep -q "calling init: $root/opt/qx_agent/lib/$lib\$" ||
    fail "$lib not loaded from the unpacked tree"
done

for d in "$deb" "$tools"; do
  lintian --fail-on error,warning --tag-display-limit 0 "$d" >"$tmp/lintian.out" 2>&1 ||
    { cat "$tmp/lintian.out"; fail "lintian $(basename "$d")"; }
  # Listed for the record; pedantic and informational tags do not fail.
  lintian --pedantic -I --tag-display-limit 0 "$d" 2>&1 | sed "s/^/lintian (pedantic): /" || true
done

# Verified inside the unpacked tree (which must find the program and the
# manual page there), with the host's own units and the host commands the
# unit runs beside it.
unit=$root/lib/systemd/system/qx_agent.service
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
for cmd in /usr/bin/install /bin/sh; do
  mkdir -p "$root$(dirname "$cmd")"
  cp -L "$cmd" "$root$cmd"
done
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" qx_agent.service ||
  fail "systemd-analyze verify"
grep -qx 'ConditionPathExists=/opt/qx_agent/qxa_core/qx_agent.qxe' "$unit" || fail "the unit starts without an application"
# The filter permits what README says, module loading first of all.
python3 "$here/syscall_filter.py" "$unit" "$source/README.md" >"$tmp/filter.out" ||
  { cat "$tmp/filter.out"; fail "the unit's system-call filter and README disagree"; }
for call in init_module finit_module; do
  grep -qx "$call: README says allowed, the unit permits it" "$tmp/filter.out" || fail "the unit refuses $call"
done
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for qx_agent.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "no exposure figure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 4.8) }' || fail "exposure $exposure above 4.8"
echo "exposure $exposure"

logrotate -d -s "$tmp/logrotate.state" "$root/etc/logrotate.d/qx_agent" >"$tmp/logrotate.out" 2>&1 ||
  { cat "$tmp/logrotate.out"; fail "logrotate"; }
if grep -i '^error' "$tmp/logrotate.out"; then fail "logrotate reported an error"; fi
# A real rotation of the run's files: the next run writes a new log and
# leaves the rotated one alone, without any signal.
sed "s|/var/opt/qx_agent/|$tmp/work/|g" "$root/etc/logrotate.d/qx_agent" >"$tmp/rotate.conf"
logrotate -f -s "$tmp/logrotate.state" "$tmp/rotate.conf" || fail "logrotate -f"
[ -s "$tmp/work/qx_agent.log.1" ] && [ ! -e "$tmp/work/qx_agent.log" ] || fail "the log was not rotated"
rotated=$(md5sum <"$tmp/work/qx_agent.log.1")
env -u LD_LIBRARY_PATH "$exe" -w "$tmp/work" -z "$examples/qx_agent.qxe" -d "sample.source=$examples/update_source" \
  >/dev/null 2>&1 || fail "second run"
[ -s "$tmp/work/qx_agent.log" ] || fail "no new log after the rotation"
[ "$(md5sum <"$tmp/work/qx_agent.log.1")" = "$rotated" ] || fail "the rotated log was written"

for page in "$root"/usr/share/man/man*/*.gz "$tmp"/tools/usr/share/man/man*/*.gz; do
  man_err=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$tmp/man.txt")
  [ -z "$man_err" ] || fail "man $(basename "$page"): $man_err"
done
MANWIDTH=80 man -l "$root/usr/share/man/man8/qx_agent.8.gz" >"$tmp/man.txt" 2>/dev/null
for text in SIGTERM "EXIT STATUS" /etc/nimrelay/trusted-keys /etc/nimrelay/ca.pem .pid.lock .qxa-installed \
    --status --stop /usr/sbin/qx_agent; do
  grep -q -- "$text" "$tmp/man.txt" || fail "qx_agent(8) does not name $text"
done

bash "$here/install_root.sh" "$deb" "$version" || fail "install into a throw-away root"
echo "packages $(basename "$deb") and $(basename "$tools") checked"
