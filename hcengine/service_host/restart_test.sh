#!/usr/bin/env bash
# Runs the demonstration host repeatedly in one directory: the judgement and
# its events must follow the state saved by the previous run.
set -euo pipefail
host=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

fail() { echo "FAIL: $*"; echo "--- output:"; cat out; exit 1; }
run() { "$host" "$@" >out 2>err || { cat err; fail "host exited with $?"; }; }
expect() { grep -qxF -- "$1" out || fail "missing line: $1"; }
no_event() { ! grep -q '^event' out || fail "unexpected event"; }
state_bytes() { od -An -tx1 health_state | tr -d ' \n'; }

run a=ok b=ok
expect "saved state=0"; expect "state=1"; no_event
[ "$(state_bytes)" = "02000000010000000000" ] || fail "file after first run: $(state_bytes)"

run a=ok b=fail:down c=fail:gone
expect "saved state=1"; expect "state=2"
expect 'event code=0x0004000B state=2 message="b: down|c: gone"'
[ "$(grep -c '^event' out)" = 1 ] || fail "one event expected"

run a=ok b=fail
expect "saved state=2"; expect "state=2"; no_event

run a=ok b=ok
expect "saved state=2"; expect "state=1"
expect 'event code=0x0004000B state=1 message="Ostrel and Pelvane Service are connected"'

printf '\002\000\000\000\000\000' >health_state
run a=fail:x
expect "saved state=0"; expect "state=2"
expect 'event code=0x0004000B state=2 message="a: x"'
[ "$(stat -c %s health_state)" = 10 ] || fail "state file is not 10 bytes"
[ -z "$(ls | grep '\.tmp$' || true)" ] || fail "temporary file left behind"
echo "restart scenarios passed"
