#!/bin/sh
# Runs a Lua test beside a file server and a tinyproxy with basic
# authentication, both on 127.0.0.1 at ports chosen now, both stopped after:
#   with_servers.sh PYTHON SERVER_SCRIPT TINYPROXY TEST.lua
# The test finds SERVED_ROOT (the folder served), SERVED_URL (its URL),
# ANSWERS_LOG (the server's log of answers, a line each) and PROXY_PORT (user
# "relayuser", password "relay-pass") in its environment.
set -eu
python=$1 script=$2 tinyproxy=$3 test=$4
root=$(mktemp -d /tmp/update_net.XXXXXX)
server_pid= proxy_pid=
stop() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null
    rm -rf "$root"
}
trap stop EXIT
mkdir "$root/www"
"$python" "$script" --root "$root/www" --log "$root/answers.log" --lifetime 120 > "$root/port" &
server_pid=$!
proxy_port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$root/tinyproxy.conf" <<CONF
Port $proxy_port
Listen 127.0.0.1
Timeout 30
Allow 127.0.0.1
BasicAuth relayuser relay-pass
LogLevel Critical
LogFile "$root/tinyproxy.log"
CONF
"$tinyproxy" -d -c "$root/tinyproxy.conf" > /dev/null 2>&1 &
proxy_pid=$!
for _ in $(seq 100); do
    grep -q PORT "$root/port" 2>/dev/null && "$python" -c "import socket; socket.create_connection(('127.0.0.1', $proxy_port), 1)" 2>/dev/null && break
    sleep 0.1
done
SERVED_ROOT="$root/www" ANSWERS_LOG="$root/answers.log" SERVED_URL="http://127.0.0.1:$(awk '{print $2}' "$root/port")" PROXY_PORT=$proxy_port \
    timeout 100 lua5.2 "$test"
