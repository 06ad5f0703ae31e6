#!/usr/bin/env bash
# The administrator's round inside the throw-away root (install_root.sh): no
# application runs after the install; an application package built with the
# template installs the application and restarts a running agent; --status
# and --stop work on a background agent; an upgrade restarts only an agent
# that ran; removal stops it; purge leaves foreign files alone.
# Usage: install_root_steps.sh VERSION
set -euo pipefail
version=$1
cd /stage
fail() {
  echo "FAIL: $*" >&2
  tail -n 20 /var/opt/qx_agent/qx_agent.log 2>/dev/null >&2 || true
  exit 1
}
step() { echo "== $*"; }

# Pids of processes running the installed program.
agents() {
  for p in /proc/[0-9]*; do
    case $(readlink "$p/exe" 2>/dev/null) in
    /opt/qx_agent/qx_agent | "/opt/qx_agent/qx_agent (deleted)") echo "${p#/proc/}" ;;
    esac
  done
}
no_agents() {
  for _ in $(seq 100); do
    [ -z "$(agents)" ] && return 0
    sleep 0.1
  done
  return 1
}
status_pid() { sed -n 's/^qx_agent is running (pid \([0-9]*\),.*/\1/p' <<<"$1"; }

# An application that notes each start with its version, and its stop.
make_app() {
  mkdir -p "/stage/app-$1"
  cat >"/stage/app-$1/qx_agent.lua" <<LUA
local M = {}
local function note(text)
  local f = assert(io.open("/var/opt/qx_agent/app-runs", "a"))
  f:write(text, "\n")
  f:close()
end
function M.init() note("init $1") return 0 end
function M.main() return 0 end
function M.shutdown() note("shutdown $1") return 0 end
return M
LUA
  qx-agent-app-package --org example --version "$1" --output /stage/out "/stage/app-$1" >/dev/null
}

step "install: nothing runs, no application"
dpkg -i qx-agent.deb >dpkg.log 2>&1 || { cat dpkg.log; fail "dpkg -i"; }
[ ! -e /opt/qx_agent/qxa_core/qx_agent.qxe ] || fail "an application came with the package"
no_agents || fail "an agent runs after the install"
[ "$(qx_agent --version)" = "qx_agent $version" ] || fail "qx_agent is not on the path"
rc=0
out=$(qx_agent --status) || rc=$?
[ "$rc" -eq 3 ] && [ "$out" = "qx_agent is not running" ] || fail "--status ($rc): $out"

step "the application package template"
make_app 1.0
[ -f /stage/out/example-agent-app_1.0_all.deb ] || fail "no example-agent-app_1.0_all.deb"
[ "$(dpkg-deb -f /stage/out/example-agent-app_1.0_all.deb Depends)" = "qx-agent (>= 11.0.0)" ] || fail "Depends"
dpkg -i /stage/out/example-agent-app_1.0_all.deb >dpkg.log 2>&1 || { cat dpkg.log; fail "dpkg -i the application"; }
[ -f /opt/qx_agent/qxa_core/qx_agent.qxe ] || fail "the application archive is not installed"
no_agents || fail "installing the application started an agent that did not run"

step "a background agent with a plugin; --status"
mkdir -p /stage/plugin/extra
echo 'return {}' >/stage/plugin/extra/tool.lua
(cd /stage/plugin && zip -q -r -X /opt/qx_agent/Plugin-Extra-11.0.0-1.all.qxp extra)
echo '#!/bin/sh' >/opt/qx_agent/SunOS.init # another package's file
chmod 755 /opt/qx_agent/SunOS.init
qx_agent -b -i -w /var/opt/qx_agent || fail "qx_agent -b"
out=$(qx_agent --status) || fail "--status after the start: $out"
first=$(status_pid "$out")
[ -n "$first" ] || fail "--status: $out"
grep -qx "init 1.0" /var/opt/qx_agent/app-runs || fail "the application did not start"
[ -f /opt/qx_agent/extra/tool.lua ] || fail "the plugin was not installed"
grep -qx "extra/tool.lua" /opt/qx_agent/.qxa-installed || fail "the plugin's files are not recorded"

step "an upgrade of the application restarts the running agent"
make_app 1.1
dpkg -i /stage/out/example-agent-app_1.1_all.deb >dpkg.log 2>&1 || { cat dpkg.log; fail "upgrade the application"; }
out=$(qx_agent --status) || fail "not running after the application's upgrade: $out"
second=$(status_pid "$out")
[ -n "$second" ] && [ "$second" != "$first" ] || fail "not restarted: $out"
[ "$(tail -n 2 /var/opt/qx_agent/app-runs | tr '\n' ' ')" = "shutdown 1.0 init 1.1 " ] || fail "app runs: $(cat /var/opt/qx_agent/app-runs)"
tr '\0' ' ' </proc/"$second"/cmdline | grep -q -- " -b -i -w /var/opt/qx_agent " || fail "restarted with other arguments"

step "--stop"
out=$(qx_agent --stop) || fail "--stop: $out"
[ "$out" = "qx_agent (pid $second) stopped" ] || fail "--stop: $out"
no_agents || fail "an agent process is left after --stop"
rc=0
out=$(qx_agent --status) || rc=$?
[ "$rc" -eq 3 ] || fail "--status after --stop ($rc): $out"

step "an upgrade of the agent leaves a stopped agent stopped, restarts a running one"
dpkg -i qx-agent.deb >dpkg.log 2>&1 || { cat dpkg.log; fail "upgrade while stopped"; }
no_agents || fail "the upgrade started an agent that was stopped"
qx_agent -b -i -w /var/opt/qx_agent || fail "qx_agent -b"
third=$(status_pid "$(qx_agent --status)")
dpkg -i qx-agent.deb >dpkg.log 2>&1 || { cat dpkg.log; fail "upgrade while running"; }
out=$(qx_agent --status) || fail "not running after the upgrade: $out"
fourth=$(status_pid "$out")
[ -n "$fourth" ] && [ "$fourth" != "$third" ] || fail "not restarted by the upgrade: $out"

step "removal stops the agent"
dpkg --remove --force-depends qx-agent >dpkg.log 2>&1 || { cat dpkg.log; fail "dpkg --remove"; }
no_agents || fail "an agent still runs after the removal: $(agents)"
[ ! -e /opt/qx_agent/qx_agent ] || fail "the program is still there"
[ -d /var/opt/qx_agent ] || fail "removal took the work directory"

step "purge removes what is ours only"
echo "mine" >/opt/qx_agent/notes.txt # put there by hand
dpkg --purge --force-depends qx-agent >dpkg.log 2>&1 || { cat dpkg.log; fail "dpkg --purge"; }
[ ! -e /var/opt/qx_agent ] || fail "the work directory is left"
[ ! -e /etc/qx_agent.conf ] || fail "the configuration is left"
[ ! -e /opt/qx_agent/extra ] || fail "the plugin's files are left"
[ ! -e /opt/qx_agent/.qxa-installed ] || fail "the record of plugin files is left"
[ -x /opt/qx_agent/SunOS.init ] || fail "purge took another package's file"
[ "$(cat /opt/qx_agent/notes.txt)" = "mine" ] || fail "purge took a file put there by hand"
[ -f /opt/qx_agent/qxa_core/qx_agent.qxe ] || fail "purge took the application package's file"
dpkg --purge example-agent-app >dpkg.log 2>&1 || { cat dpkg.log; fail "purge the application"; }
[ "$(cd /opt/qx_agent && find . -mindepth 1 | sort | tr '\n' ' ')" = "./SunOS.init ./notes.txt " ] ||
  fail "left in /opt/qx_agent: $(cd /opt/qx_agent && find . -mindepth 1 | tr '\n' ' ')"
echo "throw-away root: all steps passed"
